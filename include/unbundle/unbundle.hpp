// libunbundle: read, write and unpack bundles from C++.
//
// A bundle is one text stream carrying several text files: each introduced by a header line
// "###NAME", the bundle closed by a line "###EOF" (docs/format.md has every rule). This interface
// is the one the two commands are built on: reading applies every byte rule, the declared quoting
// and the name rules; formatting refuses what `bundle` refuses; unpacking keeps every promise of
// `unbundle` (never outside the folder, only whole members replace anything).
//
// Errors are values: no function throws across this interface (bar std::bad_alloc), each says
// what went wrong in an Error.
#pragma once

#include "unbundle/export.h"
#include "unbundle/version.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace unbundle {

// The version the library was built as, UNBUNDLE_VERSION_STRING of its own headers.
UNBUNDLE_API const char* version();

// The codes of an Error that are not errno values: all negative.
inline constexpr int NOT_A_BUNDLE = -100;  // no header line before the end of the input
inline constexpr int NO_END_LINE = -101;   // the input ended before its "###EOF" line
inline constexpr int REFUSED = -102;       // a name or a file's contents the format cannot carry
inline constexpr int BAD_OPTION = -103;    // an option that can select nothing, say

// No error when `code` is 0. Otherwise an errno value (a system call failed) or one of the codes
// above, and `message` says it in the commands' words, without the program's name.
struct Error {
    int code = 0;
    std::string message;
    explicit operator bool() const { return code != 0; }
};

// Where a bundle is read from. What a Source names must outlive every use of it.
struct Source {
    enum class Kind { file, handle, stream, memory };
    Kind kind = Kind::memory;
    std::string path;              // file: opened and closed by the library
    std::intptr_t handle = -1;     // a file descriptor (POSIX) or a HANDLE (Windows): never closed
    std::istream* stream = nullptr;
    std::string_view bytes;        // memory
    std::string name;              // what messages call the input
};
UNBUNDLE_API Source from_file(std::string path);
UNBUNDLE_API Source from_handle(std::intptr_t handle, std::string name = "input");
UNBUNDLE_API Source from_stream(std::istream& stream, std::string name = "stream");
UNBUNDLE_API Source from_memory(std::string_view bytes, std::string name = "memory");

// Which system's rules a member name must keep: the one the library is built for, or either.
enum class NameRules { system, posix, windows };
// What ends each line of a member's contents as the library hands it out or writes it.
enum class LineEnd { system, lf, crlf };

// A member with its contents, as parse gives and format takes it.
struct Member {
    std::string name;
    std::string contents;
    bool operator==(const Member&) const = default;
};

// ---- Reading, member after member, in constant memory ----

struct ReadOptions {
    NameRules rules = NameRules::system;
    LineEnd line_end = LineEnd::lf;
};

// A bundle being read. Opaque; released by its unique_ptr.
struct MemberReader;
struct MemberReaderRelease {
    UNBUNDLE_API void operator()(MemberReader* reader) const;
};
using MemberReaderPtr = std::unique_ptr<MemberReader, MemberReaderRelease>;

// A member's header line: its name as the bundle has it, and why no file could be made of it
// under the name rules (empty when none). `cut`: the name was too long to hold, and `name` is its
// start only (it is refused).
struct MemberHead {
    std::string name;
    std::string refusal;
    bool cut = false;
};

// Starts reading `source`. A file that cannot be opened is an Error.
UNBUNDLE_API Error open_reader(const Source& source, MemberReaderPtr& reader, const ReadOptions& options = {});

// The next member's header line; the contents of the one before, if not read, are skipped.
// nullopt once no member follows: then finish() says whether the bundle ended as it should.
UNBUNDLE_API std::optional<MemberHead> next_member(MemberReader& reader);

// The contents of the member next_member gave last, in pieces of any size, each line with its
// line end (quoted lines unquoted where the bundle declares quoting). Once per member.
UNBUNDLE_API void read_contents(MemberReader& reader, const std::function<void(std::string_view piece)>& sink);
// The same, whole, in one string.
UNBUNDLE_API std::string read_contents(MemberReader& reader);

// After next_member answered nullopt: no error when the end line was met; NOT_A_BUNDLE,
// NO_END_LINE, or the errno value of a read error otherwise.
UNBUNDLE_API Error finish(const MemberReader& reader);

// ---- A bundle held in memory: parse it into members, format members into one ----

// Every member of `text`, in order. Any member whose name the rules refuse, a bundle without a
// header line or without its end line, is an Error (`members` then holds those read before it).
UNBUNDLE_API Error parse(std::string_view text, std::vector<Member>& members, const ReadOptions& options = {});

struct FormatOptions {
    // Lines that begin with "###" (or ">"s and "###") are quoted and the quoting declared, as
    // bundle does; false refuses them, as bundle --no-quote does.
    bool quote = true;
    // Text before the first member (each of its lines ended by LF); checked as contents are.
    std::string preamble;
    NameRules rules = NameRules::system;
    // Contents whose last line has no LF get one, as bundle --add-final-newline; false refuses them.
    bool add_final_newline = false;
};

// The bundle that carries `members`, so that reading it gives back exactly their names and bytes.
// Refused as bundle refuses them (REFUSED, `message` naming the member and line): a name the
// rules or a header line cannot hold; contents with a zero byte, a CR, a Ctrl-Z, or a last line
// without its LF (unless add_final_newline); the same name twice.
UNBUNDLE_API Error format(std::span<const Member> members, std::string& bundle, const FormatOptions& options = {});

// ---- Unpacking and listing, as the command does ----

enum class Fate {
    // The values are the C interface's (unbundle.h).
    written = 0,    // it stands at its name (list: it would)
    kept = 1,       // what stood at its name stays (keep_old, skip_old, or a member cut short)
    refused = 2,    // its name cannot be a file's: nothing was tried
    failed = 3,     // putting it in place failed
    unchanged = 5,  // the file at its name already held it, and was left as it was (same file, same time)
};

struct MemberOutcome {
    std::string name;    // as written (after strip_components), unescaped
    Fate fate = Fate::written;
    std::string reason;  // why, or a note on a member written (empty when none)
    std::uint64_t lines = 0;  // list only: the lines and bytes unpacking would write
    std::uint64_t bytes = 0;
};

// A problem with the run, as the command would say it: "unbundle: WHAT: REASON".
struct Message {
    std::string what;
    std::string reason;
};

struct RunOptions {
    bool keep_old = false;               // -k: a member never replaces what stands at its name
    bool skip_old = false;               // --skip-old-files: as keep_old, and that is no failure
    std::size_t strip_components = 0;    // --strip-components
    std::vector<std::string> patterns;   // the members to take (none: every member)
    std::vector<std::string> excludes;   // --exclude
    LineEnd line_end = LineEnd::system;  // --eol
    bool markdown = false;               // --markdown
    // --all-or-nothing (unpack): each member is written in full beside its name, and only once
    // the bundle has ended as it should, with every member and pattern taken, do they all take
    // their names, in bundle order (a later member of a name replacing an earlier one). Otherwise
    // nothing is applied: every file written is removed, the members written are told as kept,
    // and a message says so. The members written are told once the run ends, in bundle order.
    bool all_or_nothing = false;
    // Told each member's fate as it is known, in bundle order; when empty, the outcomes are
    // collected in RunResult::members instead.
    std::function<void(const MemberOutcome&)> on_member;
    // Told each message as the command would print it, in order (a member's own come before its
    // fate); when empty, they are collected in RunResult::messages.
    std::function<void(const Message&)> on_message;
};

struct RunResult {
    // The command's exit status: 0 when the end line was met, every member stands at its name
    // and each pattern selected a member; 1 when a member was refused, failed or kept; 2 when
    // nothing could be done; 3 when a pattern selected no member; 4 when the bundle ended before
    // its end line. When several apply, the first of 2, 4, 3, 1.
    int status = 0;
    std::vector<MemberOutcome> members;  // when RunOptions::on_member is empty
    std::vector<Message> messages;       // when RunOptions::on_message is empty
    std::vector<std::string> unused_patterns;
};

// Unpacks `source` into the folder `folder`, which must exist (followed if it is a link). An
// Error for a folder that cannot be used, a source that cannot be opened or a bad pattern; every
// other problem is in `result`. Members are written on the calling thread.
UNBUNDLE_API Error unpack(const Source& source, const std::string& folder, const RunOptions& options,
                          RunResult& result);

// What unpack would write, written nowhere: each member taken, with its lines and bytes.
UNBUNDLE_API Error list(const Source& source, const RunOptions& options, RunResult& result);

// ---- Comparing with a folder, as `unbundle -d -t` ----

// What unpacking would do at a member's name.
enum class CompareState {
    added,      // the member would be a new file ("new"): nothing stands there, or a link or another
                // kind of entry that it would replace
    changed,    // a file stands there, which would be rewritten
    unchanged,  // the file there already holds the member
    kept,       // what stands there would stay (keep_old, skip_old, a cut-short member)
    failed,     // what stands there could not be looked at
    refused,    // its name cannot be a file's
};

struct CompareEntry {
    std::string name;  // escaped, as the command shows it
    CompareState state = CompareState::added;
    // The lines unpacking would add and remove; nullopt when the texts are too large (or too
    // unlike) to compare, or when nothing would be written (kept, failed, refused).
    std::optional<std::uint64_t> added;
    std::optional<std::uint64_t> removed;
    std::uint64_t bytes = 0;  // what unpacking would write (0 for a refused member)
    std::string reason;       // kept, failed, refused: why
};

struct CompareResult {
    // As RunResult's, and 1 as well once any member would change what stands at its name.
    int status = 0;
    std::vector<CompareEntry> members;  // in bundle order
    std::vector<Message> messages;      // when RunOptions::on_message is empty
    std::vector<std::string> unused_patterns;
};

// Compares what unpacking `source` into `folder` would write with what stands there now, and
// writes nothing. Nothing at a name is followed: a link at a name is told as
// replaced (added), its target never read.
// RunOptions as unpack takes them, bar on_member (the members come in `result`) and
// all_or_nothing (nothing is applied anyway). Errors as unpack's.
UNBUNDLE_API Error compare(const Source& source, const std::string& folder, const RunOptions& options,
                           CompareResult& result);

// For a program that unpacks: arranges, as the command does, that every signal that would end
// the process first removes the member files being written, and that a closed pipe is a write
// error rather than the process's end. Call once, before any thread is started. Returns 0 or an
// errno value.
UNBUNDLE_API int prepare_process();

}  // namespace unbundle
