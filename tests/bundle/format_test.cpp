// The reader and the classifier, fed from memory in pieces of every small size, so that each
// byte rule is also met where a read ends between the bytes it looks at.
#include "bundle/bundle.h"
#include "bundle/fences.h"
#include "bundle/bytes.h"
#include "support/memory_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Small pieces find boundary faults; 4096 and up is the usual path, whole lines in one block.
const std::size_t PIECES[] = {1, 2, 3, 4, 5, 7, 64, 4096, 1 << 20};

// Holds a MemorySource, the block the reader reads into, and the BundleReader built from both. The
// reader is made in the constructor body, after source and block are initialised, so
// make_bundle_reader is handed members that already hold their data.
struct Reader {
    MemorySource source;
    std::vector<unsigned char> block;
    BundleReader reader;

    // piece goes to the MemorySource along with the data, so it sets how the input is split into
    // reads. block_size is the size of the reader's block, and some tests shrink it to 1024 or 16
    // so that lines cross blocks.
    Reader(std::string data, std::size_t piece, std::size_t block_size = 4096)
        : source{std::move(data), piece}, block(block_size)
    {
        reader = make_bundle_reader(memory_source(source), block);
    }
};

// Reads lines until read_bundle_line returns false and keeps a copy of each line's text. The
// LineBuffer is static, so every call reuses one buffer, and only the strings copied into lines
// outlive the next read.
std::vector<std::string> read_all_lines(const std::string& data, std::size_t piece)
{
    Reader r(data, piece);
    std::vector<std::string> lines;
    static LineBuffer line;
    while (read_bundle_line(r.reader, line))
        lines.emplace_back(line_text(line));
    return lines;
}

// One table row: what it shows, the raw input bytes, and the line texts expected in order, with
// the LFs and dropped CRs already gone.
struct LinesCase {
    const char* what;
    std::string input;
    std::vector<std::string> lines;
};

// Each row runs at every piece size, so a rule that looks at more than one byte, such as CR then
// LF or the three bytes of a byte order mark, is also met where a read ends between them. For
// example, a CR b CR CR LF gives the single line "ab": every CR vanishes, and only the LF ends the
// line.
TEST(ReadBundleLine, ByteRules)
{
    const LinesCase cases[] = {
        {"empty bundle", "", {}},
        {"LF ends a line", "a\nbc\n", {"a", "bc"}},
        {"last line needs no LF", "a\nbc", {"a", "bc"}},
        {"an LF alone is an empty line", "\n\nx\n", {"", "", "x"}},
        {"CR LF is the same as LF", "a\r\nbc\r\n", {"a", "bc"}},
        {"a CR inside a line disappears", "a\rb\r\r\n", {"ab"}},
        {"CRs alone before the end make no line", "a\n\r\r", {"a"}},
        {"a CR-only line before LF is empty", "\r\n", {""}},
        {"Ctrl-Z ends the bundle, line before it complete", "a\nbc\x1a" "d\nlost\n", {"a", "bc"}},
        {"Ctrl-Z at a line start", "a\n\x1a" "b\n", {"a"}},
        {"Ctrl-Z first", "\x1a" "a\n", {}},
        {"a zero byte cuts the text", "ab\0cd\nef\n"s, {"ab", "ef"}},
        {"a zero byte first gives empty text", "\0###x\n"s, {""}},
        {"a zero byte, then Ctrl-Z", "ab\0c\x1a" "d\n"s, {"ab"}},
        {"a zero byte on the last line", "ab\0cd"s, {"ab"}},
        // A UTF-8 byte order mark is dropped as the input's first bytes, and only there.
        {"a byte order mark first is no part of the first line", "\xEF\xBB\xBF###a\nx\n", {"###a", "x"}},
        {"a byte order mark alone makes no line", "\xEF\xBB\xBF", {}},
        {"a byte order mark, then an LF", "\xEF\xBB\xBF\n", {""}},
        {"a second byte order mark is text", "\xEF\xBB\xBF\xEF\xBB\xBFx", {"\xEF\xBB\xBFx"}},
        {"a byte order mark on a later line is text", "\n\xEF\xBB\xBFx\n", {"", "\xEF\xBB\xBFx"}},
        {"a byte order mark after a CR is text", "\r\xEF\xBB\xBFx", {"\xEF\xBB\xBFx"}},
        {"a CR inside the mark breaks it", "\xEF\r\xBB\xBFx", {"\xEF\xBB\xBFx"}},
        {"the start of a mark is text", "\xEF\xBBx\n", {"\xEF\xBBx"}},
        {"the start of a mark, then the end", "\xEF\xBB", {"\xEF\xBB"}},
        {"the start of a mark, then Ctrl-Z", "\xEF\xBB\x1a\xBF", {"\xEF\xBB"}},
        {"a byte order mark, then Ctrl-Z", "\xEF\xBB\xBF\x1a" "x", {}},
        {"a UTF-16 mark first: no line, whatever follows", "\xFF\xFE###a\nx\n###EOF\n", {}},
        {"the other UTF-16 mark first", "\xFE\xFF\n###a\n", {}},
        {"a UTF-16 mark after the first byte is bytes", "x\xFF\xFE\n\xFE\xFF", {"x\xFF\xFE", "\xFE\xFF"}},
        {"a UTF-16 mark after a UTF-8 one is bytes", "\xEF\xBB\xBF\xFF\xFE\n", {"\xFF\xFE"}},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : PIECES)
            EXPECT_EQ(read_all_lines(c.input, piece), c.lines) << c.what << ", pieces of " << piece;
    }
}

// Once the input has ended, read_bundle_line keeps returning false and leaves the last line in the
// buffer, both as line_text and as the NUL-terminated text. With pieces of 3, "first LF last"
// arrives as fir, st LF, las and t, so the final line has no LF and ends only where the source
// ends.
TEST(ReadBundleLine, FalseForeverAndBufferKept)
{
    Reader r("first\nlast", 3);
    LineBuffer line{};
    ASSERT_TRUE(read_bundle_line(r.reader, line));
    ASSERT_TRUE(read_bundle_line(r.reader, line));
    EXPECT_FALSE(read_bundle_line(r.reader, line));
    EXPECT_FALSE(read_bundle_line(r.reader, line));
    EXPECT_EQ(line_text(line), "last");
    EXPECT_STREQ(line.text, "last");
    // reads_after_end counts the reads asked of the source after its data is spent. One such read
    // is needed to see the end, and the two false calls after it must not add another.
    EXPECT_EQ(r.source.reads_after_end, 1) << "the source is not asked again after its end";
}

// Whether the input begins with a UTF-16 byte order mark is noted for the driver to report,
// wherever the reads end; and however the first bytes came, the source is not asked again after
// its end.
TEST(ReadBundleLine, ByteOrderMarksAtTheStartInPieces)
{
    // Each input is paired with whether it must be taken as UTF-16, and only FF FE or FE FF as the
    // very first two bytes count. FE FE is neither mark, a Ctrl-Z between FF and FE parts them,
    // and a mark that comes after a leading x or after a UTF-8 mark is plain bytes.
    const struct {
        std::string input;
        bool utf16;
    } cases[] = {
        {"\xFF\xFE#\0#\0#\0a\0\n\0"s, true},
        {"\xFE\xFF\0#\0#"s, true},
        {"\xFF\xFE", true},
        {"\xFF", false},
        {"\xFE\xFE", false},
        {"\xFF\x1a\xFE", false},
        {"x\xFF\xFE", false},
        {"\xEF\xBB\xBF\xFF\xFE", false},
        {"\xEF\xBB\xBF", false},
        {"", false},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : PIECES) {
            Reader r(c.input, piece);
            LineBuffer line{};
            // Reads to the end, so utf16 is checked only after every byte has been seen, however
            // the reads split the first two bytes.
            while (read_bundle_line(r.reader, line)) {
            }
            EXPECT_EQ(r.reader.utf16, c.utf16) << testing::PrintToString(c.input) << ", pieces of " << piece;
            // Another call after the end still returns false, and the check below allows at most
            // one read past the end in all, including for the empty input.
            EXPECT_FALSE(read_bundle_line(r.reader, line));
            EXPECT_LE(r.source.reads_after_end, 1) << testing::PrintToString(c.input) << ", pieces of " << piece;
        }
    }
}

// A failing read ends the bundle the way the end of input does, except that read_error keeps the
// errno. With pieces of 4 the source gives a LF p a, then rtia, then l, and then fails. The text
// read before the failure still comes out as the line "partial", and only the next call returns
// false.
TEST(ReadBundleLine, ReadErrorEndsTheBundleAfterTheLineSoFar)
{
    Reader r("a\npartial", 4);
    r.source.fail_errno = EIO;
    LineBuffer line{};
    ASSERT_TRUE(read_bundle_line(r.reader, line));
    ASSERT_TRUE(read_bundle_line(r.reader, line));
    EXPECT_EQ(line_text(line), "partial");
    EXPECT_FALSE(read_bundle_line(r.reader, line));
    EXPECT_EQ(r.reader.read_error, EIO);

    // Also while the first bytes may still be a byte order mark.
    Reader start("\xEF\xBB", 1);
    start.source.fail_errno = EIO;
    ASSERT_TRUE(read_bundle_line(start.reader, line));
    EXPECT_EQ(line_text(line), "\xEF\xBB");
    EXPECT_FALSE(read_bundle_line(start.reader, line));
    EXPECT_EQ(start.reader.read_error, EIO);
    EXPECT_EQ(start.source.reads_after_end, 1);
}

// A line of exactly LINE_BUFFER_SIZE - 1 bytes is read whole with cut clear, while "###" followed
// by LINE_BUFFER_SIZE bytes sets cut. The cut line is skipped up to its LF, CR included, so the
// next call returns "next" and not the rest of the long line. Pieces of 1 and 4096 cover a long
// line split across many reads as well as one taken in large reads.
TEST(ReadBundleLine, LineLongerThanTheBufferIsFlaggedAndSkippedWhole)
{
    std::string longest(LINE_BUFFER_SIZE - 1, 'n');
    std::string too_long(LINE_BUFFER_SIZE, 'n');
    for (std::size_t piece : {1ul, 4096ul}) {
        // "###" plus longest.substr(3) starts the first line with the header marker while keeping
        // it at exactly longest.size() bytes.
        Reader r("###" + longest.substr(3) + "\n###" + too_long + "\r\nnext\n", piece);
        LineBuffer line{};
        ASSERT_TRUE(read_bundle_line(r.reader, line));
        EXPECT_FALSE(line.cut);
        EXPECT_EQ(line.length, longest.size());
        ASSERT_TRUE(read_bundle_line(r.reader, line));
        EXPECT_TRUE(line.cut);
        ASSERT_TRUE(read_bundle_line(r.reader, line));
        EXPECT_EQ(line_text(line), "next");
        EXPECT_FALSE(line.cut);
    }
}

// A line is a header when it starts with "###" and an end line when it starts with "###EOF" in
// capitals, whatever follows, even letters as in "###EOFILE". Fewer than three hashes, or anything
// before them, makes data. "####EOF" is a header because its fourth byte is a hash, not the E.
TEST(ClassifyLine, Kinds)
{
    const struct {
        std::string text;
        LineKind kind;
    } cases[] = {
        {"", LineKind::data},
        {"#", LineKind::data},
        {"##", LineKind::data},
        {"## #x", LineKind::data},
        {" ###x", LineKind::data},
        {"###", LineKind::header},
        {"###name", LineKind::header},
        {"###eof", LineKind::header},
        {"###EO", LineKind::header},
        {"####EOF", LineKind::header},
        {"###EOF", LineKind::end},
        {"###EOF trailing", LineKind::end},
        {"###EOFILE", LineKind::end},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_line(c.text), c.kind) << '"' << c.text << '"';
}

// member_name drops only the three marker bytes: blanks, case and backslashes after them are kept,
// and "###" alone gives an empty name.
TEST(MemberName, TextAfterTheMarkerUnchanged)
{
    EXPECT_EQ(member_name("###"), "");
    EXPECT_EQ(member_name("### a b "), " a b ");
    EXPECT_EQ(member_name("###eof"), "eof");
    EXPECT_EQ(member_name("###C:\\Dir\\File.TXT"), "C:\\Dir\\File.TXT");
}

// Eight bytes a step, so each length and offset, among bytes that differ from an LF in one bit.
TEST(FindLastByte, FindsTheLastAtEveryOffset)
{
    // These six bytes repeat through each buffer and none of them is an LF, so any LF found must
    // be one the loop placed.
    const unsigned char near_lf[] = {0x0B, 0x8A, 0x0E, 0x02, 0xFF, 0x00};
    // Lengths up to 40 cover five eight-byte steps, so each partial step and each offset inside a
    // step is tried.
    for (std::size_t length = 0; length <= 40; ++length) {
        std::vector<unsigned char> bytes(length);
        for (std::size_t i = 0; i < length; ++i)
            bytes[i] = near_lf[i % std::size(near_lf)];
        const unsigned char* from = bytes.data();
        const unsigned char* to = from + length;
        // With no LF anywhere the result is to, the end pointer, and this includes length 0.
        EXPECT_EQ(find_last_byte(from, to, LF), to) << "none in " << length;
        for (std::size_t k = 0; k < length; ++k) {
            std::vector<unsigned char> with = bytes;
            // Setting both k and k / 2 puts a second LF before offset k whenever k is at least 2,
            // so a search that stops at the first LF fails. For length 5 and k 4, the LFs sit at 2
            // and 4 and the answer must be offset 4.
            with[k] = LF;
            with[k / 2] = LF;
            EXPECT_EQ(find_last_byte(with.data(), with.data() + length, LF), with.data() + k)
                << "at " << k << " of " << length;
        }
    }
}

// Listing and extracting judge a header line by the name rules of the system they run on.
TEST(HeaderRefusal, DefaultsToTheRulesOfTheSystemBuiltFor)
{
#ifdef _WIN32
    const bool windows = true;
#else
    const bool windows = false;
#endif
    // "###C:x" names a drive under the Windows rules, so header_refusal gives a reason there and
    // nullptr under POSIX. The call without rules must match whichever system the build targets.
    Reader r("###C:x\n", 4096);
    LineBuffer line{};
    ASSERT_TRUE(read_bundle_line(r.reader, line));
    const char* on_windows = header_refusal(line, NameRules::windows);
    ASSERT_NE(on_windows, nullptr);
    EXPECT_EQ(header_refusal(line, NameRules::posix), nullptr);
    // EXPECT_STREQ counts two null pointers as equal, so on other systems this passes only when
    // the default also gives nullptr.
    EXPECT_STREQ(header_refusal(line), windows ? on_windows : nullptr);
}

// The writing side: the lines bundle writes read back as the header of that very name and the
// end line, with the LF each carries, in pieces of every size.
TEST(WrittenLines, ReadBackAsWritten)
{
    // These names are chosen to trip the reader: an empty one, "eof" and "EO" that look like the
    // end marker, a lone hash, and blanks, a drive and backslashes that must come back unchanged.
    // The trailing "after" has no LF, so getting three lines also shows that the end line carried
    // its own line end.
    for (std::string name : {"a", " dir/C:\\x y ", "", "eof", "EO", "#"}) {
        for (std::size_t piece : PIECES) {
            std::vector<std::string> lines = read_all_lines(header_line(name) + std::string(END_LINE) + "after", piece);
            ASSERT_EQ(lines.size(), 3u) << '"' << name << "\", pieces of " << piece;
            EXPECT_EQ(classify_line(lines[0]), LineKind::header) << '"' << name << '"';
            EXPECT_EQ(member_name(lines[0]), name);
            EXPECT_EQ(classify_line(lines[1]), LineKind::end) << '"' << name << '"';
            // END_LINE reads back as exactly END_MARKER, so nothing but the line end follows the
            // marker in it.
            EXPECT_EQ(lines[1], END_MARKER);
        }
    }
}

// What copy_body gives the sink, and the marker line it stops at (none at the end).
struct Body {
    // The bytes copy_body handed to the sink.
    std::string written;
    // The text of the marker line copy_body stopped at, or empty when it ran to the end of the
    // input.
    std::optional<std::string> marker;
    // The defaulted comparison lets EXPECT_EQ compare whole bodies, and the operator<< below
    // prints them when a check fails.
    bool operator==(const Body&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Body& b)
{
    return os << "written \"" << testing::PrintToString(b.written) << "\", marker "
              << (b.marker ? testing::PrintToString(*b.marker) : "none");
}

// Copies one body from the start of data. copy_body returns true when it stops at a marker line,
// which it leaves in line and which is saved as marker, and false when the input ends first. line
// is static and shared by every call.
Body copy_one_body(const std::string& data, std::size_t piece, LineEnd line_end = LineEnd::lf,
                   std::size_t block_size = 4096)
{
    Reader r(data, piece, block_size);
    static LineBuffer line;
    Body body;
    if (copy_body(r.reader, line, string_sink(body.written), line_end))
        body.marker = std::string(line_text(line));
    return body;
}

// Every copy test runs with both of these line ends.
const LineEnd LINE_ENDS[] = {LineEnd::lf, LineEnd::crlf};

const char* line_end_name(LineEnd line_end)
{
    return line_end == LineEnd::lf ? "LF" : "CR LF";
}

// A body as copied with `line_end`, from the body copied with LF line ends (which holds no CR):
// every LF there ends a line.
Body with_line_end(Body body, LineEnd line_end)
{
    // Turns the expected LF body into the CR LF one by putting a CR before each LF, so that a LF b
    // LF becomes a CR LF b CR LF. The marker is left as it is, since its text holds no line end.
    if (line_end == LineEnd::crlf) {
        std::string crlf;
        for (char c : body.written)
            crlf += c == '\n' ? "\r\n" : std::string(1, c);
        body.written = crlf;
    }
    return body;
}

// Each row runs with both line ends and every piece size, and its expectation is written for LF
// and converted by with_line_end. The marker is judged after CRs are dropped, so # CR # CR #name
// stops the body as "###name". After a zero byte the rest of the line is ignored, so NUL ###n is
// an empty data line and not a marker. After Ctrl-Z nothing more is copied, not even a marker that
// follows it.
TEST(CopyBody, ByteRulesInsideABody)
{
    const struct {
        const char* what;
        std::string input;
        Body body;
    } cases[] = {
        {"empty body, next header", "###next\n", {"", "###next"}},
        {"empty body, end line", "###EOF and more\nx\n", {"", "###EOF and more"}},
        {"lines up to the marker", "a\n\nb c\n###n\nafter\n", {"a\n\nb c\n", "###n"}},
        {"one and two hashes are data", "#\n##\n##x\n#x\n", {"#\n##\n##x\n#x\n", {}}},
        {"CR LF lines lose their CRs", "a\r\nb\r\n###n\r\n", {"a\nb\n", "###n"}},
        {"CRs inside hashes still make a marker", "#\r#\r#name\r\n", {"", "###name"}},
        {"a CR before a data line's hashes", "\r##a\n", {"##a\n", {}}},
        {"last line without LF gets one", "a\nbc", {"a\nbc\n", {}}},
        {"last line of hashes without LF", "x\n##", {"x\n##\n", {}}},
        {"CRs alone at the end make no line", "a\n\r", {"a\n", {}}},
        {"Ctrl-Z completes the line before it", "ab\x1a" "cd\n###n\n", {"ab\n", {}}},
        {"Ctrl-Z at a line start", "ab\n\x1a###n\n", {"ab\n", {}}},
        {"a zero byte cuts a data line", "ab\0cd\r\nef\n"s, {"ab\nef\n", {}}},
        {"a zero byte first is an empty line", "\0###n\n"s, {"\n", {}}},
        {"a zero byte after a hash", "#\0##\n"s, {"#\n", {}}},
        {"a zero byte cuts the name", "###na\0me\nx\n"s, {"", "###na"}},
        {"a zero byte then the end", "ab\0cd"s, {"ab\n", {}}},
        {"a zero byte then Ctrl-Z", "ab\0c\x1a\n"s, {"ab\n", {}}},
        {"other control bytes pass", "\t\x1b[0m\x7f\xff\n", {"\t\x1b[0m\x7f\xff\n", {}}},
        {"a byte order mark first, then a marker", "\xEF\xBB\xBF###n\n", {"", "###n"}},
        {"a byte order mark first, then data", "\xEF\xBB\xBF##x\n\xEF\xBB\xBF\n", {"##x\n\xEF\xBB\xBF\n", {}}},
    };
    for (const auto& c : cases) {
        for (LineEnd line_end : LINE_ENDS) {
            for (std::size_t piece : PIECES)
                EXPECT_EQ(copy_one_body(c.input, piece, line_end), with_line_end(c.body, line_end))
                    << c.what << ", " << line_end_name(line_end) << ", pieces of " << piece;
        }
    }
}

// A data line of about 300000 bytes must pass through a 1024-byte block whole. Every seventh
// number carries a CR (i = 0 adds 0, CR, blank), and each of those CRs must vanish from the middle
// of the line, which expected shows by erasing them.
TEST(CopyBody, LongLinesStreamWholeThroughASmallBlock)
{
    std::string big;
    for (int i = 0; big.size() < 300000; ++i)
        big += std::to_string(i) + (i % 7 == 0 ? "\r" : "") + ' ';
    std::string expected = big;
    std::erase(expected, '\r');
    for (LineEnd line_end : LINE_ENDS) {
        // Pieces of 7 and 1000 split the line across many reads, while 1 << 20 delivers it in one
        // read that still overfills the block.
        for (std::size_t piece : {7ul, 1000ul, 1ul << 20}) {
            Body body = copy_one_body("x\n" + big + "\n###next\n", piece, line_end, 1024);
            EXPECT_EQ(body, with_line_end({"x\n" + expected + "\n", "###next"}, line_end))
                << line_end_name(line_end) << ", pieces of " << piece;
        }
    }
}

// The search for what ends a run of data works a vector at a time: put each kind of stop at every
// offset of a vector, after a prefix that shifts where the vectors begin.
TEST(CopyBody, StopsAreFoundAtEveryOffset)
{
    // A prefix of 0 puts the stops at the very start of the input. A prefix of 1 or 31 adds a line
    // of that many p's and its LF, which moves offset k to a different place inside a vector.
    for (std::size_t prefix : {0ul, 1ul, 31ul}) {
        std::string lead(prefix, 'p');
        if (prefix > 0)
            lead += '\n';
        for (std::size_t k = 0; k < 80; ++k) {
            // Each stop sits at offset k, with vectors' worth of data after it, or less.
            for (std::size_t tail_length : {100ul, 20ul, 3ul}) {
                std::string a(k, 'a');
                std::string tail(tail_length, 'b');
                // Five kinds of stop. A CR inside data is dropped. After a zero byte, even text
                // that looks like a marker is skipped up to the LF. An LF before "###" ends the
                // body. An LF before one hash, or before a CR and two hashes, stays data.
                const struct {
                    std::string input;
                    Body body;
                } cases[] = {
                    {a + "\r" + tail + "\n", {a + tail + "\n", {}}},
                    {a + std::string(1, '\0') + "###not a marker" + tail + "\n" + tail, {a + "\n" + tail + "\n", {}}},
                    {a + "\n###m" + tail + "\n" + tail, {a + "\n", "###m" + tail}},
                    {a + "\n#" + tail + "\n", {a + "\n#" + tail + "\n", {}}},
                    {a + "\n\r##" + tail + "\n", {a + "\n##" + tail + "\n", {}}},
                };
                for (const auto& c : cases) {
                    Body want = c.body;
                    // The lead line is plain data, so it always begins the written text.
                    want.written = lead + want.written;
                    for (LineEnd line_end : LINE_ENDS)
                        EXPECT_EQ(copy_one_body(lead + c.input, 1 << 20, line_end), with_line_end(want, line_end))
                            << "prefix " << prefix << ", offset " << k << ", tail " << tail_length << ", "
                            << line_end_name(line_end);
                }
            }
        }
    }
}

// A bundle written on Windows has CR LF lines: copied with CR LF line ends, each comes out as one
// CR LF, never a doubled CR, however the reads and the blocks cut it.
TEST(CopyBody, CrLfLinesGiveOneCrEach)
{
    // The CR before CR LF and the CR inside # CR # are dropped and not doubled, and "last"
    // followed by a lone CR at the end loses that CR and gains a CR LF.
    EXPECT_EQ(copy_one_body("a\r\nb\r\r\n\r\n#\r#\r\nlast\r", 1, LineEnd::crlf).written,
              "a\r\nb\r\n\r\n##\r\nlast\r\n");

    // The fixed seed keeps the 2000 random inputs the same on every run. CR LF is listed twice so
    // it turns up more often than the other tokens, and "\0"s is a one-byte string where a plain
    // literal would be empty.
    std::mt19937 random(20261213);
    const std::string tokens[] = {"a", "#", "\r\n", "\r\n", "\n", "\r", "\0"s};
    for (int round = 0; round < 2000; ++round) {
        std::string input;
        for (std::size_t n = random() % 30; n > 0; --n)
            input += tokens[random() % std::size(tokens)];
        for (std::size_t piece : {1ul, 3ul, 1ul << 20}) {
            // The LF copy, made through 16-byte blocks, must hold no CR. The CR LF copy must then
            // equal it with a CR put before each LF, for reads of 1 and 3 bytes as well as for one
            // read.
            Body lf = copy_one_body(input, piece, LineEnd::lf, 16);
            ASSERT_EQ(lf.written.find('\r'), std::string::npos) << testing::PrintToString(input);
            ASSERT_EQ(copy_one_body(input, piece, LineEnd::crlf, 16), with_line_end(lf, LineEnd::crlf))
                << testing::PrintToString(input) << ", pieces of " << piece;
        }
    }
}

// After the first header line is read, each copy_body call copies one body and leaves the next
// marker in line, and that marker drives the loop. The loop stops at "###EOF", which classifies as
// end rather than header. Member b's body is empty because "###c" follows it at once.
TEST(CopyBody, SuccessiveBodiesShareOneReader)
{
    Reader r("###a\n1\n2\n###b\n###c\n3\n###EOF\nz\n", 2);
    LineBuffer line{};
    ASSERT_TRUE(read_bundle_line(r.reader, line));
    std::vector<std::pair<std::string, std::string>> members;
    while (classify_line(line_text(line)) == LineKind::header) {
        std::string name(member_name(line_text(line)));
        std::string body;
        ASSERT_TRUE(copy_body(r.reader, line, string_sink(body)));
        members.emplace_back(name, body);
    }
    EXPECT_EQ(line_text(line), "###EOF");
    EXPECT_EQ(members, (std::vector<std::pair<std::string, std::string>>{{"a", "1\n2\n"}, {"b", ""}, {"c", "3\n"}}));
    // at is how far the source has been read. It stays short of the data's end, so the reader
    // never read through the line "z" after the end line.
    EXPECT_LT(r.source.at, r.source.data.size()) << "nothing after the end line is needed";
}

}  // namespace

// --markdown's fence lines: what opens a block, and what closes the block it opened.
TEST(Fences, OpeningAndClosingLines)
{
    // Each line is paired with the Fence it opens, if any. A run of at least three backticks or
    // tildes opens a fence, and two spaces before it are kept as indent. A tab or text before the
    // run, a run of only two, or a backtick in the text after a backtick fence means no fence
    // opens, while a tilde fence allows backticks after it.
    const struct {
        std::string_view text;
        std::optional<Fence> opens;
    } openings[] = {
        {"```", Fence{'`', 3, 0}},
        {"  ~~~~ sh", Fence{'~', 4, 2}},
        {"```c++ {title=\"a\"}", Fence{'`', 3, 0}},
        {"~~~ `tildes take backticks`", Fence{'~', 3, 0}},
        {"``` `x`", std::nullopt},
        {"``", std::nullopt},
        {"\t```", std::nullopt},
        {"a```", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : openings) {
        std::optional<Fence> got = opening_fence(c.text);
        ASSERT_EQ(got.has_value(), c.opens.has_value()) << c.text;
        if (got) {
            // The three fields are compared one by one.
            EXPECT_TRUE(got->mark == c.opens->mark && got->length == c.opens->length && got->indent == c.opens->indent)
                << c.text;
        }
    }
    // four is the fence opened by two spaces and four backticks. A line closes it with the same
    // mark four or more times and only blanks and tabs around the run, even when it is indented
    // further. Three backticks, tildes, or text before or after the run leave the block open.
    const Fence four{'`', 4, 2};
    for (std::string_view closes : {"````", "`````", "      ````  \t"})
        EXPECT_TRUE(closes_fence(closes, four)) << closes;
    for (std::string_view stays : {"```", "~~~~", "```` x", "x````", ""})
        EXPECT_FALSE(closes_fence(stays, four)) << stays;
}
