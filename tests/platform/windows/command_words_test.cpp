// How the Windows entry reads its command line: split as the C runtime splits it, with the
// wildcards that stood outside quotes marked for expansion.
#include "platform/windows/command_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Word holds a CommandWord's text and wildcard flag, and its defaulted == compares both, so a
// whole split checks against one table row with a single EXPECT_EQ.
struct Word {
    std::wstring text;
    // Expected true for "my dir"\*.txt, whose star stood outside quotes, and false for "*.txt",
    // where the quotes keep the star literal.
    bool wildcards;
    bool operator==(const Word&) const = default;
};

// Copies each CommandWord from split_command_line into a Word, keeping their order.
std::vector<Word> split(std::wstring_view line)
{
    std::vector<Word> words;
    for (CommandWord& word : split_command_line(line))
        words.push_back(Word{word.text, word.wildcards});
    return words;
}

// Backslashes are literal unless a quote follows them, as the cases show. For p a\\"b c" two
// backslashes before the quote become one and the quote opens a quoted run, giving a\b c. Three
// backslashes then a quote give a backslash and a literal quote.
TEST(SplitCommandLine, FollowsTheRuntimesRules)
{
    const struct {
        std::wstring_view line;
        std::vector<Word> words;
    } cases[] = {
        {L"bundle.exe a b", {{L"bundle.exe", false}, {L"a", false}, {L"b", false}}},
        {L"bundle.exe  \t a\t\tb  ", {{L"bundle.exe", false}, {L"a", false}, {L"b", false}}},
        {L"\"C:\\Program Files\\x\\bundle.exe\" a", {{L"C:\\Program Files\\x\\bundle.exe", false}, {L"a", false}}},
        {L"p \"a b\" c", {{L"p", false}, {L"a b", false}, {L"c", false}}},
        {L"p a\"b c\"d", {{L"p", false}, {L"ab cd", false}}},
        {L"p \"\"", {{L"p", false}, {L"", false}}},
        {L"p \"a\"\"b\"", {{L"p", false}, {L"a\"b", false}}},
        {L"p a\\\\b", {{L"p", false}, {L"a\\\\b", false}}},
        {L"p a\\\"b", {{L"p", false}, {L"a\"b", false}}},
        {L"p a\\\\\"b c\"", {{L"p", false}, {L"a\\b c", false}}},
        {L"p a\\\\\\\"b", {{L"p", false}, {L"a\\\"b", false}}},
        {L"p src\\ \"dir\\\\\"", {{L"p", false}, {L"src\\", false}, {L"dir\\", false}}},
        // Wildcards: only those outside quotes ask for expansion.
        {L"p *.txt src/*.c", {{L"p", false}, {L"*.txt", true}, {L"src/*.c", true}}},
        {L"p \"*.txt\" a?", {{L"p", false}, {L"*.txt", false}, {L"a?", true}}},
        {L"p \"my dir\"\\*.txt", {{L"p", false}, {L"my dir\\*.txt", true}}},
        {L"p \xe9t\xe9.txt", {{L"p", false}, {L"\xe9t\xe9.txt", false}}},
    };
    // The line is narrowed one unit at a time only to label a failing case.
    for (const auto& c : cases)
        EXPECT_EQ(split(c.line), c.words) << std::string(c.line.begin(), c.line.end());
}

// Only ASCII letters fold case. A question mark takes one character, so a surrogate pair, two
// UTF-16 units, matches one question mark but not two.
TEST(WildcardMatch, StarsQuestionMarksAndCase)
{
    const struct {
        std::wstring_view pattern, name;
        bool matches;
    } cases[] = {
        {L"*.txt", L"a.txt", true},
        {L"*.txt", L"A.TXT", true},
        {L"*.TXT", L"notes.txt", true},
        {L"*.txt", L"a.txt.bak", false},
        {L"*.txt", L"a.tx", false},
        {L"*", L"anything", true},
        {L"*", L"", true},
        {L"a?c", L"abc", true},
        {L"a?c", L"ac", false},
        {L"a*b*c", L"a-b-b-c", true},
        {L"a*b*c", L"a-c-b", false},
        {L"*a", L"aaa", true},
        {L"?", L"\xd83d\xde00", true},  // one character, two UTF-16 units
        {L"??", L"\xd83d\xde00", false},
        {L"\xe9*", L"\xe9t\xe9", true},
        {L"\xc9*", L"\xe9t\xe9", false},  // only ASCII letters fold
    };
    // Failures name both pattern and name, narrowed the same way.
    for (const auto& c : cases)
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.matches)
            << std::string(c.pattern.begin(), c.pattern.end()) << " / " << std::string(c.name.begin(), c.name.end());
}

}  // namespace
