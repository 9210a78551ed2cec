// The rules of .gitignore files (src/create/ignore_rules.h) as tables of paths each rule file
// ignores and paths it keeps. What git itself decides on generated trees is held against the
// whole walk in bundle_ignores_test.cpp beside this file.
#include "create/ignore_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A path checked, "/" at its end for a folder.
bool ignored(const std::vector<IgnoreFile>& files, std::string_view path)
{
    const bool folder = path.ends_with('/');
    if (folder)
        path.remove_suffix(1);
    return ignored_by(files, path, folder);
}

IgnoreFile file_of(std::string_view text, std::size_t base = 0)
{
    IgnoreFile file{{}, base, {}};
    std::vector<RuleFault> faults;
    read_ignore_file(text, file, faults);
    return file;
}

struct RuleCase {
    std::string text;
    std::vector<std::string> ignored;
    std::vector<std::string> kept;
};

TEST(IgnoreRules, OneFile)
{
    const RuleCase cases[] = {
        // No "/": the last component, at any depth; a folder as well as a file.
        {"*.o\n", {"a.o", "src/b.o", ".o", "x.o/"}, {"a.oo", "a.o.c"}},
        {"build\n", {"build", "build/", "a/build/"}, {"builds", "a/build2"}},
        // Ending in "/": folders only.
        {"build/\n", {"build/", "a/build/"}, {"build", "a/build"}},
        // A "/" before the end anchors to the file's folder.
        {"/build\n", {"build", "build/"}, {"a/build"}},
        {"a/b\n", {"a/b", "a/b/"}, {"x/a/b", "a/bc"}},
        {"a/*.c\n", {"a/x.c", "a/.c"}, {"a/b/x.c", "x.c"}},
        // "*" and "?" never take "/", nor does any set.
        {"a*b\n", {"ab", "axxb"}, {}},
        {"a/*b\n", {"a/xb"}, {"a/x/b"}},
        {"a?b\n", {"axb"}, {"ab", "axxb"}},
        {"d?x\nd[/]x\nd[!a]x\nd[.-0]x\n", {"dyx"}, {"d/x"}},
        // "**" as a whole component, and elsewhere "*".
        {"**/x\n", {"x", "a/x", "a/b/x"}, {"xy"}},
        {"a/**\n", {"a/x", "a/b/c", "a/b/"}, {"a", "a/"}},
        {"a/**/b\n", {"a/b", "a/x/b", "a/x/y/b"}, {"b", "a/xb"}},
        {"a/**/**/b\n", {"a/b", "a/x/y/b"}, {"a/xb"}},
        {"a/***/b\n", {"a/b", "a/x/b"}, {}},
        {"a/**b\n", {"a/xb"}, {"a/x/b"}},
        {"a**\n", {"ab", "a"}, {"ba"}},
        {"**\n", {"a", "a/b", "a/"}, {}},
        {"**/\n", {"a/", "a/b/"}, {"a", "a/b"}},
        {"a/**/\n", {"a/b/", "a/b/c/"}, {"a/", "a/b"}},
        // Sets and classes.
        {"[ab]\n", {"a", "b"}, {"c", "ab"}},
        {"[a-c]x\n", {"bx"}, {"dx"}},
        {"[!a-c]\n", {"d", "-"}, {"b"}},
        {"[^a]\n", {"b"}, {"a"}},
        {"[]a]\n", {"]", "a"}, {"b"}},
        {"[a-]\n", {"a", "-"}, {"b"}},
        {"[\\]-b]\n", {"]", "a", "b"}, {"c"}},
        {"[b-a]\n", {}, {"a", "b"}},
        {"[[:upper:]]\n", {"A", "Z"}, {"a", "\xc3"}},
        {"[[:alpha:][:digit:]]x\n", {"ax", "7x"}, {"-x"}},
        {"[[:a]\n", {"[", "a"}, {"b"}},
        // Escapes.
        {"\\#c\n\\!n\n", {"#c", "!n"}, {"c", "n"}},
        {"a\\*\n", {"a*"}, {"ab"}},
        {"a\\[\n", {"a["}, {"a"}},
        {"a\\\\\n", {"a\\"}, {"a"}},
        // Comments, blanks, trailing blanks (an escaped one kept), CR line ends, a byte order mark.
        {"#a\n\n   \nb\n", {"b"}, {"#a", "a"}},
        {"a  \nb\\ \nc\\  \nd\t\n", {"a", "b ", "c ", "d\t"}, {"a ", "b", "c  ", "d"}},
        {"a\r\nb\r\n", {"a", "b"}, {"a\r"}},
        {"\xEF\xBB\xBF" "a\n", {"a"}, {}},
        {" a\n", {" a"}, {"a"}},
        // Later rules win: "!" keeps what came before, and is undone after.
        {"*.o\n!keep.o\n", {"a.o"}, {"keep.o"}},
        {"!keep.o\n*.o\n", {"keep.o"}, {}},
        {"a\n!!a\n", {"a"}, {}},
        {"d\n!d/\n", {"d"}, {"d/"}},
        // What leaves no rule, and rules that can match nothing.
        {"!\n/\n!/\n", {}, {"a", "a/"}},
        {"a\\\n", {}, {"a", "a\\"}},
        {"[ab\n", {}, {"a", "[ab"}},
        {"[[:nothing:]]\n", {}, {"a"}},
        {"./a\nd//\n", {}, {"a", "d/"}},
        // Bytes as they are: no case folding.
        {"a\n", {}, {"A"}},
    };
    for (const RuleCase& one : cases) {
        const std::vector<IgnoreFile> files{file_of(one.text)};
        for (const std::string& path : one.ignored)
            EXPECT_TRUE(ignored(files, path)) << "rules \"" << one.text << "\" keep " << path;
        for (const std::string& path : one.kept)
            EXPECT_FALSE(ignored(files, path)) << "rules \"" << one.text << "\" ignore " << path;
    }
}

TEST(IgnoreRules, DeeperFilesComeLater)
{
    // As a walk of "top" holds them on its way through top/sub: .git/info/exclude, then each
    // .gitignore from the top down, each for the names below its folder.
    const IgnoreFile exclude = file_of("*.log\n!keep.c\n*.tmp\n", 4);
    const IgnoreFile top = file_of("*.c\n!*.tmp\n/x\n", 4);
    const std::vector<IgnoreFile> at_top{exclude, top};
    EXPECT_TRUE(ignored(at_top, "top/a.log"));
    EXPECT_TRUE(ignored(at_top, "top/keep.c"));  // a .gitignore comes after .git/info/exclude
    EXPECT_FALSE(ignored(at_top, "top/a.tmp"));
    EXPECT_TRUE(ignored(at_top, "top/x"));       // anchored to its own folder
    const std::vector<IgnoreFile> in_sub{exclude, top, file_of("!*.log\n/only\ny\n", 8)};
    EXPECT_FALSE(ignored(in_sub, "top/sub/a.log"));  // the deeper file has the last word
    EXPECT_FALSE(ignored(in_sub, "top/sub/d/a.log"));
    EXPECT_TRUE(ignored(in_sub, "top/sub/keep.c"));
    EXPECT_FALSE(ignored(in_sub, "top/sub/x"));
    EXPECT_TRUE(ignored(in_sub, "top/sub/only"));
    EXPECT_FALSE(ignored(in_sub, "top/sub/d/only"));
    EXPECT_TRUE(ignored(in_sub, "top/sub/d/y"));
    // A walk of "sub" alone, with top's file read on the way to it.
    IgnoreFile above = file_of("/sub/only\n*.c\n", 4);
    above.prefix = "sub/";
    const std::vector<IgnoreFile> from_sub{above};
    EXPECT_TRUE(ignored(from_sub, "sub/only"));
    EXPECT_FALSE(ignored(from_sub, "sub/d/only"));
    EXPECT_TRUE(ignored(from_sub, "sub/d/a.c"));
}

TEST(IgnoreRules, FaultsAreToldByLine)
{
    IgnoreFile file{{}, 0, {}};
    std::vector<RuleFault> faults;
    read_ignore_file("a\n[x\n# [\nb\\\n\n[[:nope:]]\n*.c\n[[:alpha:]", file, faults);
    ASSERT_EQ(faults.size(), 4u);
    EXPECT_EQ(faults[0].line, 2u);
    EXPECT_EQ(faults[0].problem, RuleProblem::unclosed_set);
    EXPECT_EQ(faults[1].line, 4u);
    EXPECT_EQ(faults[1].problem, RuleProblem::trailing_backslash);
    EXPECT_EQ(faults[2].line, 6u);
    EXPECT_EQ(faults[2].problem, RuleProblem::unknown_class);
    EXPECT_EQ(faults[3].line, 8u);
    EXPECT_EQ(faults[3].problem, RuleProblem::unclosed_set);
    // The rules around them stand.
    const std::vector<IgnoreFile> files{file};
    EXPECT_TRUE(ignored(files, "a"));
    EXPECT_TRUE(ignored(files, "x.c"));
    EXPECT_FALSE(ignored(files, "[x"));
}

TEST(IgnoreRules, HostilePatternsCostNoMoreThanTheirLength)
{
    // Backtracking matchers take time exponential in the stars of such a pattern; here each byte
    // of the path moves every position once.
    std::string pattern;
    for (int i = 0; i < 200; ++i)
        pattern += "*a";
    const std::string path(400, 'a');
    const std::vector<IgnoreFile> stars{file_of(pattern + "b\n")};
    EXPECT_FALSE(ignored(stars, path));
    EXPECT_TRUE(ignored(stars, path + "b"));
    std::string globstars;
    for (int i = 0; i < 2000; ++i)
        globstars += "**/";
    const std::vector<IgnoreFile> deep{file_of(globstars + "*/a/**/b\n")};
    std::string long_path;
    for (int i = 0; i < 300; ++i)
        long_path += "x/";
    EXPECT_FALSE(ignored(deep, long_path + "a"));
    EXPECT_TRUE(ignored(deep, long_path + "a/x/b"));
}

}  // namespace
