/*
 * Tests how member names are judged under the POSIX and Windows name rules. check_member_name
 * returns the single NameProblem that refuses a name, or none, and describe_name_problem turns
 * each problem into its own text starting "refused: ". check_name_oddity returns a NameOddity for
 * names that are still written but warned of, and describe_name_oddity gives those a "warning: "
 * text. final_component_start and portable_name show which bytes each rule set takes as
 * separators: only "/" under POSIX, both "/" and backslash under Windows. A call made without a
 * rule set must agree with the rules of the system the tests are built for.
 */
#include "bundle/names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Under POSIX only "/" separates, so backslashes and drive letters are ordinary bytes and
// C:\DOS\..\NAME.TXT passes. A ".." component is refused anywhere, even after an empty component
// as in "a//../b", while "..." and "..a" are plain names. A trailing "/" or a final "." component
// names a directory, but a "." in the middle, as in "a/./b", does not.
TEST(CheckMemberName, PosixRefusesOnlyWhatLeavesTheDirectory)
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
        {"dir/", NameProblem::names_directory},
        {"a/b/", NameProblem::names_directory},
        {".", NameProblem::names_directory},
        {"a/.", NameProblem::names_directory},
        {"a//", NameProblem::names_directory},
        {"./.", NameProblem::names_directory},
        {"a/.b", NameProblem::none},
        {"a/./b", NameProblem::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_member_name(c.name, NameRules::posix), c.problem) << '"' << c.name << '"';
}

// Each class of name that Windows refuses, with what POSIX makes of the same name: most of them
// are plain file names there.
TEST(CheckMemberName, WindowsRefusesEachClassForItsOwnReason)
{
    using P = NameProblem;
    // Each row gives the Windows and the POSIX result for one name. Under Windows a single letter
    // and a colon is a drive, as in "a:b", while a colon after anything else, such as two letters
    // or a digit, is a stream. COM or LPT followed by a digit such as 1 or 9, or by a superscript
    // one or three, is a device name, but COM0, COM10 and names that only contain a device word
    // are not. Bytes below 0x20 are forbidden, but DEL passes.
    const struct {
        std::string name;
        NameProblem windows;
        NameProblem posix;
    } cases[] = {
        // Both separators, in every rule the two systems share.
        {"dir\\sub/file", P::none, P::none},
        {"\\x", P::absolute, P::none},
        {"/x", P::absolute, P::absolute},
        {"..\\x", P::parent_component, P::none},
        {"a\\..\\b", P::parent_component, P::none},
        {"a/b\\..", P::parent_component, P::none},
        {"a\\", P::names_directory, P::none},
        {"a\\.", P::names_directory, P::none},
        {"a/.", P::names_directory, P::names_directory},
        {".\\a", P::none, P::none},
        {"a\\.\\\\b", P::none, P::none},
        // Network shares and device paths, then drives.
        {"\\\\server\\share\\x", P::network_or_device_path, P::none},
        {"//server/share/x", P::network_or_device_path, P::absolute},
        {"\\/server/x", P::network_or_device_path, P::none},
        {"\\\\?\\C:\\x", P::network_or_device_path, P::none},
        {"\\\\.\\PhysicalDrive0", P::network_or_device_path, P::none},
        {"C:\\x", P::drive, P::none},
        {"C:x", P::drive, P::none},
        {"z:", P::drive, P::none},
        {"C:\\DOS\\..\\NAME.TXT", P::drive, P::none},
        // Device names as any component, in any case, with any extension or a blank or dot after.
        {"CON", P::device_name, P::none},
        {"con.txt", P::device_name, P::none},
        {"Aux.tar.gz", P::device_name, P::none},
        {"NUL ", P::device_name, P::none},
        {"prn.", P::device_name, P::none},
        {"CON .txt", P::device_name, P::none},
        {"CON:", P::device_name, P::none},
        {"conin$", P::device_name, P::none},
        {"CONOUT$.log", P::device_name, P::none},
        {"sub\\LPT9.log", P::device_name, P::none},
        {"dir/com1/x", P::device_name, P::none},
        {"COM\xc2\xb9", P::device_name, P::none},  // COM and superscript one
        {"lpt\xc2\xb3.txt", P::device_name, P::none},
        {"COM0", P::none, P::none},
        {"COM10", P::none, P::none},
        {"LPT\xc2\xb4", P::none, P::none},  // an acute accent, no digit
        {"CONSOLE.txt", P::none, P::none},
        {"NULL", P::none, P::none},
        {"xCON", P::none, P::none},
        {" CON", P::none, P::none},
        {"con_1.txt", P::none, P::none},
        // Alternate data streams.
        {"ab:c", P::stream, P::none},
        {"a:b", P::drive, P::none},  // the drive A:
        {"file.txt:secret:$DATA", P::stream, P::none},
        {"dir/x:", P::stream, P::none},
        {"1:x", P::stream, P::none},
        // Characters no Windows file name holds.
        {"a<b", P::forbidden_character, P::none},
        {"a>b", P::forbidden_character, P::none},
        {"say \"hi\"", P::forbidden_character, P::none},
        {"a|b", P::forbidden_character, P::none},
        {"what?", P::forbidden_character, P::none},
        {"*.txt", P::forbidden_character, P::none},
        {"tab\there", P::forbidden_character, P::none},
        {"\x1b[31mred", P::forbidden_character, P::none},
        {"\x1f", P::forbidden_character, P::none},
        {"del\x7f", P::none, P::none},
        // Components whose end Windows drops.
        {"a.", P::trailing_dot_or_blank, P::none},
        {"a ", P::trailing_dot_or_blank, P::none},
        {"dir./x", P::trailing_dot_or_blank, P::none},
        {"dir \\x", P::trailing_dot_or_blank, P::none},
        {"...", P::trailing_dot_or_blank, P::none},
        {"a..b/.hidden/ lead", P::none, P::none},
        // No UTF-16 form.
        {"\xff", P::not_utf8, P::none},
        {"caf\xe9", P::not_utf8, P::none},           // Latin-1
        {"\xc0\xaf", P::not_utf8, P::none},          // overlong "/"
        {"\xed\xa0\x80", P::not_utf8, P::none},      // a surrogate
        {"\xf4\x90\x80\x80", P::not_utf8, P::none},  // past U+10FFFF
        {"cut\xe2\x82", P::not_utf8, P::none},
        {"caf\xc3\xa9/\xe5\x90\x8d\xe5\x89\x8d/\xf0\x9f\x93\x84.txt", P::none, P::none},
        // The most telling reason when there are several.
        {"\\\\?\\..\\x", P::network_or_device_path, P::none},
        {"C:..", P::drive, P::none},
        {"CON\\..\\x", P::parent_component, P::none},
        {"CON\\", P::names_directory, P::none},
        {"a?/CON", P::device_name, P::none},
        {"a?:b", P::stream, P::none},
        {"a?.", P::forbidden_character, P::none},
        {"\xff.", P::trailing_dot_or_blank, P::none},
    };
    // When a name breaks several rules, the last rows fix which one is reported. A network or
    // device path comes before a parent component, and a drive comes before one too. A parent
    // component or a directory name comes before a device name, a device name or a stream comes
    // before a forbidden character, that comes before a trailing dot, and a trailing dot comes
    // before bad UTF-8. PrintToString shows each name's raw bytes in escaped form.
    for (const auto& c : cases) {
        std::string shown = testing::PrintToString(c.name);
        EXPECT_EQ(check_member_name(c.name, NameRules::windows), c.windows) << "Windows: " << shown;
        EXPECT_EQ(check_member_name(c.name, NameRules::posix), c.posix) << "POSIX: " << shown;
    }
}

// SYSTEM_NAME_RULES must be the rule set of the platform built for. Calls without rules must
// answer as calls with that set, checked mostly on names the two rule sets judge differently.
TEST(CheckMemberName, DefaultsToTheRulesOfTheSystemBuiltFor)
{
#ifdef _WIN32
    const NameRules built_for = NameRules::windows;
#else
    const NameRules built_for = NameRules::posix;
#endif
    EXPECT_EQ(SYSTEM_NAME_RULES, built_for);
    for (const char* name : {"C:x", "a\\..\\b", "nul.txt", "a/b"})
        EXPECT_EQ(check_member_name(name), check_member_name(name, built_for)) << name;
}

// final_component_start is the offset just past the last separator, or 0 when there is none.
// "a/b\c" gives 2 under POSIX, where the backslash belongs to the component "b\c", and 4 under
// Windows. "dir/" gives 4, its full length, because its final component is empty.
TEST(FinalComponentStart, SplitsAtTheLastSeparatorOfTheRules)
{
    const struct {
        std::string name;
        std::size_t posix, windows;
    } cases[] = {
        {"", 0, 0},
        {"a", 0, 0},
        {"dir/a", 4, 4},
        {"dir\\a", 0, 4},
        {"a/b\\c", 2, 4},
        {"a\\b/c", 4, 4},
        {"dir/", 4, 4},
        {"\\", 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(final_component_start(c.name, NameRules::posix), c.posix) << '"' << c.name << '"';
        EXPECT_EQ(final_component_start(c.name, NameRules::windows), c.windows) << '"' << c.name << '"';
    }
}

// What bundle writes: each separator of the rules as "/", everything else as it stands.
TEST(PortableName, WritesEachSeparatorAsASlash)
{
    // Under Windows each backslash is written as "/", a trailing one included, so "mixed\dir/a b\"
    // becomes "mixed/dir/a b/". Under POSIX the name is kept byte for byte, and under both rule
    // sets blanks are left alone.
    const struct {
        std::string name, posix, windows;
    } cases[] = {
        {"a", "a", "a"},
        {"src/a.c", "src/a.c", "src/a.c"},
        {"src\\sub\\a.c", "src\\sub\\a.c", "src/sub/a.c"},
        {"mixed\\dir/a b\\", "mixed\\dir/a b\\", "mixed/dir/a b/"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(portable_name(c.name, NameRules::posix), c.posix) << c.name;
        EXPECT_EQ(portable_name(c.name, NameRules::windows), c.windows) << c.name;
    }
}

// describe_name_problem gives the empty string for none and a text starting "refused: " for each
// problem. The loop walks every integer from empty to not_utf8, so it reaches every problem only
// while those two remain the first and last refusals in NameProblem with no others outside them.
// The set catches two problems that share one text.
TEST(DescribeNameProblem, EveryRefusalSaysWhyInItsOwnWords)
{
    EXPECT_STREQ(describe_name_problem(NameProblem::none), "");
    const struct {
        NameProblem problem;
        const char* text;
    } cases[] = {
        {NameProblem::empty, "refused: the member name is empty"},
        {NameProblem::absolute, "refused: an absolute name would be written outside the folder it is unpacked into"},
        {NameProblem::parent_component,
         "refused: a \"..\" component would lead outside the folder it is unpacked into"},
        {NameProblem::names_directory,
         "refused: the name ends in \"/\" or \"/.\", so it names a directory, not a file"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(describe_name_problem(c.problem), c.text) << static_cast<int>(c.problem);
    // Every reason, the Windows ones too, is a refusal of its own.
    std::set<std::string> reasons;
    for (int p = static_cast<int>(NameProblem::empty); p <= static_cast<int>(NameProblem::not_utf8); ++p) {
        std::string reason = describe_name_problem(static_cast<NameProblem>(p));
        EXPECT_TRUE(reason.starts_with("refused: ")) << reason;
        EXPECT_TRUE(reasons.insert(reason).second) << "said twice: " << reason;
    }
}

TEST(NameOddity, WrittenAsNamedButWarnedOf)
{
    // Under the Windows rules a drive letter or a backslash raises no oddity, since a backslash is
    // a separator there and a drive is refused by check_member_name instead.
    const NameOddity posix_only = NameOddity::none;  // what the Windows rules say of a drive or backslash
    const struct {
        std::string name;
        NameOddity oddity;    // under the POSIX rules
        NameOddity windows;   // under the Windows rules, for names they accept
    } cases[] = {
        {"README.md", NameOddity::none, NameOddity::none},
        {"a b/c d.txt", NameOddity::none, NameOddity::none},
        {"dir/x:y", NameOddity::none, NameOddity::none},
        {"ab:c", NameOddity::none, NameOddity::none},
        {"1:x", NameOddity::none, NameOddity::none},
        {"C:", NameOddity::drive_letter, posix_only},
        {"c:/x", NameOddity::drive_letter, posix_only},
        {"C:\\Users\\x", NameOddity::drive_letter, posix_only},
        {"Z:x.txt", NameOddity::drive_letter, posix_only},
        {"src\\x.c", NameOddity::backslash, posix_only},
        {"dir/a\\", NameOddity::backslash, posix_only},
        {" README.md", NameOddity::leading_blank, NameOddity::leading_blank},
        {"\tx", NameOddity::leading_blank, NameOddity::leading_blank},
        {" x ", NameOddity::leading_blank, NameOddity::leading_blank},
        {"notes.txt ", NameOddity::trailing_blank, NameOddity::trailing_blank},
        {"x\t", NameOddity::trailing_blank, NameOddity::trailing_blank},
        {"docs /a", NameOddity::inner_blank, NameOddity::inner_blank},
        {"docs/ a", NameOddity::inner_blank, NameOddity::inner_blank},
        {"a/b\t/c", NameOddity::inner_blank, NameOddity::inner_blank},
        {"a/\tb", NameOddity::inner_blank, NameOddity::inner_blank},
        {"docs\\ a", NameOddity::backslash, NameOddity::inner_blank},  // a separator on Windows
        {" C:\\x", NameOddity::backslash, NameOddity::leading_blank},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_name_oddity(c.name, NameRules::posix), c.oddity) << '"' << c.name << '"';
        EXPECT_EQ(check_name_oddity(c.name, NameRules::windows), c.windows) << '"' << c.name << "\" (Windows)";
    }
}

// Unlike describe_name_problem, none gives a null pointer here rather than an empty string, and
// each real oddity has a text starting "warning: ".
TEST(NameOddity, EachOddityIsDescribedAsAWarning)
{
    EXPECT_EQ(describe_name_oddity(NameOddity::none), nullptr);
    for (NameOddity oddity : {NameOddity::drive_letter, NameOddity::backslash, NameOddity::leading_blank,
                              NameOddity::trailing_blank, NameOddity::inner_blank}) {
        const char* text = describe_name_oddity(oddity);
        ASSERT_NE(text, nullptr) << static_cast<int>(oddity);
        EXPECT_TRUE(std::string_view(text).starts_with("warning: ")) << text;
    }
}

}  // namespace
