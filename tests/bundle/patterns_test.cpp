// Choosing members by name: each rule of src/bundle/patterns.h as a table of names it takes and
// names it leaves, the edges beside the cases.
#include "bundle/patterns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct MatchCase {
    std::string pattern;
    std::vector<std::string> taken;
    std::vector<std::string> left;
};

TEST(PatternSelects, NamesFoldersAndGlobs)
{
    const MatchCase cases[] = {
        // The name itself, and what lies beneath it as a folder.
        {"docs", {"docs", "docs/x.txt", "docs/a/b", "./docs//x", "docs/"}, {"docsx", "doc", "a/docs", "Docs"}},
        {"docs/x.txt", {"docs/x.txt", "./docs/./x.txt"}, {"docs", "docs/x.txt2", "x.txt"}},
        {"./docs//", {"docs/x"}, {"docs", "docsx/y"}},
        {"docs/", {"docs/x", "docs/a/b"}, {"docs", "docsx"}},
        {"/docs", {"docs", "docs/x"}, {"a/docs"}},
        // Globs, one component at a time: "*" and "?" never cross "/".
        {"*.c", {"a.c", ".c", ".hidden.c", "x.c/inside"}, {"src/a.c", "a.h", "a.cc"}},
        {"src/*.c", {"src/a.c", "src/.c"}, {"src/sub/a.c", "src/a.h", "a.c"}},
        {"d*", {"docs/x", "d", "dir/a/b"}, {"a/docs", "xd"}},
        {"src/*", {"src/a", "src/sub/a.c"}, {"src"}},
        {"*/a", {"x/a", "y/a/b"}, {"a", "x/y/a"}},
        {"*", {"a", "a/b/c"}, {}},
        {"**", {"a", "a/b"}, {}},
        {"a**b", {"ab", "axxb"}, {"a/b"}},
        {"?", {"a", "é", "a/b"}, {"", "ab", "/"}},
        {"caf?", {"café", "cafe"}, {"caf", "cafe\xcc\x81"}},
        {"a?c", {"abc"}, {"a/c", "ac"}},
        {"\xff?", {"\xff\xfe", "\xffx"}, {"\xfe\xfe"}},
        // Sets.
        {"[ab].txt", {"a.txt", "b.txt"}, {"c.txt", "ab.txt"}},
        {"[a-c]x", {"ax", "bx", "cx"}, {"dx", "-x"}},
        {"[!a-c]x", {"dx", "-x", "éx"}, {"ax", "cx"}},
        {"[^a]", {"b"}, {"a"}},
        {"[]]", {"]"}, {"["}},
        {"[!]]", {"a"}, {"]"}},
        {"[a-]", {"a", "-"}, {"b"}},
        {"[-a]", {"a", "-"}, {"b"}},
        {"[z-a]", {}, {"a", "m", "z"}},
        {"[à-ÿ]", {"é", "ÿ"}, {"e", "Ā"}},
        {"[é]", {"é"}, {"\xc3", "e"}},
        {"[*]", {"*"}, {"a"}},
        {"[", {"["}, {"a"}},
        {"a[b", {"a[b"}, {"ab"}},
        {"[ab", {"[ab"}, {"a"}},
        // Equality counts as well as the glob: names that hold glob characters.
        {"a[1].txt", {"a[1].txt", "a1.txt"}, {"a[.txt"}},
        {"*x", {"*x", "ax"}, {"a/x"}},
        // A backslash is an ordinary character.
        {"src\\x.c", {"src\\x.c"}, {"src/x.c", "srcx.c"}},
        {"\\*", {"\\*", "\\abc"}, {"*", "a"}},
        // No component: the top folder, above every member.
        {".", {"a", "a/b"}, {}},
        {"/", {"a"}, {}},
    };
    for (const auto& c : cases) {
        const MemberPattern pattern = read_member_pattern(c.pattern);
        for (const std::string& name : c.taken)
            EXPECT_TRUE(pattern_selects(pattern, name)) << '"' << c.pattern << "\" should select \"" << name << '"';
        for (const std::string& name : c.left)
            EXPECT_FALSE(pattern_selects(pattern, name)) << '"' << c.pattern << "\" should leave \"" << name << '"';
    }
}

TEST(PatternExcludes, AtAnyDepthUnlessAnchored)
{
    const MatchCase cases[] = {
        // No "/": every component, folders and the file.
        {"*.o", {"a.o", "src/b.o", "a/b/c.o", "x.o/y"}, {"a.c", "a.oo", "o"}},
        {".git", {".git", ".git/config", "sub/.git/HEAD", "a/b/.git"}, {".gitignore", "a/.github/x", "git"}},
        {"build/", {"build/x", "a/build/y"}, {"build", "a/build", "builder/x"}},
        {"b?ild", {"build", "x/bxild/y"}, {"bild"}},
        // A "/" before the end anchors the pattern at the top.
        {"/build", {"build", "build/x"}, {"a/build", "a/build/x"}},
        {"./build", {"build/x"}, {"a/build"}},
        {"src/*.o", {"src/a.o", "src/a.o/b"}, {"a/src/a.o", "src/b/a.o"}},
        {"/docs/", {"docs/x", "docs/a/b"}, {"docs", "a/docs/x"}},
        {"src/gen", {"src/gen", "src/gen/x"}, {"a/src/gen", "src/generated"}},
        // No component: everything.
        {".", {"a", "a/b"}, {}},
    };
    for (const auto& c : cases) {
        const MemberPattern pattern = read_member_pattern(c.pattern);
        for (const std::string& name : c.taken)
            EXPECT_TRUE(pattern_excludes(pattern, name)) << '"' << c.pattern << "\" should exclude \"" << name << '"';
        for (const std::string& name : c.left)
            EXPECT_FALSE(pattern_excludes(pattern, name)) << '"' << c.pattern << "\" should keep \"" << name << '"';
    }
}

// Patterns and names made to make a backtracking matcher take exponential time: each must be
// answered at once. A test that hangs here has found the fault; no clock is read.
TEST(PatternSelects, HostilePatternsCostNoMoreThanLengthTimesLength)
{
    std::string stars;
    for (int i = 0; i < 2000; ++i)
        stars += "*a";
    std::string name(4000, 'a');
    std::string unmatched = stars + "b";
    EXPECT_FALSE(pattern_selects(read_member_pattern(unmatched), name));
    EXPECT_TRUE(pattern_selects(read_member_pattern(stars), name));
    EXPECT_FALSE(pattern_excludes(read_member_pattern(unmatched), "x/" + name + "/y/" + name));
    std::string sets;
    for (int i = 0; i < 200; ++i)
        sets += "*[!b]";
    sets += "b";
    EXPECT_FALSE(pattern_selects(read_member_pattern(sets), std::string(3000, 'a')));
}

TEST(PatternProblem, PatternsThatCanSelectNothing)
{
    EXPECT_NE(pattern_problem(""), nullptr);
    EXPECT_NE(pattern_problem(".."), nullptr);
    EXPECT_NE(pattern_problem("a/../b"), nullptr);
    EXPECT_NE(pattern_problem("*/.."), nullptr);
    for (const char* fine : {"a", ".", "/", "...", "..a", "*", "a/*/b", "[", "\\"})
        EXPECT_EQ(pattern_problem(fine), nullptr) << fine;
}

TEST(StripLeadingFolders, CountsOnlyRealFolders)
{
    const struct {
        std::string name;
        std::size_t count;
        std::optional<std::string> left;
    } cases[] = {
        {"a/b/c", 0, "a/b/c"},
        {"", 0, ""},
        {"./a", 0, "./a"},
        {"a/b/c", 1, "b/c"},
        {"a/b/c", 2, "c"},
        {"a/b/c", 3, std::nullopt},
        {"a/b/c", 9, std::nullopt},
        {"a", 1, std::nullopt},
        {"", 1, std::nullopt},
        {"a//b/c", 1, "b/c"},
        {"./a/./b//c", 1, "b//c"},
        {"a/.//./b", 1, "b"},
        {"a/./b/", 1, "b/"},
        {"a/b/", 2, std::nullopt},
        {"a/", 1, std::nullopt},
        {"/etc/passwd", 1, "passwd"},
        {"../a/b", 1, "a/b"},
        {"a/../b", 1, "../b"},
        {"a/b/.", 2, std::nullopt},
        {"a/ b", 1, " b"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> left = strip_leading_folders(c.name, c.count);
        EXPECT_EQ(left.has_value(), c.left.has_value()) << '"' << c.name << "\" less " << c.count;
        if (left && c.left) {
            EXPECT_EQ(*left, *c.left) << '"' << c.name << "\" less " << c.count;
        }
    }
}

}  // namespace
