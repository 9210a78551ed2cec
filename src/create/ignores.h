// --exclude-vcs-ignores: the rules of .gitignore files (ignore_rules.h), read as a walk goes down
// and dropped as it comes back up, so that only the rules in force along the path it is on are
// held: those of the folder walked's .git/info/exclude, then of each .gitignore from there down.
//
// The folder named is the top: rules above it are not looked for. A rule file is opened from its
// folder without following a link; one that is a link, is no regular file, cannot be read, or is
// larger than MAX_IGNORE_FILE_BYTES is reported and its rules are not applied; a rule that can
// match nothing is reported by its line and left out. The walk goes on either way.
#pragma once

#include "create/ignore_rules.h"
#include "platform/inputs.h"

#include <cstddef>
#include <string_view>
#include <vector>

// No .gitignore seen in practice comes near this; a bigger one is more likely a mistake or a
// trap, and is not held in memory.
inline constexpr std::size_t MAX_IGNORE_FILE_BYTES = 1024 * 1024;

struct WalkIgnores {
    std::vector<IgnoreFile> files;    // in force, the least specific first
    std::vector<std::size_t> added;   // for each folder entered and not yet left: how many it added
};

// The walk has read the folder `dir`, named `name`; the first folder entered is the top.
void enter_ignore_folder(WalkIgnores& ignores, SystemHandle dir, std::string_view name);

// The walk is done with the folder entered last.
void leave_ignore_folder(WalkIgnores& ignores);

// Whether the entry `name` met in the walk (a folder when `is_folder`) is ignored.
bool walk_ignores(const WalkIgnores& ignores, std::string_view name, bool is_folder);
