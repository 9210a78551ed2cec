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

// One rule for PATTERNs, unbundle --exclude and bundle --exclude: what a pattern matches is taken
// by a PATTERN and left out by --exclude.
TEST(PatternMatches, NamesFoldersAndGlobs)
{
    const MatchCase cases[] = {
        // The name itself, and what lies beneath it as a folder; without a "/", at any depth.
        {"docs", {"docs", "docs/x.txt", "docs/a/b", "./docs//x", "docs/", "a/docs", "a/docs/x"}, {"docsx", "doc", "Docs", "a/docsx/y"}},
        {".git", {".git", ".git/config", "sub/.git/HEAD", "a/b/.git"}, {".gitignore", "a/.github/x", "git"}},
        // A "/" before the end anchors it at the start of the name.
        {"docs/x.txt", {"docs/x.txt", "./docs/./x.txt", "docs/x.txt/y"}, {"docs", "docs/x.txt2", "x.txt", "a/docs/x.txt"}},
        {"/docs", {"docs", "docs/x"}, {"a/docs", "a/docs/x"}},
        {"./build", {"build", "build/x"}, {"a/build"}},
        {"src/gen", {"src/gen", "src/gen/x"}, {"a/src/gen", "src/generated"}},
        // Ending in "/": only what lies beneath a folder.
        {"docs/", {"docs/x", "docs/a/b", "a/docs/x"}, {"docs", "docsx", "a/docs"}},
        {"./docs//", {"docs/x"}, {"docs", "docsx/y", "a/docs/x"}},
        {"/docs/", {"docs/x", "docs/a/b"}, {"docs", "a/docs/x"}},
        // Globs, one component at a time: "*" and "?" never cross "/".
        {"*.c", {"a.c", ".c", ".hidden.c", "x.c/inside", "src/a.c", "a/b/c.c"}, {"a.h", "a.cc", "c"}},
        {"src/*.c", {"src/a.c", "src/.c", "src/a.c/b"}, {"src/sub/a.c", "src/a.h", "a.c", "a/src/a.c"}},
        {"d*", {"docs/x", "d", "dir/a/b", "a/docs"}, {"xd", "a/xd"}},
        {"src/*", {"src/a", "src/sub/a.c"}, {"src", "a/src/b"}},
        {"*/a", {"x/a", "y/a/b"}, {"a", "x/y/a"}},
        {"*", {"a", "a/b/c"}, {}},
        {"a**b", {"ab", "axxb", "x/ab"}, {"a/b"}},
        {"?", {"a", "é", "a/b", "ab/c"}, {"", "ab", "/"}},
        {"caf?", {"café", "cafe"}, {"caf", "cafe\xcc\x81"}},
        {"a?c", {"abc"}, {"a/c", "ac"}},
        {"\xff?", {"\xff\xfe", "\xffx"}, {"\xfe\xfe"}},
        {"b?ild", {"build", "x/bxild/y"}, {"bild"}},
        // "**" as a whole component: any number of folders, none too.
        {"**", {"a", "a/b"}, {}},
        {"**/*.txt", {"a.txt", "d/a.txt", "d/e/f/a.txt"}, {"a.txt2", "d/a.c"}},
        {"/**/*.txt", {"a.txt", "d/e/a.txt"}, {"a.c"}},
        {"a/**/b", {"a/b", "a/x/b", "a/x/y/b", "a/x/b/c"}, {"b", "x/a/b", "a/xb", "a/x/y"}},
        {"a/**", {"a/b", "a/b/c"}, {"a", "b/a/c"}},
        {"**/a/**/b/**", {"a/b/c", "x/a/y/b/z"}, {"a/b", "b/a/c"}},
        {"src/**/test?", {"src/test1", "src/a/b/testX/f"}, {"src/test", "test1"}},
        // Sets.
        {"[ab].txt", {"a.txt", "b.txt", "x/a.txt"}, {"c.txt", "ab.txt"}},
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
        // Equality counts as well as the glob: a name given whole always matches itself.
        {"a[1].txt", {"a[1].txt", "a1.txt"}, {"a[.txt"}},
        {"*x", {"*x", "ax", "a/x"}, {"a/y"}},
        {"d/a[1]", {"d/a[1]", "d/a1"}, {"a[1]"}},
        // A backslash is an ordinary character.
        {"src\\x.c", {"src\\x.c"}, {"src/x.c", "srcx.c"}},
        {"\\*", {"\\*", "\\abc"}, {"*", "a"}},
        // No component: the top folder, above every member.
        {".", {"a", "a/b"}, {}},
        {"/", {"a"}, {}},
    };
    for (const auto& c : cases) {
        const MemberPattern pattern = read_member_pattern(c.pattern, NameRules::posix);
        for (const std::string& name : c.taken)
            EXPECT_TRUE(pattern_matches(pattern, name)) << '"' << c.pattern << "\" should match \"" << name << '"';
        for (const std::string& name : c.left)
            EXPECT_FALSE(pattern_matches(pattern, name)) << '"' << c.pattern << "\" should not match \"" << name << '"';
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
    EXPECT_FALSE(pattern_matches(read_member_pattern(unmatched), name));
    EXPECT_TRUE(pattern_matches(read_member_pattern(stars), name));
    EXPECT_FALSE(pattern_matches(read_member_pattern(unmatched), "x/" + name + "/y/" + name));
    // Among components, "**" as "*" within one: many of them, and a name of many folders.
    std::string folders;
    std::string any_folders;
    for (int i = 0; i < 2000; ++i) {
        folders += "a/";
        any_folders += "**/a/";
    }
    EXPECT_FALSE(pattern_matches(read_member_pattern(any_folders + "b"), folders + "a"));
    EXPECT_TRUE(pattern_matches(read_member_pattern(any_folders), folders + "a"));
    std::string sets;
    for (int i = 0; i < 200; ++i)
        sets += "*[!b]";
    sets += "b";
    EXPECT_FALSE(pattern_matches(read_member_pattern(sets), std::string(3000, 'a')));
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
        {"top\\sub\\f.txt", 1, std::nullopt},  // one component under the POSIX rules
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> left = strip_leading_folders(c.name, c.count, NameRules::posix);
        EXPECT_EQ(left.has_value(), c.left.has_value()) << '"' << c.name << "\" less " << c.count;
        if (left && c.left) {
            EXPECT_EQ(*left, *c.left) << '"' << c.name << "\" less " << c.count;
        }
    }
}

// Under the Windows rules "\\" separates as "/" does, in names and in patterns, whichever of the
// two each uses: a name from a bundle made there, a pattern typed there.
TEST(WindowsRules, BackslashSeparatesInPatternsExcludesAndStripping)
{
    const MatchCase cases[] = {
        {"top", {"top\\sub\\f.txt", "top/sub/g.txt", "top\\x", "a\\top"}, {"topx\\y"}},
        {"src\\notes.txt", {"src/notes.txt", "src\\notes.txt", ".\\src\\\\notes.txt"}, {"srcnotes.txt", "a\\src\\notes.txt"}},
        {"src\\*.c", {"src/a.c", "src\\a.c"}, {"src\\sub\\a.c\\", "a.c"}},
        {"docs\\", {"docs\\x", "docs/x"}, {"docs"}},
        {"*", {"a\\b"}, {}},
        {"a?b", {"axb"}, {"a\\b", "a/b"}},
        {".\\", {"a"}, {}},
        {"sub", {"top\\sub\\f.txt", "top/sub/g.txt"}, {"top\\subx\\f"}},
        {"\\build", {"build\\x", "build/x"}, {"a\\build\\x"}},
        {"build\\", {"a\\build\\y"}, {"a\\build"}},
        {"**\\*.txt", {"a.txt", "d\\e/a.txt"}, {"a.c"}},
        {"a\\**\\b", {"a\\x\\b", "a/b"}, {"x\\a\\b"}},
    };
    for (const auto& c : cases) {
        const MemberPattern pattern = read_member_pattern(c.pattern, NameRules::windows);
        for (const std::string& name : c.taken)
            EXPECT_TRUE(pattern_matches(pattern, name)) << '"' << c.pattern << "\" should match \"" << name << '"';
        for (const std::string& name : c.left)
            EXPECT_FALSE(pattern_matches(pattern, name)) << '"' << c.pattern << "\" should not match \"" << name << '"';
    }
    EXPECT_EQ(strip_leading_folders("top\\sub\\f.txt", 1, NameRules::windows), "sub\\f.txt");
    EXPECT_EQ(strip_leading_folders(".\\top/\\sub\\f.txt", 2, NameRules::windows), "f.txt");
    EXPECT_EQ(strip_leading_folders("top\\", 1, NameRules::windows), std::nullopt);
    EXPECT_NE(pattern_problem("a\\..\\b", NameRules::windows), nullptr);
    EXPECT_EQ(pattern_problem("a\\..\\b", NameRules::posix), nullptr);  // one component, "a\\..\\b"
}

// A name too long for its header line is known by its start only: the whole folders there decide,
// and what they cannot decide is taken (so refused), never silently left out.
TEST(CutNames, JudgedByTheFoldersTheirStartHolds)
{
    const struct {
        std::string pattern;
        std::string start;  // what the header line held of the name
        bool may_select;
        bool excludes;
    } cases[] = {
        {"src", "src/aaaa", true, true},
        {"/docs", "src/aaaa", false, false},
        {"docs", "src/aaaa", true, false},          // at any depth: what follows may hold it
        {"src/*.c", "src/aaaa", true, false},       // the file's own name is not known
        {"src/*.c", "src/sub/aaaa", false, false},  // its folder "sub" is no "*.c"
        {"src/sub", "src/sub/aaaa", true, true},
        {"*.o", "a.o/aaaa", true, true},            // a folder named so is matched with all beneath
        {"*.o", "src/x.o/aaaa", true, true},
        {"*.o", "src/aaaa", true, false},
        {"aaaa", "aaaa", true, false},              // no whole folder known: the name may be anything
        {"x/y/z", "x/aaaa", true, false},
        {"x/y/z", "w/aaaa", false, false},
        {"build/", "a/build/aaaa", true, true},
        {"/build/", "a/build/aaaa", false, false},
        {"x/**/z", "x/y/aaaa", true, false},
        {"x/**/y", "x/y/aaaa", true, true},
        {"x/**/z", "w/y/aaaa", false, false},
        {"**/y", "x/y/aaaa", true, true},
        {".", "aaaa", true, true},
    };
    for (const auto& c : cases) {
        const MemberPattern pattern = read_member_pattern(c.pattern, NameRules::posix);
        EXPECT_EQ(pattern_may_select_cut(pattern, c.start), c.may_select) << c.pattern << " on " << c.start;
        EXPECT_EQ(pattern_excludes_cut(pattern, c.start), c.excludes) << c.pattern << " on " << c.start;
    }
}

}  // namespace
