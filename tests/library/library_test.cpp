// libunbundle through its public headers alone: reading, parsing, formatting, unpacking and
// listing, in C++ and through the C interface.
#include "support/sandbox.h"
#include "unbundle/unbundle.h"
#include "unbundle/unbundle.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using test_support::Files;
using test_support::read_file;
using test_support::Sandbox;
using test_support::write_file;

namespace {

// Sets the three fields the tests vary and leaves the rest of FormatOptions at its defaults; the
// preamble is moved in.
unbundle::FormatOptions format_options(bool quote, std::string preamble = "", bool add_final_newline = false)
{
    unbundle::FormatOptions options;
    options.quote = quote;
    options.preamble = std::move(preamble);
    options.add_final_newline = add_final_newline;
    return options;
}

// Every byte rule at once: a byte order mark, CR LF line ends, a preamble that declares quoting,
// a quoted line, an empty member, and a Ctrl-Z after the end line.
const std::string TRICKY = std::string("\xEF\xBB\xBF") + "notes\r\n" +
                           "In the files below, each line that begins with one or more \">\" and then \"###\" carries one "
                           "\">\" more than the file holds: take that one \">\" off to get the file's line.\r\n"
                           "###docs/a.md\r\n>### Usage\r\n>>###x\r\ntext\r\n###empty\n###b.txt\nlast\n###EOF\n\x1Atrailing\n";
// What TRICKY must read as: the byte order mark and the CRs dropped, one ">" off each quoted line
// because the preamble declares quoting, an empty body for "empty", and nothing after the Ctrl-Z.
const std::vector<unbundle::Member> TRICKY_MEMBERS = {
    {"docs/a.md", "### Usage\n>###x\ntext\n"}, {"empty", ""}, {"b.txt", "last\n"}};

// Reads every member's name and whole contents; if open_reader fails, `end` holds its error and no
// members come back, otherwise `end` is what finish reports.
std::vector<unbundle::Member> read_all(const unbundle::Source& source, unbundle::Error& end)
{
    unbundle::MemberReaderPtr reader;
    std::vector<unbundle::Member> members;
    if ((end = unbundle::open_reader(source, reader)))
        return members;
    // next_member gives nullopt once no member is left; each member here is expected to carry no
    // refusal.
    while (std::optional<unbundle::MemberHead> head = unbundle::next_member(*reader)) {
        EXPECT_EQ(head->refusal, "") << head->name;
        members.push_back({head->name, unbundle::read_contents(*reader)});
    }
    // finish reports how the reading ended, such as NO_END_LINE when the input ran out before the
    // end line.
    end = unbundle::finish(*reader);
    return members;
}

// The same bytes read through memory, a path, a descriptor and a stream must give the same three
// members with no error.
TEST(LibraryReading, EverySourceReadsTheSameMembers)
{
    Sandbox box;
    write_file(box.path("tricky.bundle"), TRICKY);
    std::istringstream stream(TRICKY);
    // The descriptor stays open for the handle source and is closed only after every source has
    // been read.
    const int fd = ::open(box.path("tricky.bundle").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Each source is read once by the loop, so the stream and the descriptor are each consumed
    // only once.
    const std::vector<std::pair<const char*, unbundle::Source>> sources = {
        {"memory", unbundle::from_memory(TRICKY)},
        {"file", unbundle::from_file(box.path("tricky.bundle"))},
        {"handle", unbundle::from_handle(fd)},
        {"stream", unbundle::from_stream(stream)},
    };
    for (const auto& [what, source] : sources) {
        unbundle::Error end;
        EXPECT_EQ(read_all(source, end), TRICKY_MEMBERS) << what;
        // An Error converts to false when there is none, so this checks that each read ended
        // cleanly.
        EXPECT_FALSE(end) << what << ": " << end.message;
    }
    ::close(fd);
}

TEST(LibraryReading, BodiesComeInPiecesAndUnreadOnesAreSkipped)
{
    // One member of 8 MiB between two small ones: its pieces stay far smaller than it.
    const std::string line(1023, 'x');
    // 8192 lines of 1024 bytes each: 8,388,608 bytes, or 8 MiB.
    std::string big;
    for (int i = 0; i < 8192; ++i)
        big += line + "\n";
    const std::string text = "###skipped\n" + big + "###big\n" + big + "###after\nend\n###EOF\n";
    unbundle::MemberReaderPtr reader;
    ASSERT_FALSE(unbundle::open_reader(unbundle::from_memory(text), reader));
    // Calling next_member again without reading the body passes over all 8 MiB of "skipped".
    ASSERT_EQ(unbundle::next_member(*reader)->name, "skipped");
    ASSERT_EQ(unbundle::next_member(*reader)->name, "big");
    std::size_t total = 0;
    std::size_t largest = 0;
    // The callback form hands the body over in pieces; their sizes must add up to the whole body,
    // and none may exceed 1 << 20 bytes (1 MiB), one eighth of it.
    unbundle::read_contents(*reader, [&](std::string_view piece) {
        total += piece.size();
        largest = std::max(largest, piece.size());
    });
    EXPECT_EQ(total, big.size());
    EXPECT_LE(largest, std::size_t{1} << 20);
    std::optional<unbundle::MemberHead> after = unbundle::next_member(*reader);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->name, "after");
    EXPECT_EQ(unbundle::read_contents(*reader), "end\n");
    // Only the end line is left after "after", so there is no further member and finish reports no
    // error.
    EXPECT_FALSE(unbundle::next_member(*reader));
    EXPECT_FALSE(unbundle::finish(*reader));
}

// Each case gives the error code finish must report and how many members come back before it.
TEST(LibraryReading, EndsThatAreNotTheEndLineAreErrors)
{
    struct Case {
        const char* text;
        int code;
        std::size_t members;
    };
    // Input without any header line, empty input too, is NOT_A_BUNDLE; members read before a
    // missing end line are still returned.
    const Case cases[] = {
        {"no header line here\n", unbundle::NOT_A_BUNDLE, 0},
        {"", unbundle::NOT_A_BUNDLE, 0},
        {"###a\nbody\n", unbundle::NO_END_LINE, 1},
        {"###a\nbody\n###b\n", unbundle::NO_END_LINE, 2},
    };
    for (const Case& c : cases) {
        unbundle::Error end;
        EXPECT_EQ(read_all(unbundle::from_memory(c.text), end).size(), c.members) << c.text;
        EXPECT_EQ(end.code, c.code) << c.text;
        EXPECT_NE(end.message, "") << c.text;
    }
    Sandbox box;
    unbundle::MemberReaderPtr reader;
    // An unopenable file is reported with the errno value ENOENT, and the reader is left null.
    unbundle::Error missing = unbundle::open_reader(unbundle::from_file(box.path("missing")), reader);
    EXPECT_EQ(missing.code, ENOENT);
    EXPECT_FALSE(reader);
}

TEST(LibraryReading, NamesTheRulesRefuseAreGivenWithTheirRefusal)
{
    // The first two names are refused by the name rules, one climbing and one absolute.
    const std::string text = "###../up\nx\n###/etc/passwd\nx\n###ok\nx\n###EOF\n";
    unbundle::MemberReaderPtr reader;
    ASSERT_FALSE(unbundle::open_reader(unbundle::from_memory(text), reader));
    std::vector<std::pair<std::string, bool>> seen;
    // The reader still gives each refused member, with a non-empty refusal, rather than ending at
    // it.
    while (auto head = unbundle::next_member(*reader))
        seen.emplace_back(head->name, head->refusal.empty());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"../up", false}, {"/etc/passwd", false}, {"ok", true}}));

    std::vector<unbundle::Member> members;
    // parse reports REFUSED, and its message names the first refused member.
    unbundle::Error error = unbundle::parse(text, members);
    EXPECT_EQ(error.code, unbundle::REFUSED);
    EXPECT_NE(error.message.find("../up"), std::string::npos) << error.message;
    // Under the Windows rules a name that is fine on POSIX may not be.
    members.clear();
    // "a:b" passes the default rules; the same bundle read under the Windows rules is REFUSED.
    EXPECT_FALSE(unbundle::parse("###a:b\nx\n###EOF\n", members));
    unbundle::ReadOptions windows;
    windows.rules = unbundle::NameRules::windows;
    EXPECT_EQ(unbundle::parse("###a:b\nx\n###EOF\n", members, windows).code, unbundle::REFUSED);
}

// Bodies hold lines that a reader would take as markers, including a whole "###EOF" line; quoting
// must make them parse back exactly.
TEST(LibraryFormatting, WhatIsFormattedParsesBackExactly)
{
    const std::vector<unbundle::Member> members = {
        {"README.md", "### Heading\n>### quoted already\n>> not a marker\nplain\n"},
        {"src/empty.c", ""},
        {"deep/er/x.txt", "###EOF\n"},
    };
    std::string bundle;
    // The preamble must be whole lines; it comes first in the output and the end line comes last.
    ASSERT_FALSE(unbundle::format(members, bundle, format_options(true, "fixtures\n")));
    EXPECT_TRUE(bundle.starts_with("fixtures\n")) << bundle;
    EXPECT_TRUE(bundle.ends_with("###EOF\n")) << bundle;
    std::vector<unbundle::Member> parsed;
    unbundle::Error error = unbundle::parse(bundle, parsed);
    EXPECT_FALSE(error) << error.message;
    EXPECT_EQ(parsed, members);

    // Nothing to quote: no declaration, the bundle as a reader that knows nothing of quoting reads it.
    ASSERT_FALSE(unbundle::format(std::vector<unbundle::Member>{{"a", "x\n"}}, bundle));
    EXPECT_EQ(bundle, "###a\nx\n###EOF\n");
}

// Each member alone must be refused with a message, leaving the output string as it was.
TEST(LibraryFormatting, RefusesWhatCannotComeBackTheSame)
{
    struct Case {
        const char* why;
        unbundle::Member member;
        unbundle::FormatOptions options;
    };
    const Case cases[] = {
        {"a name that climbs", {"../x", "a\n"}, {}},
        {"an absolute name", {"/x", "a\n"}, {}},
        {"a name that would be the end line", {"EOF", "a\n"}, {}},
        {"an empty name", {"", "a\n"}, {}},
        {"a CR", {"x", "a\r\nb\n"}, {}},
        {"a zero byte", {"x", std::string("a\0b\n", 4)}, {}},
        {"a Ctrl-Z", {"x", "a\x1A\n"}, {}},
        {"no final newline", {"x", "a"}, {}},
        {"a marker line, unquoted", {"x", "###y\n"}, format_options(false)},
        {"a preamble that is not whole lines", {"x", "a\n"}, format_options(true, "half")},
    };
    for (const Case& c : cases) {
        // Set beforehand so that a refused format is seen to leave the output untouched.
        std::string bundle = "untouched";
        unbundle::Error error = unbundle::format(std::vector<unbundle::Member>{c.member}, bundle, c.options);
        EXPECT_EQ(error.code, unbundle::REFUSED) << c.why;
        EXPECT_NE(error.message, "") << c.why;
        EXPECT_EQ(bundle, "untouched") << c.why;
    }
    std::string bundle;
    // Two members with the same name are refused as well.
    EXPECT_EQ(unbundle::format(std::vector<unbundle::Member>{{"x", "a\n"}, {"x", "b\n"}}, bundle).code, unbundle::REFUSED);
    // add_final_newline lets the body "a" through as "a\n", where the "no final newline" case
    // above is refused.
    ASSERT_FALSE(unbundle::format(std::vector<unbundle::Member>{{"x", "a"}}, bundle, format_options(true, "", true)));
    EXPECT_EQ(bundle, "###x\na\n###EOF\n");
}

// Two members that can be written and one whose name climbs out, which unpacking must refuse.
const std::string PROJECT = "preamble\n###a.txt\nA\n###dir/b.txt\nB\n###../escape\nE\n###EOF\n";

TEST(LibraryUnpacking, WritesEachMemberAndTellsItsFate)
{
    Sandbox box;
    write_file(box.path("old.txt"), "old\n");
    unbundle::RunResult result;
    // Default options; the two good members are written although the third is refused.
    unbundle::Error error = unbundle::unpack(unbundle::from_memory(PROJECT), box.dir(), {}, result);
    ASSERT_FALSE(error) << error.message;
    // A refused member makes the status 1, while the Error itself is still none.
    EXPECT_EQ(result.status, 1);  // one member refused
    // old.txt, which the bundle does not name, is left alone.
    EXPECT_EQ(box.files(), (Files{{"a.txt", "A\n"}, {"dir/b.txt", "B\n"}, {"old.txt", "old\n"}}));
    ASSERT_EQ(result.members.size(), 3u);
    EXPECT_EQ(result.members[0].name, "a.txt");
    EXPECT_EQ(result.members[0].fate, unbundle::Fate::written);
    EXPECT_EQ(result.members[2].name, "../escape");
    EXPECT_EQ(result.members[2].fate, unbundle::Fate::refused);
    EXPECT_NE(result.members[2].reason, "");
    ASSERT_EQ(result.messages.size(), 1u);
    EXPECT_EQ(result.messages[0].what, "../escape");
    // Nothing named escape appeared under the sandbox root, where the refused name would climb to.
    EXPECT_EQ(read_file(box.root() + "/escape"), "");

    // Again over what it wrote: the same files, left as they were and told as unchanged.
    unbundle::RunResult again;
    // The second run finds each written file already holding its contents and reports it as
    // unchanged.
    ASSERT_FALSE(unbundle::unpack(unbundle::from_memory(PROJECT), box.dir(), {}, again));
    ASSERT_EQ(again.members.size(), 3u);
    EXPECT_EQ(again.members[0].fate, unbundle::Fate::unchanged);
    EXPECT_EQ(again.members[1].fate, unbundle::Fate::unchanged);
    EXPECT_EQ(box.files(), (Files{{"a.txt", "A\n"}, {"dir/b.txt", "B\n"}, {"old.txt", "old\n"}}));
}

TEST(LibraryUnpacking, KeepsWhatStandsAndNeverAPartMember)
{
    Sandbox box;
    write_file(box.path("a.txt"), "mine\n");
    write_file(box.path("cut.txt"), "whole\n");
    std::vector<unbundle::MemberOutcome> seen;
    unbundle::RunOptions options;
    options.keep_old = true;
    // Each outcome is handed to on_member as it happens, in bundle order.
    options.on_member = [&](const unbundle::MemberOutcome& outcome) { seen.push_back(outcome); };
    unbundle::RunResult result;
    ASSERT_FALSE(unbundle::unpack(unbundle::from_memory("###a.txt\nnew\n###n.txt\nN\n###EOF\n"), box.dir(), options, result));
    // The kept a.txt makes the status 1.
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.members.empty());  // told to on_member instead
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].fate, unbundle::Fate::kept);
    EXPECT_EQ(seen[1].fate, unbundle::Fate::written);
    EXPECT_EQ(read_file(box.path("a.txt")), "mine\n");

    // A member the end of the input cuts short replaces nothing, even without keep_old.
    unbundle::RunResult cut;
    ASSERT_FALSE(unbundle::unpack(unbundle::from_memory("###cut.txt\npart"), box.dir(), {}, cut));
    // An input cut short, with no end line, gives status 4; the cut member is reported as kept.
    EXPECT_EQ(cut.status, 4);
    ASSERT_EQ(cut.members.size(), 1u);
    EXPECT_EQ(cut.members[0].fate, unbundle::Fate::kept);
    EXPECT_EQ(read_file(box.path("cut.txt")), "whole\n");
}

TEST(LibraryUnpacking, OptionsSelectAndErrorsComeAsValues)
{
    Sandbox box;
    unbundle::RunOptions options;
    // "dir" selects dir/b.txt alone; "nothing" selects no member and comes back in
    // unused_patterns, which makes the status 3.
    options.patterns = {"dir", "nothing"};
    unbundle::RunResult result;
    ASSERT_FALSE(unbundle::unpack(unbundle::from_memory(PROJECT), box.dir(), options, result));
    EXPECT_EQ(box.files(), (Files{{"dir/b.txt", "B\n"}}));
    EXPECT_EQ(result.unused_patterns, std::vector<std::string>{"nothing"});
    EXPECT_EQ(result.status, 3);

    unbundle::RunResult unused;
    // A missing destination directory is returned as an Error with code ENOENT, not as a status.
    EXPECT_EQ(unbundle::unpack(unbundle::from_memory(PROJECT), box.path("missing"), {}, unused).code, ENOENT);
    // An empty pattern is a BAD_OPTION error.
    options.patterns = {""};
    EXPECT_EQ(unbundle::unpack(unbundle::from_memory(PROJECT), box.dir(), options, unused).code, unbundle::BAD_OPTION);
    EXPECT_EQ(unbundle::unpack(unbundle::from_file(box.path("missing.bundle")), box.dir(), {}, unused).code, ENOENT);
}

TEST(LibraryUnpacking, MarkdownTakesFencedBlocksAndRefusesAHeaderWithout)
{
    Sandbox box;
    unbundle::RunOptions options;
    options.markdown = true;
    unbundle::RunResult result;
    // The "### Heading" line sits inside a.md's fenced block, so it is body, not a header; b.txt
    // has no block and is refused, giving status 1.
    const std::string reply = "Here you are.\n###a.md\n```\n### Heading\n```\n###b.txt\nno block\n###EOF\n";
    ASSERT_FALSE(unbundle::unpack(unbundle::from_memory(reply), box.dir(), options, result));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(box.files(), (Files{{"a.md", "### Heading\n"}}));
    ASSERT_EQ(result.members.size(), 2u);
    EXPECT_EQ(result.members[0].fate, unbundle::Fate::written);
    EXPECT_EQ(result.members[1].name, "b.txt");
    EXPECT_EQ(result.members[1].fate, unbundle::Fate::refused);
}

// All or nothing: a run that fails anywhere leaves the folder exactly as it was, and says so.
TEST(LibraryUnpacking, AllOrNothingAppliesNothingFromARunThatFailed)
{
    struct Case {
        const char* what;
        std::string bundle;
        int status;
        const char* first;  // the first member told
    };
    // When cut short, the first member told is a.txt; when a member is refused, that refused
    // member is told first, ahead of a.txt, which precedes it in the bundle.
    const Case cases[] = {
        {"cut short", "###a.txt\nnew\n###b.txt\nB\n###c.txt\npart", 4, "a.txt"},
        {"a member refused", "###a.txt\nnew\n###../escape\nE\n###b.txt\nB\n###EOF\n", 1, "../escape"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        Sandbox box;
        write_file(box.path("a.txt"), "old\n");
        unbundle::RunOptions options;
        options.all_or_nothing = true;
        unbundle::RunResult result;
        ASSERT_FALSE(unbundle::unpack(unbundle::from_memory(test.bundle), box.dir(), options, result));
        EXPECT_EQ(result.status, test.status);
        EXPECT_EQ(box.files(), (Files{{"a.txt", "old\n"}}));  // nothing staged is left behind either
        ASSERT_FALSE(result.messages.empty());
        // The last message says that nothing was applied.
        EXPECT_NE(result.messages.back().what.find("nothing was applied"), std::string::npos);
        // Every member written beside its name is told as kept: what stood at its name stays.
        for (const unbundle::MemberOutcome& outcome : result.members)
            EXPECT_NE(outcome.fate, unbundle::Fate::written) << outcome.name;
        ASSERT_FALSE(result.members.empty());
        EXPECT_EQ(result.members.front().name, test.first);
    }
}

TEST(LibraryUnpacking, AllOrNothingAppliesAWholeRunInBundleOrder)
{
    Sandbox box;
    write_file(box.path("a.txt"), "old\n");
    unbundle::RunOptions options;
    options.all_or_nothing = true;
    // a.txt appears twice; the later member is applied after the earlier one, so "second" is what
    // remains.
    const std::string bundle = "###a.txt\nfirst\n###dir/b.txt\nB\n###a.txt\nsecond\n###EOF\n";
    unbundle::RunResult result;
    ASSERT_FALSE(unbundle::unpack(unbundle::from_memory(bundle), box.dir(), options, result));
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.messages.empty());
    EXPECT_EQ(box.files(), (Files{{"a.txt", "second\n"}, {"dir/b.txt", "B\n"}}));
    ASSERT_EQ(result.members.size(), 3u);
    const char* const names[] = {"a.txt", "dir/b.txt", "a.txt"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(result.members[i].name, names[i]);
        EXPECT_EQ(result.members[i].fate, unbundle::Fate::written);
    }

    // With keep_old, the later member of a name finds it taken by the earlier one: kept, and said.
    Sandbox kept_box;
    // A new sandbox, so the first a.txt is written fresh; the third member then finds that name
    // taken and is kept, which makes the status 1.
    options.keep_old = true;
    std::vector<unbundle::MemberOutcome> seen;
    options.on_member = [&](const unbundle::MemberOutcome& outcome) { seen.push_back(outcome); };
    unbundle::RunResult kept;
    ASSERT_FALSE(unbundle::unpack(unbundle::from_memory(bundle), kept_box.dir(), options, kept));
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(kept_box.files(), (Files{{"a.txt", "first\n"}, {"dir/b.txt", "B\n"}}));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].fate, unbundle::Fate::written);
    EXPECT_EQ(seen[2].fate, unbundle::Fate::kept);
    ASSERT_EQ(kept.messages.size(), 1u);
    EXPECT_EQ(kept.messages[0].what, "a.txt");

    // Through the C interface, the flag does the same.
    Sandbox c_box;
    // No end line and no final LF: the C call with UNBUNDLE_ALL_OR_NOTHING returns 4, the
    // cut-short status, and leaves only the bundle file.
    write_file(c_box.path("whole.bundle"), "###x\nX\n###y\nY");
    EXPECT_EQ(unbundle_unpack_file(c_box.path("whole.bundle").c_str(), c_box.dir().c_str(), UNBUNDLE_ALL_OR_NOTHING,
                                   nullptr, nullptr),
              4);
    EXPECT_EQ(c_box.files(), (Files{{"whole.bundle", "###x\nX\n###y\nY"}}));
}

TEST(LibraryComparing, TellsEachMembersChangeAndWritesNothing)
{
    Sandbox box;
    write_file(box.path("same.txt"), "S\n");
    write_file(box.path("edit.txt"), "one\ntwo\nthree\n");
    write_file(box.path("mine.txt"), "mine\n");
    // link.txt is a symbolic link to same.txt, which the compare must not follow.
    ASSERT_EQ(symlink("same.txt", box.path("link.txt").c_str()), 0);
    const Files before = box.files();
    // edit.txt goes from "one two three" to "one 2 three four": "2" and "four" are added and "two"
    // removed, and its 17 bytes are 4 + 2 + 6 + 5.
    const std::string bundle = "###same.txt\nS\n###edit.txt\none\n2\nthree\nfour\n###new.txt\nN\n"
                               "###link.txt\nL\n###../escape\nE\n###EOF\n";
    unbundle::CompareResult result;
    unbundle::Error error = unbundle::compare(unbundle::from_memory(bundle), box.dir(), {}, result);
    ASSERT_FALSE(error) << error.message;
    // Comparing writes nothing: the folder, link included, is as it was.
    EXPECT_EQ(box.files(), before);
    // The refused member makes the status 1.
    EXPECT_EQ(result.status, 1);
    struct Expected {
        const char* name;
        unbundle::CompareState state;
        std::optional<std::uint64_t> added;
        std::optional<std::uint64_t> removed;
        std::uint64_t bytes;
    };
    const Expected expected[] = {
        {"same.txt", unbundle::CompareState::unchanged, 0, 0, 2},
        {"edit.txt", unbundle::CompareState::changed, 2, 1, 17},
        {"new.txt", unbundle::CompareState::added, 1, 0, 2},
        {"link.txt", unbundle::CompareState::added, 1, 0, 2},  // the link replaced, never followed
        {"../escape", unbundle::CompareState::refused, std::nullopt, std::nullopt, 0},
    };
    ASSERT_EQ(result.members.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(result.members[i].name, expected[i].name);
        EXPECT_EQ(result.members[i].state, expected[i].state);
        EXPECT_EQ(result.members[i].added, expected[i].added);
        EXPECT_EQ(result.members[i].removed, expected[i].removed);
        EXPECT_EQ(result.members[i].bytes, expected[i].bytes);
    }
    EXPECT_NE(result.members[4].reason, "");
    ASSERT_EQ(result.messages.size(), 1u);  // the refusal, said as the command says it
    EXPECT_EQ(result.messages[0].what, "../escape");

    // keep_old: a file that differs is kept, with the reason; nothing to change is status 0.
    unbundle::RunOptions options;
    options.keep_old = true;
    unbundle::CompareResult kept;
    // mine.txt differs from the bundle, so under keep_old it is kept, with a reason, and the
    // status is 1.
    ASSERT_FALSE(unbundle::compare(unbundle::from_memory("###mine.txt\nnew\n###EOF\n"), box.dir(), options, kept));
    EXPECT_EQ(kept.status, 1);
    ASSERT_EQ(kept.members.size(), 1u);
    EXPECT_EQ(kept.members[0].state, unbundle::CompareState::kept);
    EXPECT_NE(kept.members[0].reason, "");
    unbundle::CompareResult same;
    ASSERT_FALSE(unbundle::compare(unbundle::from_memory("###same.txt\nS\n###EOF\n"), box.dir(), {}, same));
    EXPECT_EQ(same.status, 0);
    // A pattern that selects nothing is the run's, not a member's.
    options.patterns = {"nothing"};
    unbundle::CompareResult unused;
    ASSERT_FALSE(unbundle::compare(unbundle::from_memory(bundle), box.dir(), options, unused));
    EXPECT_EQ(unused.status, 3);
    EXPECT_TRUE(unused.members.empty());
    EXPECT_EQ(unused.unused_patterns, std::vector<std::string>{"nothing"});
    // A missing directory is an Error with code ENOENT, and the folder stays as it was.
    EXPECT_EQ(unbundle::compare(unbundle::from_memory(bundle), box.path("missing"), {}, unused).code, ENOENT);
    EXPECT_EQ(box.files(), before);
}

TEST(LibraryListing, CountsWhatUnpackingWouldWriteAndWritesNothing)
{
    Sandbox box;
    unbundle::RunOptions options;
    options.strip_components = 1;
    options.line_end = unbundle::LineEnd::crlf;
    unbundle::RunResult result;
    // strip_components 1 turns "top/a" into "a"; its two lines at 5 bytes each with CR LF make 10,
    // and the empty top/b has 0.
    ASSERT_FALSE(unbundle::list(unbundle::from_memory("###top/a\none\ntwo\n###top/b\n###EOF\n"), options, result));
    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(result.members.size(), 2u);
    EXPECT_EQ(result.members[0].name, "a");
    EXPECT_EQ(result.members[0].lines, 2u);
    EXPECT_EQ(result.members[0].bytes, 10u);  // CR LF line ends
    EXPECT_EQ(result.members[1].bytes, 0u);
    // list takes no directory, and the sandbox stays empty.
    EXPECT_TRUE(box.files().empty());
}

// Collects what the C interface tells through the callback, as fate and name pairs.
struct Told {
    std::vector<std::pair<int, std::string>> events;
};

// The callback's context is the Told passed to the call; the fate is stored as an int, and the
// last argument is ignored.
void tell(void* context, enum unbundle_fate fate, const char* name, const char*)
{
    static_cast<Told*>(context)->events.emplace_back(fate, name);
}

TEST(LibraryC, ParsesAndIteratesMembers)
{
    unbundle_members* members = nullptr;
    // A return of 0 means success; the member list comes back through the out pointer.
    ASSERT_EQ(unbundle_parse(TRICKY.data(), TRICKY.size(), &members), 0);
    ASSERT_EQ(unbundle_members_count(members), TRICKY_MEMBERS.size());
    for (std::size_t i = 0; i < TRICKY_MEMBERS.size(); ++i) {
        std::size_t size = 0;
        // The name needs no size, so nullptr is passed for it; contents come with a size so that
        // any bytes count.
        EXPECT_EQ(unbundle_member_name(members, i, nullptr), TRICKY_MEMBERS[i].name);
        const char* contents = unbundle_member_contents(members, i, &size);
        EXPECT_EQ(std::string(contents, size), TRICKY_MEMBERS[i].contents);
    }
    // On success the error text is an empty string, not null.
    EXPECT_STREQ(unbundle_members_error(members), "");
    unbundle_members_free(members);

    const std::string broken = "###a\nx\n";
    // Without an end line the call returns non-zero, yet the one member read and an error text are
    // still given, and the list must still be freed.
    ASSERT_NE(unbundle_parse(broken.data(), broken.size(), &members), 0);
    EXPECT_EQ(unbundle_members_count(members), 1u);
    EXPECT_STRNE(unbundle_members_error(members), "");
    unbundle_members_free(members);
    EXPECT_STREQ(unbundle_version(), UNBUNDLE_VERSION_STRING);
}

TEST(LibraryC, UnpacksFromAFileOrADescriptor)
{
    Sandbox box;
    write_file(box.root() + "/p.bundle", PROJECT);
    Told told;
    // Status 1 for the refused member; its message is told before its refusal, after the two
    // members that were written.
    EXPECT_EQ(unbundle_unpack_file((box.root() + "/p.bundle").c_str(), box.dir().c_str(), 0, tell, &told), 1);
    EXPECT_EQ(told.events, (std::vector<std::pair<int, std::string>>{{UNBUNDLE_WRITTEN, "a.txt"},
                                                                     {UNBUNDLE_WRITTEN, "dir/b.txt"},
                                                                     {UNBUNDLE_MESSAGE, "../escape"},
                                                                     {UNBUNDLE_REFUSED, "../escape"}}));
    write_file(box.path("a.txt"), "mine\n");
    const int fd = ::open((box.root() + "/p.bundle").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    told.events.clear();
    // With UNBUNDLE_SKIP_OLD_FILES the a.txt changed above is kept, and is the first thing told.
    EXPECT_EQ(unbundle_unpack_handle(fd, box.dir().c_str(), UNBUNDLE_SKIP_OLD_FILES, tell, &told), 1);
    ::close(fd);
    EXPECT_EQ(told.events.front(), (std::pair<int, std::string>{UNBUNDLE_KEPT, "a.txt"}));
    EXPECT_EQ(read_file(box.path("a.txt")), "mine\n");

    told.events.clear();
    // A missing destination returns 2 and tells only one message.
    EXPECT_EQ(unbundle_unpack_file((box.root() + "/p.bundle").c_str(), box.path("missing").c_str(), 0, tell, &told), 2);
    ASSERT_EQ(told.events.size(), 1u);
    EXPECT_EQ(told.events[0].first, UNBUNDLE_MESSAGE);
    // A null callback and context are accepted, and the status is the same.
    EXPECT_EQ(unbundle_unpack_file((box.root() + "/p.bundle").c_str(), box.dir().c_str(), 0, nullptr, nullptr), 1);
}

}  // namespace
