// A Windows program gets its command line as one UTF-16 string and splits it itself. These are
// the C runtime's rules for that, kept here so that the program also knows which wildcards stood
// outside quotes: on Windows the program, not the shell, expands them, and a quoted one is meant
// as written. Pure logic, tested on its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct CommandWord {
    std::wstring text;  // as the C runtime gives it in argv
    bool wildcards;     // a * or ? stood outside quotes: to be expanded
};

// Splits `line` as the C runtime does: words apart at blanks and tabs outside quotes; a quote
// starts or ends a quoted part; inside quotes two quotes stand for one; 2n backslashes before a
// quote stand for n and the quote then quotes, 2n+1 stand for n and a literal quote; other
// backslashes stand for themselves. The first word, the program's name, ends at the next blank
// or, when it begins with a quote, at the next quote, and takes no backslash as special.
std::vector<CommandWord> split_command_line(std::wstring_view line);

// Whether `name` matches `pattern`, where * stands for any run of characters and ? for one, and
// ASCII letters match in either case, as Windows compares names.
bool wildcard_match(std::wstring_view pattern, std::wstring_view name);
