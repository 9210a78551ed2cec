#pragma once
// unbundle's usage lines and its help: the words a user reads of the command line, kept apart
// from the code that reads it.

#include <string>
#include <string_view>

// The usage lines, every option in them, without a final line feed: the help begins with them.
inline constexpr std::string_view USAGE =
    "usage: unbundle [-0dkOtv] [-C DIR] [--all-or-nothing] [--color[=WHEN]]\n"
    "                [--eol=lf|crlf] [--exclude=PATTERN]... [--jobs=N] [--markdown]\n"
    "                [--skip-old-files] [--strip-components=N] [BUNDLE]...\n"
    "       unbundle [OPTION]... -f BUNDLE... [PATTERN]...\n"
    "       unbundle -h | --help | --version";

// The whole of --help: the usage, what each option does, the pattern rules (quoted from where
// they are kept, beside the patterns) and the exit status.
std::string help_text();
