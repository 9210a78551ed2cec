// --exclude-vcs-ignores: the rules of .gitignore files (ignore_rules.h), read as a walk goes down
// and dropped as it comes back up, so that only the rules in force along the path it is on are
// held.
//
// Before a walk, the rules of the folders its name passes through are read, from where the name
// starts (the folder it is taken from, "/" for an absolute name, or past its last ".."): "src/lib"
// gets those of ./.gitignore and src/.gitignore, then its own and those met beneath it. A folder
// that holds .git starts a repository: what was read above it is dropped, and its
// .git/info/exclude (when .git is a folder) comes first. Rules above where the name starts are not
// looked for: to bundle part of a repository from elsewhere, take the names from its top (-C).
//
// A rule file is opened from its folder without following a link; one that is a link, is no
// regular file, cannot be read, or is larger than MAX_IGNORE_FILE_BYTES is reported and its rules
// are not applied; a rule that can match nothing is reported by its line and left out. The walk
// goes on either way.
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

// Sets `ignores` up for a walk of the folder `name` (relative to `top`, or absolute), whose names
// are the ones below it from `base` on: reads the rules of the folders above it.
void start_walk_ignores(WalkIgnores& ignores, SystemHandle top, std::string_view name, std::size_t base);

// The walk has read the folder `dir`, named `name`; the first folder entered is the one walked.
void enter_ignore_folder(WalkIgnores& ignores, SystemHandle dir, std::string_view name);

// The walk is done with the folder entered last.
void leave_ignore_folder(WalkIgnores& ignores);

// Whether the entry `name` met in the walk (a folder when `is_folder`) is ignored.
bool walk_ignores(const WalkIgnores& ignores, std::string_view name, bool is_folder);
