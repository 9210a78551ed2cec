// The fuzz target's oracle without clang: the model checked against bundles worked out by hand,
// then the real driver held to the model over the seed corpus, read in many piece schedules.
#include "check.h"
#include "memory_host.h"
#include "model.h"

#include "bundle/bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <fstream>
#include <sstream>

// Beside ModelResult, so that GoogleTest finds it.
static std::ostream& operator<<(std::ostream& os, const ModelResult& r)
{
    // Names and bodies go through PrintToString so zero bytes, CRs and Ctrl-Z show escaped in a
    // failure message; the two enums print as their numbers.
    for (const ModelMember& m : r.members)
        os << "[" << testing::PrintToString(m.name) << " " << testing::PrintToString(m.body) << " refusal "
           << static_cast<int>(m.refusal) << " oddity " << static_cast<int>(m.oddity)
           << (m.no_block ? " no block" : "") << "] ";
    // Only the flags that are set are named, so an empty result prints as "no end line, 0 headers
    // after the end".
    return os << (r.ended_at_end_line ? "ended" : "no end line") << (r.read_to_the_end ? ", read to the end" : "")
              << (r.utf16 ? ", UTF-16" : "") << (r.quoted ? ", quoted" : "") << (r.last_closed ? ", last closed" : "")
              << ", " << r.headers_after_end << " headers after the end";
}

namespace {

using namespace std::string_literals;

// Each case gives an input and the whole ModelResult it must read as; the defaulted operator==
// compares every field, so a flag the case leaves unset is checked as false or zero too.
TEST(FuzzModel, BundlesWorkedOutByHand)
{
    // "###" and LINE_BUFFER_SIZE - 4 name bytes make a header line of LINE_BUFFER_SIZE - 1 bytes;
    // the case below finds that it fits, that one more "x" (its CR dropped) is too_long, and that
    // a zero byte cuts "\0xx" off so the name is the fitting one again.
    const std::string longest_header = "###" + std::string(LINE_BUFFER_SIZE - 4, 'n');
    // Copied into a std::string so the cases can build inputs with + around it.
    const std::string declaration(QUOTING_DECLARATION);
    // Short results are filled in field order (members, ended_at_end_line, read_to_the_end, utf16,
    // last_closed, headers_after_end); the quoting cases use designated initialisers to reach
    // quoted, which comes last.
    const struct {
        const char* what;
        // Inputs that hold zero bytes are written with the s suffix so the std::string keeps them;
        // a plain literal would stop at the first one.
        std::string input;
        ModelResult result;
    } cases[] = {
        {"empty input", "", {{}, false, true}},
        {"preamble, members, end line, trailer",
         "pre\n## x\n###a\n1\n#\n\n###b\n###EOF tail\n###c\n",
         {{{"a", "1\n#\n\n", Refusal::none}, {"b", "", Refusal::none}}, true, false, false, false, 1}},
        {"CRs dropped everywhere, markers too", "#\r##a\r\nx\ry\r\n\r\n###EOF\r\n",
         {{{"a", "xy\n\n", Refusal::none}}, true, false}},
        {"Ctrl-Z ends the bundle", "###a\nx\x1ay\n###EOF\n", {{{"a", "x\n", Refusal::none}}, false, false}},
        {"a zero byte cuts a line, a name too", "###a\0b\nx\0y\n\0###EOF\n###EOF\n"s,
         {{{"a", "x\n\n", Refusal::none}}, true, false}},
        {"last line without LF", "###a\nx", {{{"a", "x\n", Refusal::none}}, false, true}},
        {"refusals in the driver's order",
         "###\n###/a\n###/..\n###a/../b\n###a/\n###.\n###d/.\n###...\n###EOF\n",
         {{{"", "", Refusal::empty},
           {"/a", "", Refusal::absolute},
           {"/..", "", Refusal::absolute},
           {"a/../b", "", Refusal::parent_component},
           {"a/", "", Refusal::directory},
           {".", "", Refusal::directory},
           {"d/.", "", Refusal::directory},
           {"...", "", Refusal::none}},
          true,
          false}},
        {"a UTF-8 byte order mark first is dropped, anywhere else kept",
         "\xEF\xBB\xBF###a\n\xEF\xBB\xBFx\n###\xEF\xBB\xBF\n###EOF\n",
         {{{"a", "\xEF\xBB\xBFx\n", Refusal::none}, {"\xEF\xBB\xBF", "", Refusal::none}}, true, false}},
        {"a mark broken by a CR or a Ctrl-Z is no mark", "\xEF\r\xBB\xBF###a\n###b\n###EOF\n",
         {{{"b", "", Refusal::none}}, true, false}},
        {"a UTF-16 mark first is noted", "\xFF\xFE#\0#\0#\0a\0\n\0"s, {{}, false, false, true}},
        {"a UTF-16 mark first: no bundle, whatever follows", "\xFF\xFE\n###a\nx\n###EOF\n", {{}, false, false, true}},
        {"a UTF-16 mark cut by a Ctrl-Z is not", "\xFE\x1a\xFF", {{}, false, false, false}},
        {"odd names, the first oddity in the driver's order",
         "###C:\\x\n###a\\ b\n### a \n###a \n###a/ b\n###a\t/b\n###a b/c\n###EOF\n",
         {{{"C:\\x", "", Refusal::none, NameOddity::drive_letter},
           {"a\\ b", "", Refusal::none, NameOddity::backslash},
           {" a ", "", Refusal::none, NameOddity::leading_blank},
           {"a ", "", Refusal::none, NameOddity::trailing_blank},
           {"a/ b", "", Refusal::none, NameOddity::inner_blank},
           {"a\t/b", "", Refusal::none, NameOddity::inner_blank},
           {"a b/c", "", Refusal::none, NameOddity::none}},
          true,
          false}},
        {"a header line of the longest length fits, one more byte does not",
         longest_header + "\n" + longest_header + "x\r\n" + longest_header + "\0xx\n###EOF"s,
         {{{longest_header.substr(3), "", Refusal::none},
           {longest_header.substr(3) + "x", "", Refusal::too_long},
           {longest_header.substr(3), "", Refusal::none}},
          true,
          false}},
        {"declared quoting: one \">\" off each quoted body line",
         "pre\n" + declaration + "\r\n###a\n>###\n>>###x\n> ###\n>#\n>\n###b\n>###EOF\n###EOF\n",
         {.members = {{"a", "###\n>###x\n> ###\n>#\n>\n", Refusal::none}, {"b", "###EOF\n", Refusal::none}},
          .ended_at_end_line = true,
          .quoted = true}},
        {"the declaration in a body, or changed, declares nothing",
         declaration + ".\n###a\n" + declaration + "\n>###\n###EOF\n",
         {{{"a", declaration + "\n>###\n", Refusal::none}}, true, false}},
    };
    // On a failure the case's description follows, and both results print through the operator<<
    // above.
    for (const auto& c : cases)
        EXPECT_EQ(model_bundle(c.input), c.result) << c.what;
}

// A reader that knows nothing of quoting reads a declared bundle as it stands.
TEST(FuzzModel, AReaderWithoutQuotingTakesNothingOff)
{
    const std::string input = std::string(QUOTING_DECLARATION) + "\n###a\n>###\n>>###x\n###EOF\n";
    // Only knows_quoting is changed; markdown keeps its default of false.
    ModelResult plain = model_bundle(input, {.knows_quoting = false});
    ASSERT_EQ(plain.members.size(), 1u);
    // Both quoted lines come back with every ">" they had, while the default reading below takes
    // one off each.
    EXPECT_EQ(plain.members[0].body, ">###\n>>###x\n");
    EXPECT_EQ(model_bundle(input).members[0].body, "###\n>###x\n");
}

// Files quoted as bundle quotes them, read back by the driver and by both models: the corpus taken
// as files, then short random files over the bytes quoting looks at.
TEST(FuzzModel, QuotedFilesComeBackAndGainAQuoteOnlyWithoutQuoting)
{
    // The inputs are every corpus file read whole, then the random files added below.
    std::vector<std::string> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(FUZZ_CORPUS_DIR)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        inputs.push_back(s.str());
    }
    // A fixed seed makes the random files the same on each run, so a failure repeats.
    std::mt19937 random(20261215);
    // '#' and '>' appear twice among these seven bytes, so a draw picks each of them twice as
    // often as LF, space or x.
    const std::string bytes = "#>\n#> x";
    for (int round = 0; round < 3000; ++round) {
        std::string file;
        // From 0 to 29 bytes; a zero draw leaves the file empty, which is checked too.
        for (std::size_t i = random() % 30; i > 0; --i)
            file += bytes[random() % bytes.size()];
        inputs.push_back(file);
    }
    for (const std::string& input : inputs) {
        // Each input is checked under seed 0, under its own seed_of and under 5; ASSERT_EQ ends
        // the test at the first difference.
        for (std::uint64_t seed : {std::uint64_t{0}, seed_of(input), std::uint64_t{5}}) {
            std::string difference = check_quoting_round_trip(input, seed);
            // Only the first 80 bytes of the input are printed, to keep a corpus file's failure
            // message short.
            ASSERT_EQ(difference, "") << testing::PrintToString(input.substr(0, 80)) << ", seed " << seed;
        }
    }
}

// The fenced-block rule of --markdown, in the model's own words.
TEST(FuzzModel, MarkdownWorkedOutByHand)
{
    // Every member here has no refusal and no oddity, so a case states only its name, its body and
    // whether its block was missing.
    auto member = [](std::string name, std::string body, bool no_block = false) {
        return ModelMember{name, body, Refusal::none, NameOddity::none, no_block};
    };
    // In the first case, the block of b opens with a fence indented by two spaces, so up to two
    // are taken off each body line: "  b" gives "b", "    c" gives "  c" and " d" gives "d"; the
    // five-tilde line with trailing blanks closes it.
    const struct {
        const char* what;
        std::string input;
        ModelResult result;
    } cases[] = {
        {"each member's own block, prose around it, ### lines inside, indentation taken off",
         "Intro\n###a.c\nprose\n```c\nint x;\n### not a header\n```\nmore\n###b\n  ~~~~ sh\n  b\n    c\n d\n"
         "  ~~~~~ \t\n###EOF\n###after\n###EOF\n###after\n",
         {{member("a.c", "int x;\n### not a header\n"), member("b", "b\n  c\nd\n")}, true, false, false, true, 2}},
        {"a bundle wrapped whole: marker lines end bodies, a shorter fence is a body line",
         "````md\n###a\nx\n```sh\n```\n###b\ny\n````\nprose\n",
         {{member("a", "x\n```sh\n```\n"), member("b", "y\n")}, false, true, false, true}},
        {"no block before the next marker line; a block the bundle's end cuts",
         "###a\ntext\n###b\n~~~\nz\n###EOF\n",
         {{member("a", "", true), member("b", "z\n###EOF\n")}, false, true, false, false}},
        {"a backtick fence whose info string holds a backtick is none; other runs do not close",
         "###a\n``` `x`\n~~~\n``\n```\n~~~~ x\n~~~\n",
         {{member("a", "``\n```\n~~~~ x\n")}, false, true, false, true}},
    };
    // The same ModelResult fields are compared as in the plain cases, with only markdown set.
    for (const auto& c : cases)
        EXPECT_EQ(model_bundle(c.input, {.markdown = true}), c.result) << c.what;
}

// What --strip-components leaves of a name, in the model's own words.
TEST(FuzzModel, StrippedNamesWorkedOutByHand)
{
    // "./a//b/./c" less 1: "." and "" are not real components, so a is the one stripped, and the
    // rest is kept as written from b on, giving "b/./c"; "a/b/" less 2 leaves no real component,
    // hence nullopt.
    const struct {
        std::string name;
        std::size_t count;
        std::optional<std::string> rest;
    } cases[] = {
        {"/abs", 0, "/abs"},
        {"a/b/c", 1, "b/c"},
        {"./a//b/./c", 1, "b/./c"},
        {"a/b/c", 2, "c"},
        {"a/b", 2, std::nullopt},
        {"a/b/", 2, std::nullopt},
        {"a/.", 1, std::nullopt},
        {"../x", 1, "x"},
        {"a/../x", 1, "../x"},
    };
    // On a failure the name and count are printed beside the two optionals.
    for (const auto& c : cases)
        EXPECT_EQ(strip_name(c.name, c.count), c.rest) << c.name << " less " << c.count;
}

// The driver gives every member the line end it was asked for.
TEST(FuzzModel, DriverWritesTheLineEndAskedFor)
{
    // Member a has CR LF line ends and an empty line; member b ends in a Ctrl-Z with no LF before
    // it, so its last line must gain the asked line end.
    const std::string input = "###a\r\nx\r\n\r\ny\n###b\nlast\x1a";
    // Counts the seeds that pass the filter, so the test cannot pass with every seed skipped.
    int seeds_run = 0;
    for (std::uint64_t seed = 0; seed < 64; ++seed) {
        // Seeds that take every member whole, and whose members all open and close: only the line
        // ends decide the bytes.
        if (injected_failure(seed, 0) != Injected::none || injected_failure(seed, 1) != Injected::none ||
            selects_by_pattern(seed) || excludes_by_pattern(seed) || strip_components(seed) != 0 ||
            reads_markdown(seed))
            continue;
        ++seeds_run;
        for (LineEnd line_end : {LineEnd::lf, LineEnd::crlf}) {
            std::vector<std::string> bodies;
            // Only member events are kept, in the order the in-memory host saw them.
            for (const HostEvent& event : run_in_memory(input, seed, line_end).events) {
                if (event.kind == HostEvent::member)
                    bodies.push_back(event.bytes);
            }
            // Under LF the CRs are gone; "last" has a line end although the input gave it none.
            std::vector<std::string> want = {"x\n\ny\n", "last\n"};
            if (line_end == LineEnd::crlf)
                want = {"x\r\n\r\ny\r\n", "last\r\n"};
            EXPECT_EQ(bodies, want) << "seed " << seed;
        }
    }
    EXPECT_GT(seeds_run, 0);
}

// Sorted because directory_iterator gives no set order; this way the files are always checked, and
// fail, in the same order.
std::vector<std::filesystem::path> corpus_files()
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(FUZZ_CORPUS_DIR))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Read in binary mode and whole, so CRs, zero bytes and Ctrl-Z reach the driver unchanged.
std::string contents(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// CR LF bundles: the reader drops the CRs inside lines in its block, moving the bytes after them
// down; marker lines, hash-led lines, CRs that begin a line and zero bytes among them still read
// as the model says, however the reads cut them.
TEST(FuzzModel, DriverAgreesWithTheModelOnCrLfBundles)
{
    // CR and CR LF appear several times so that drawing picks them often; "\0"s is one zero byte,
    // where a plain "\0" would give an empty string.
    const std::string tokens[] = {"a",  std::string(70, 'x'), "#", "##", "###n", "\r", "\r",
                                  "\r\n", "\r\n", "\r\n", "\n", "\0"s, "###EOF\r\n"};
    // A fixed seed, so each of the 3000 inputs is the same on every run.
    std::mt19937 random(20261213);
    for (int round = 0; round < 3000; ++round) {
        // Each input opens with a header line, so the tokens after it fall inside a member; up to
        // 59 of them follow.
        std::string input = "###m\r\n";
        for (std::size_t n = random() % 60; n > 0; --n)
            input += tokens[random() % std::size(tokens)];
        // Seeds 0 to 3 for each input, each giving check_against_model its own read schedule.
        for (std::uint64_t seed = 0; seed < 4; ++seed) {
            // An empty string means the driver and the model agreed; anything else describes where
            // they differ.
            const std::string difference = check_against_model(input, seed);
            ASSERT_EQ(difference, "") << testing::PrintToString(input) << ", seed " << seed;
        }
    }
}

TEST(FuzzModel, DriverAgreesWithTheModelOverTheSeedCorpus)
{
    std::vector<std::filesystem::path> files = corpus_files();
    // An empty corpus fails here instead of passing with nothing checked.
    ASSERT_FALSE(files.empty()) << "no seed corpus in " << FUZZ_CORPUS_DIR;
    for (const auto& path : files) {
        std::string input = contents(path);
        // The input's own seed, as the fuzz target uses, then many more schedules and failures.
        EXPECT_EQ(check_against_model(input, seed_of(input)), "") << path.filename();
        // ADD_FAILURE does not stop the test, so after the first differing seed of a file the loop
        // breaks and the next file is still checked, with one report per file.
        for (std::uint64_t seed = 0; seed < 200; ++seed) {
            std::string difference = check_against_model(input, seed);
            if (!difference.empty()) {
                ADD_FAILURE() << path.filename() << ", seed " << seed << ": " << difference;
                break;
            }
        }
    }
}

}  // namespace
