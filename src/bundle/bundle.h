// The bundle text format: one byte stream carrying member files one after another.
//
// Bytes. Before anything else looks at them:
//   EF BB BF       the UTF-8 byte order mark, as the very first bytes of the input only, is no
//                  part of the bundle (an editor may have saved it so); anywhere else, and after
//                  any other first byte, it is three bytes like any other. A UTF-16 mark (FF FE
//                  or FE FF) first makes the input UTF-16 text, no bundle whatever follows: no
//                  line of it is read, and it is noted so that the report can say so;
//   LF (0x0A)      ends the current line and is not part of it;
//   CR (0x0D)      is dropped wherever it stands, at a line end or inside a line;
//   Ctrl-Z (0x1A)  ends the bundle: neither it nor any byte after it belongs to it;
//   end of input   ends the bundle (so does a read error);
//   any other byte is part of the current line.
// Bytes left before the end of the bundle form a last line even without an LF; an LF alone is an
// empty line. A line's text ends at its first zero byte: the rest up to the LF is read and dropped.
//
// Lines. Classified by their first bytes, compared exactly (case-sensitive, no blanks skipped):
//   end line     text begins with "###EOF"; the rest of the line is ignored;
//   header line  text begins with "###" and is not an end line; the text after the first three
//                characters, unchanged (blanks, case, separators, possibly empty), names a member;
//   data line    any other line, including lines shorter than three characters.
// A marker line is a header line or an end line.
//
// Structure. A preamble of data lines (ignored), then members, each a header line followed by
// the data lines of its body, up to the next marker line; then an end line, after which nothing
// is read.
//
// Quoting, declared. A body line cannot begin with "###", so a writer quotes, and says so:
//   writing  a line of a file (or of the preamble) that begins with "###", or with one or more
//            ">" and then "###", is written with one more ">" in front ("### Usage" as
//            ">### Usage", ">###x" as ">>###x"); a writer that quoted any line writes
//            QUOTING_DECLARATION as a line of its own, last in the preamble;
//   reading  when a line of the preamble is exactly QUOTING_DECLARATION (CR bytes dropped, as
//            everywhere), one ">" is taken off every body line that begins with one or more ">"
//            and then "###" (">### Usage" reads as "### Usage"); a line such as "> ###" (a blank
//            after the ">") is no quoted line. Without the declaration nothing is taken off, and
//            the declaration inside a body is a data line like any other.
// So a bundle that needed no quoting is written as if quoting did not exist, every bundle without
// the declaration means what it always meant, and a reader that knows nothing of quoting gives
// each file with one ">" more on exactly its quoted lines.
//
// Writing one takes the same lines: a header line is "###", the name and an LF; the end line is
// "###EOF" and an LF.
//
// This module is pure logic over bytes. Input arrives through a ByteSource, member data leaves
// through a ByteSink; neither is opened, closed or interpreted here.
#pragma once

#include "bundle/names.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// A header line's text must fit here whole (with its zero byte); a longer one is flagged, never
// cut into a different name. Data lines have no such limit: bodies stream through in pieces.
// Sized for the longest path name a POSIX system takes (4095 bytes) and then some.
inline constexpr std::size_t LINE_BUFFER_SIZE = 8192;
inline constexpr std::string_view MARKER_PREFIX = "###";
// The end line as written; any line whose text begins with END_MARKER is read as one.
inline constexpr std::string_view END_LINE = "###EOF\n";
inline constexpr std::string_view END_MARKER = END_LINE.substr(0, END_LINE.size() - 1);
static_assert(END_MARKER.starts_with(MARKER_PREFIX) && END_MARKER.size() > MARKER_PREFIX.size());
// The preamble line that declares quoting. Fixed text, said to whoever reads the bundle (a person
// or a chat model) as much as to unbundle; it begins with neither ">" nor "#".
inline constexpr std::string_view QUOTING_DECLARATION =
    "In the files below, each line that begins with one or more \">\" and then \"###\" carries one "
    "\">\" more than the file holds: take that one \">\" off to get the file's line.";
inline constexpr char QUOTE = '>';
// What a writer may put in the preamble, just before QUOTING_DECLARATION, for a reader that is to
// answer with files (a person, or a chat model given the bundle as a prompt): how the format works
// and how to write an answer in it that unbundle takes. Fixed text; no line of it begins with
// ">" or "#".
inline constexpr std::string_view ANSWER_GUIDE =
    "The files below are in the bundle format. Each file begins with a line that is \"###\" and its\n"
    "path, such as \"###src/main.c\"; the file's lines follow, and a line \"###EOF\" ends the last file.\n"
    "Text before the first such line, as this paragraph, belongs to no file. To answer with files,\n"
    "write them the same way: for each file a line \"###\" and its path, then its whole contents, and\n"
    "a line \"###EOF\" after the last one, nothing between the files. In a file, give each line that\n"
    "begins with \"###\", or with one or more \">\" and then \"###\", one \">\" more in front (\"### Usage\"\n"
    "becomes \">### Usage\"), and then write this line, as it stands, before the first file:";
// The longest name whose header line (marker, name, zero byte) fits in LINE_BUFFER_SIZE whole.
inline constexpr std::size_t LONGEST_MEMBER_NAME = LINE_BUFFER_SIZE - 1 - MARKER_PREFIX.size();

enum class LineKind { data, header, end };

// Fills buf with up to cap bytes. Returns the count, 0 at the end of the input, or -1 on a read
// error with errno set. Called again after 0 or -1 only if the caller chooses to.
struct ByteSource {
    std::ptrdiff_t (*read)(void* context, unsigned char* buf, std::size_t cap);
    void* context;
    // Whether a read now would wait for more input to arrive (a pipe with nothing in it yet), so
    // that whoever reads can first say what there is to say; nullptr for a source that never waits.
    bool (*would_wait)(void* context) = nullptr;
    // Whether the bytes after the end line may be read too: true for a regular file, which waits
    // for nothing and which nobody reads on from; never for a pipe or a terminal, whose later bytes
    // are another reader's, or have yet to be typed.
    bool may_read_past_end = false;
};

// Takes the next piece of a member's bytes, in order. Never called with an empty piece.
struct ByteSink {
    void (*write)(void* context, const unsigned char* bytes, std::size_t count);
    void* context;
};

// One line as the driver holds it: the text (up to its first zero byte, CR bytes dropped),
// zero-terminated. `cut` is set when the text was longer than the buffer; the rest was dropped.
struct LineBuffer {
    char text[LINE_BUFFER_SIZE];
    std::size_t length;
    bool cut;
};

// The reader's state across reads: the caller's input block and the unread part of it.
struct BundleReader {
    ByteSource source;
    unsigned char* block;
    std::size_t block_size;
    const unsigned char* pos;       // next unread byte
    const unsigned char* limit;     // end of the usable bytes in block
    bool started;                   // the input's first bytes were looked at for a byte order mark
    bool last_block;                // a Ctrl-Z, the input's end or a read error was met: read no more
    bool ended;                     // no byte of the bundle remains
    bool utf16;                     // the input began with a UTF-16 byte order mark: no line is read
    int read_error;                 // errno of the read failure that ended the bundle, or 0
};

// The byte order marks looked for at the start of the input.
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
inline constexpr std::string_view UTF16_BOMS[] = {"\xFF\xFE", "\xFE\xFF"};

// `block` must hold a byte order mark whole (UTF8_BOM.size() bytes): it may arrive a byte a read.
BundleReader make_bundle_reader(const ByteSource& source, std::span<unsigned char> block);

// Reads the next line into `line` and returns true; returns false, leaving `line` untouched, when
// no byte of a line remains before the end of the bundle. Once false, always false.
bool read_bundle_line(BundleReader& reader, LineBuffer& line);

// The next line taken in two steps, for readers that look at each line before its bytes go on
// (--markdown's fenced blocks): read_line_head reads the line as read_bundle_line does, after
// dropping up to `indent` leading spaces, but keeps the text that the buffer has no room for
// unread. LineHead::longer then says that more text follows what `line` holds (`line.cut` is set
// too), and copy_line_rest hands it on to a sink, or drops it for a null sink, through the LF.
enum class LineHead { none, whole, longer };
LineHead read_line_head(BundleReader& reader, LineBuffer& line, std::size_t indent);
void copy_line_rest(BundleReader& reader, ByteSink* sink);

// Reads the rest of the input to its end, and counts its header lines: those that follow an end
// line and were not read, as a second bundle pasted after the first. Only for an input that
// nobody else reads on from and that never waits, a file.
std::size_t count_header_lines_left(BundleReader& reader);

// How member files end their lines: LF, or CR LF as Windows programs expect.
enum class LineEnd { lf, crlf };

// What the system the program is built for ends a text file's lines with.
#ifdef _WIN32
inline constexpr LineEnd SYSTEM_LINE_END = LineEnd::crlf;
#else
inline constexpr LineEnd SYSTEM_LINE_END = LineEnd::lf;
#endif

// Copies the data lines that follow, each as its text and one line end, to `sink`, up to the next
// marker line, which it reads into `line` before returning true. Returns false at the end of the
// bundle, `line` untouched; a last line without an LF still gets its line end. (The bundle's CR
// bytes are dropped first, so a CR LF bundle copied with CR LF line ends gets no doubled CR.)
bool copy_body(BundleReader& reader, LineBuffer& line, ByteSink sink, LineEnd line_end = LineEnd::lf);

// As copy_body, for a bundle whose preamble declares quoting: one QUOTE is taken off each data line
// that begins with one or more QUOTEs and then MARKER_PREFIX. Other lines are copied as copy_body
// copies them; only lines that begin with a QUOTE take a closer, slower look.
bool copy_quoted_body(BundleReader& reader, LineBuffer& line, ByteSink sink, LineEnd line_end = LineEnd::lf);

// Whether a line's text is the one that declares quoting (in the preamble, where alone it counts).
inline bool declares_quoting(std::string_view text) { return text == QUOTING_DECLARATION; }

// Looks only at the first bytes of `text`, so a line classifies the same with its LF as without.
LineKind classify_line(std::string_view text);
inline bool is_marker(LineKind kind) { return kind != LineKind::data; }
inline std::string_view line_text(const LineBuffer& line) { return {line.text, line.length}; }

// The text of a header line after its first three characters, unchanged.
std::string_view member_name(std::string_view header_text);

// The header line for member `name`, LF included. It reads back as a header line naming `name`
// only when the name holds no LF, CR, Ctrl-Z or zero byte, is at most LONGEST_MEMBER_NAME bytes
// long and does not begin with "EOF" (the line would be the end line): the writer checks first.
std::string header_line(std::string_view name);

// Why no member file can be made from this header line, judged from the line alone: it was cut
// (too long for the line buffer), or check_member_name refuses its name under `rules` (by default
// those of the system the program runs on). nullptr when none. Listing, extracting and bundling
// all ask this, so that they cannot disagree.
const char* header_refusal(const LineBuffer& header, NameRules rules = SYSTEM_NAME_RULES);
