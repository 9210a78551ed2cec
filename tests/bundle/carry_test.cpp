// What bundle lets through, held against the reader unbundle uses: whatever is accepted must come
// back from the reader unchanged, and whatever is refused must not.
#include "bundle/bundle.h"
#include "bundle/names.h"
#include "bundle/carry.h"
#include "support/memory_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Whether unbundle, reading the bundle that bundle writes for `name` and `content`, accepts the
// name (under the name rules of `rules`) as it was and gives back the content unchanged.
bool reader_gives_back(const std::string& name, const std::string& content, NameRules rules = NameRules::posix,
                       LineEnd line_end = LineEnd::lf)
{
    MemorySource source{"###" + name + "\n" + content + "###EOF\n"};
    static unsigned char block[4096];
    static LineBuffer line;
    BundleReader reader = make_bundle_reader(memory_source(source), block);
    if (!read_bundle_line(reader, line) || line.cut || classify_line(line_text(line)) != LineKind::header ||
        member_name(line_text(line)) != name || header_refusal(line, rules) != nullptr)
        return false;
    std::string body;
    return copy_body(reader, line, string_sink(body), line_end) && line_text(line) == END_MARKER && body == content;
}

ContentScan scan_in_pieces(const std::string& content, std::size_t piece,
                           CarriageReturns carriage_returns = CarriageReturns::refused)
{
    ContentScan scan = start_content_scan(carriage_returns);
    auto bytes = reinterpret_cast<const unsigned char*>(content.data());
    for (std::size_t at = 0; at < content.size(); at += piece) {
        if (!scan_content(scan, {bytes + at, std::min(piece, content.size() - at)}))
            break;
    }
    finish_content_scan(scan);
    return scan;
}

// Small pieces put every boundary between the bytes a rule looks at; the largest is whole.
const std::size_t PIECES[] = {1, 2, 3, 4, 5, 7, 64, 1 << 20};

struct ScanCase {
    const char* what;
    std::string content;
    ContentProblem problem;
    std::uint64_t line;
};

// Each case scanned in pieces of every size: the problem and its line, and for a file without a
// problem, every byte taken.
void expect_scans(const std::vector<ScanCase>& cases, CarriageReturns carriage_returns)
{
    for (const auto& c : cases) {
        for (std::size_t piece : PIECES) {
            ContentScan scan = scan_in_pieces(c.content, piece, carriage_returns);
            EXPECT_EQ(scan.problem, c.problem) << c.what << ", pieces of " << piece;
            EXPECT_EQ(problem_line(scan), c.line) << c.what << ", pieces of " << piece;
            if (c.problem == ContentProblem::none) {
                EXPECT_EQ(scan.bytes, c.content.size()) << c.what << ", pieces of " << piece;
            }
        }
    }
}


TEST(HeaderNameRefusal, AcceptedExactlyWhenTheReaderGivesTheNameBack)
{
    const struct {
        std::string name;
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {"a", nullptr},
        {"dir/sub dir/File.TXT", nullptr},
        {"./a//b", nullptr},
        {"C:\\x", nullptr},
        {"eof", nullptr},
        {"xEOF", nullptr},
        {"EO", nullptr},
        {"..a/b..", nullptr},
        {"\xff\x1b[1m\t", nullptr},
        {std::string(8188, 'n'), nullptr},
        {"", "refused: the member name is empty"},
        {"/etc/passwd", "refused: an absolute name would be written outside the folder it is unpacked into"},
        {"a/../../b", "refused: a \"..\" component would lead outside the folder it is unpacked into"},
        {"EOF", "refused: a header line for a name that begins with \"EOF\" would be read as the end line"},
        {"EOF.txt", "refused: a header line for a name that begins with \"EOF\" would be read as the end line"},
        {"a\nb", "refused: a line feed in the name would end the header line"},
        {"a\r", "refused: a carriage return in the name would be dropped"},
        {"a\x1a" "b", "refused: a Ctrl-Z byte in the name would end the bundle"},
        {"a\0b"s, "refused: a zero byte in the name would cut it short"},
        {std::string(8189, 'n'), "refused: the name is longer than a header line can hold (8188 bytes)"},
    };
    for (const auto& c : cases) {
        std::string shown = testing::PrintToString(c.name.substr(0, 40));
        const char* refusal = header_name_refusal(c.name, NameRules::posix);
        EXPECT_STREQ(refusal, c.refusal) << shown;
        EXPECT_EQ(refusal == nullptr, reader_gives_back(c.name, "x\n")) << shown;
    }
}

// Under the Windows rules the name rules come first too, so a name gets Windows' reason, and a
// name bundle accepts is one that unbundle on Windows accepts.
TEST(HeaderNameRefusal, WindowsRulesAcceptExactlyWhatUnbundleOnWindowsAccepts)
{
    const struct {
        std::string name;
        const char* refusal;
    } cases[] = {
        {"dir\\sub/File.TXT", nullptr},
        {"C:\\x", describe_name_problem(NameProblem::drive)},
        {"dir/nul.txt", describe_name_problem(NameProblem::device_name)},
        {"a\nb", describe_name_problem(NameProblem::forbidden_character)},
        {"EOF.txt", "refused: a header line for a name that begins with \"EOF\" would be read as the end line"},
        {std::string(8189, 'n'), "refused: the name is longer than a header line can hold (8188 bytes)"},
    };
    for (const auto& c : cases) {
        std::string shown = testing::PrintToString(c.name.substr(0, 40));
        const char* refusal = header_name_refusal(c.name, NameRules::windows);
        EXPECT_STREQ(refusal, c.refusal) << shown;
        EXPECT_EQ(refusal == nullptr, reader_gives_back(c.name, "x\n", NameRules::windows)) << shown;
    }
}

TEST(HeaderNameRefusal, DefaultsToTheRulesOfTheSystemBuiltFor)
{
#ifdef _WIN32
    const bool windows = true;
#else
    const bool windows = false;
#endif
    const char* on_windows = header_name_refusal("C:x", NameRules::windows);
    ASSERT_NE(on_windows, nullptr);
    EXPECT_EQ(header_name_refusal("C:x", NameRules::posix), nullptr);
    EXPECT_STREQ(header_name_refusal("C:x"), windows ? on_windows : nullptr);
}

TEST(ContentScan, ProblemAndLineInPiecesOfEverySize)
{
    using P = ContentProblem;
    expect_scans({
        {"empty file", "", P::none, 1},
        {"one empty line", "\n", P::none, 2},
        {"fewer or later hashes", "#\n##\n##x\n#x\n ###\nx###\n# ##\n", P::none, 8},
        {"other bytes pass", "\t\x1b\x7f\xff\n", P::none, 2},
        {"marker first", "###\n", P::marker_line, 1},
        {"marker later", "a\n\n###name\n", P::marker_line, 3},
        {"four hashes", "a\n####\n", P::marker_line, 2},
        {"marker after a line of two hashes", "##\n###\n", P::marker_line, 2},
        {"marker without a line feed", "a\n###", P::marker_line, 2},
        {"zero byte", "ab\n\0\n"s, P::zero_byte, 2},
        {"carriage return", "a\r\n", P::carriage_return, 1},
        {"Ctrl-Z", "a\nb\n\x1a", P::ctrl_z, 3},
        {"no final line feed", "a\nb", P::no_final_newline, 2},
        {"no final line feed after hashes", "x\n##", P::no_final_newline, 2},
        {"the first problem wins over a later marker", "a\r\n###\n", P::carriage_return, 1},
        {"the first problem wins over later bytes", "a\n###\n\r\0\n"s, P::marker_line, 2},
        {"a byte inside would-be marker hashes", "x\n#\0##\n"s, P::zero_byte, 2},
    }, CarriageReturns::refused);
}

// A short file of bytes mostly from `common`, now and then from `rare`.
std::string random_file(std::mt19937& random, const std::string& common, const std::string& rare)
{
    std::string content;
    std::size_t length = random() % 24;
    for (std::size_t i = 0; i < length; ++i)
        content += random() % 50 == 0 ? rare[random() % rare.size()] : common[random() % common.size()];
    return content;
}

// Short random files over the bytes that matter: accepted exactly when the reader gives them back.
TEST(ContentScan, AcceptsExactlyWhatTheReaderGivesBack)
{
    std::mt19937 random(20261212);
    const std::string common = "#\n#a\n#\n";
    const std::string rare = "\r\0\x1a"s;
    std::size_t accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string content = random_file(random, common, rare);
        bool gives_back = reader_gives_back("m", content);
        accepted += gives_back;
        for (std::size_t piece : {1ul, 2ul, 3ul, 1ul << 20}) {
            ContentScan scan = scan_in_pieces(content, piece);
            ASSERT_EQ(scan.problem == ContentProblem::none, gives_back)
                << testing::PrintToString(content) << ", pieces of " << piece;
        }
    }
    EXPECT_GT(accepted, 1000u) << "the random files should exercise acceptance too";
}

// With --crlf, a CR just before an LF belongs to the line end; any other CR is still refused.
TEST(ContentScan, CrLfLineEndsInPiecesOfEverySize)
{
    using P = ContentProblem;
    expect_scans({
        {"CR LF lines", "a\r\nb\r\n", P::none, 3},
        {"CR LF and LF lines", "a\r\n\nb\n\r\n", P::none, 5},
        {"a CR inside a line", "a\r\nb\rc\n", P::lone_carriage_return, 2},
        {"two CRs before the LF", "a\r\r\n", P::lone_carriage_return, 1},
        {"a CR at the very end", "a\n\r", P::lone_carriage_return, 2},
        {"no final line feed after CR LF lines", "a\r\nb", P::no_final_newline, 2},
        {"a marker line ended by CR LF", "a\r\n###\r\n", P::marker_line, 2},
        {"a zero byte before the CR LF", "a\r\nb\0\r\n"s, P::zero_byte, 2},
        {"Ctrl-Z", "a\r\n\x1a", P::ctrl_z, 2},
    }, CarriageReturns::line_ends);
}

// Short random files: with --crlf, accepted exactly when unbundle writing CR LF gives back each
// line as it was, CR LF or LF, with CR LF.
TEST(ContentScan, CrLfAcceptsExactlyWhatTheReaderGivesBackWithCrLf)
{
    std::mt19937 random(20261213);
    const std::string common = "#\n#a\n\r\n";
    const std::string rare = "\r\0\x1a"s;
    std::size_t accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string content = random_file(random, common, rare);
        std::string with_crlf;
        for (std::size_t i = 0; i < content.size(); ++i)
            with_crlf += content[i] == '\n' && (i == 0 || content[i - 1] != '\r') ? "\r\n"s : content.substr(i, 1);
        // The bundle holds `content`; a bundle of `with_crlf` reads the same, as the reader drops
        // every CR before it looks at a line.
        bool gives_back = reader_gives_back("m", with_crlf, NameRules::posix, LineEnd::crlf);
        accepted += gives_back;
        for (std::size_t piece : {1ul, 2ul, 3ul, 1ul << 20}) {
            ContentScan scan = scan_in_pieces(content, piece, CarriageReturns::line_ends);
            ASSERT_EQ(scan.problem == ContentProblem::none, gives_back)
                << testing::PrintToString(content) << ", pieces of " << piece;
        }
    }
    EXPECT_GT(accepted, 1000u) << "the random files should exercise acceptance too";
}

}  // namespace
