#pragma once
// unbundle's usage lines and its help: the words a user reads of the command line, kept apart
// from the code that reads it.

#include <string>
#include <string_view>

// The usage lines, without a final line feed: every usage error quotes them, and the help begins
// with them.
inline constexpr std::string_view USAGE =
    "usage: unbundle [-dkOtv] [-C DIR] [--exclude=PATTERN]... [--skip-old-files]\n"
    "                [--strip-components=N] [--color[=WHEN]] [BUNDLE]...\n"
    "       unbundle [OPTION]... -f BUNDLE... [PATTERN]...";

// The whole of --help: the usage, what each option does, the pattern rules (quoted from where
// they are kept, beside the patterns) and the exit status.
std::string help_text();
