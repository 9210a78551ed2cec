/*
 * Checks the member-name rules through three functions, each run over a table of cases.
 * check_member_name refuses only empty names, names starting with '/' and names with a ".."
 * component split by '/'. describe_name_problem gives an empty text for none and a text containing
 * "refused" for each refusal. escape_name passes printable UTF-8 through, doubles backslashes and
 * writes any other byte as \xNN.
 */
#include "bundle/names.h"

#include <gtest/gtest.h>

namespace {

// In "a//../b" the empty component does not hide the ".." after it, while "a\..\b" passes because
// only '/' splits components.
TEST(CheckMemberName, RefusesOnlyWhatLeavesTheDirectory)
{
    const struct {
        std::string name;
        NameProblem problem;
    } cases[] = {
        {"", NameProblem::empty},
        {"/etc/passwd", NameProblem::absolute},
        {"/", NameProblem::absolute},
        {"..", NameProblem::parent_component},
        {"../x", NameProblem::parent_component},
        {"a/../b", NameProblem::parent_component},
        {"a/..", NameProblem::parent_component},
        {"a//../b", NameProblem::parent_component},
        {"plain.txt", NameProblem::none},
        {" leading and trailing blanks ", NameProblem::none},
        {"...", NameProblem::none},
        {"..a/b..", NameProblem::none},
        {"./a", NameProblem::none},
        {"dir/file", NameProblem::none},
        {"C:\\DOS\\..\\NAME.TXT", NameProblem::none},
        {"a\\..\\b", NameProblem::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_member_name(c.name), c.problem) << '"' << c.name << '"';
}

TEST(DescribeNameProblem, EveryRefusalSaysWhy)
{
    EXPECT_STREQ(describe_name_problem(NameProblem::none), "");
    for (NameProblem p : {NameProblem::empty, NameProblem::absolute, NameProblem::parent_component})
        EXPECT_NE(std::string(describe_name_problem(p)).find("refused"), std::string::npos);
}

// Controls, C1 controls in valid UTF-8, invalid, overlong, surrogate and truncated sequences are
// escaped byte by byte, so "\xc3\xa9" stays but "\xc2\x9b" becomes two escapes.
TEST(EscapeName, OnlyPrintableTextReachesTheTerminal)
{
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"back\\slash", "back\\\\slash"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"tab\there\nnewline\r", "tab\\x09here\\x0anewline\\x0d"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x84", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x84"},
        {"c1 \xc2\x9b" "31m", "c1 \\xc2\\x9b31m"},     // U+009B is a control sequence introducer
        {"bad \xff\xfe", "bad \\xff\\xfe"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {std::string("nul\0x", 5), "nul\\x00x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape_name(c.name), c.shown);
}

}  // namespace
