// Member files beneath one folder, the root: what each system does for whoever writes members
// (unbundle's disk host, bundle -o), and the rules every system keeps. POSIX systems: posix/member_files.cpp.
//
// Paths. A member goes into the folder its path names when the member is started, reached from
// the root without following a link (a symbolic link, or any other kind the system has) at any
// component. Missing folders are made on the way, never through a link, with the system's default
// permissions for a new folder. Nothing that stands where a folder should be is ever replaced.
// Nothing is kept from one member to the next: a folder moved away between members never
// receives the next one. (A folder moved while a member is being written takes that member with
// it: the member's file is already inside.)
//
// Contents. Until a member is whole, nobody but this process can open it: where the system allows,
// its file has no name at all; elsewhere it has a temporary name (temp_names.h) beside its final
// one and is readable by its owner only. It gets its final permissions before it takes a name
// anybody else can open: those of a regular file it replaces (never setuid, setgid or sticky),
// else those of a new file.
//
// Names. Nothing at the member's name changes until its file is complete, and then in one step:
// one that cannot replace anything for Placement::keep_existing, one that replaces for
// Placement::replace. On every failure what stood at the name is exactly as it was, and the
// member's file is gone.
//
// Unchanged. A member whose bytes equal the regular file standing at its name leaves that file as
// it is: no file of its own is ever created. start_member opens that file to be read (never
// through a link, and only a regular file that this process may read: anything else takes the
// usual road) and write_member compares the member's bytes with it as they come; the member gets a
// file of its own only at the first difference, or when it turns out longer or shorter, and then
// the part found equal is copied into it from the same open file, checked against a keyed digest
// of the member's own bytes: the file's owner may have written into it meanwhile (STANDING_CHANGED).
// Memory stays one block a target, whatever the member's size. In a folder that this run made, or
// found empty when it first went into it (a fixed filter of such folders' paths, MadeFolders,
// says so), nothing is compared: the member gets its file at once, as it would without this rule.
// The filter is a hint only, and a wrong hint costs no more than that: a member that could have
// been found unchanged is written anew.
//
// Ends. Whatever ends the process, bar what no program can catch, first removes the files of the
// members in progress (process.h).
//
// Threads. One root may be used by several targets at once, each on a thread of its own; a target
// is used by one thread at a time. The thread that started the process handles its signals, and
// its targets are the first made; every other thread holds them back (process.h).
//
// Errors are 0, errno values, or the negative codes of placement.h: NAME_TAKEN, LINK_IN_PATH,
// MEMBER_UNCHANGED, STANDING_CHANGED, and FILE_IN_USE on Windows.
#pragma once

#include "bundle/bundle.h"
#include "platform/keyed_digest.h"
#include "platform/placement.h"
#include "platform/streams.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The root and what the system turned out to offer; each system's own.
struct MemberRoot;
// Where one member at a time is written, member after member; each system's own. A target is idle,
// has its folder open, or has its folder and file open. Every call that fails leaves it idle.
struct MemberTarget;

// Opens the folder `directory` (nullptr: the current one), followed if it is a link: the user
// named it. Returns 0 or an errno value.
int open_member_root(const char* directory, MemberRoot*& root);
void close_member_root(MemberRoot* root);

// A target for the members written beneath `root`. Returns 0 or an errno value.
int new_member_target(MemberRoot& root, MemberTarget*& target);
void delete_member_target(MemberTarget* target);

// Opens (and makes where missing) the folder `folder` beneath the root: a member name's folder
// part, up to and with its last separator, already accepted by the name rules; empty for the root
// itself. Idle target only. On success the target's comparison says in `folder_made` whether this
// call made the folder itself (the last component of `folder`), not merely some above it.
int open_member_folder(MemberRoot& root, MemberTarget& target, std::string_view folder);

// Creates the member's file in the folder just opened; it is to be named `final_name`, a single
// component, when done.
int create_member_file(MemberRoot& root, MemberTarget& target, std::string_view final_name);

// Appends to the member's file. On failure the target stays as it is, for discard_member_file.
int write_member_file(const MemberTarget& target, const unsigned char* bytes, std::size_t count);
// The same, for a caller that may try again once there is room (a writer thread that met a full
// disk while others wrote): on failure `unchanged` says whether the file is as it was before the
// call, so that the same call may be made again; where the system cannot tell, it is false.
int write_member_file_again(const MemberTarget& target, const unsigned char* bytes, std::size_t count,
                            bool& unchanged);

// The member's file, open to be written, for a caller that streams into it (bundle -o writes its
// bundle through an Output) or looks at it (file_facts, to leave it out of what it reads). Only
// between create_member_file and place_member_file or discard_member_file; never to be closed.
SystemHandle member_file_handle(const MemberTarget& target);

// Gives the finished file its name as `placement` allows. Returns 0, NAME_TAKEN or an error; where
// the folder does not tell names apart by case (Windows; elsewhere a folder that folds case),
// CASE_MET when the file stands at its name having replaced one whose name differs in case alone,
// CASE_KEPT when keep_existing kept such a one.
// The target is idle afterwards.
int place_member_file(MemberRoot& root, MemberTarget& target, Placement placement);

// Removes the member's file, which never takes its name, if it was created; closes its folder. The
// target is idle afterwards.
void discard_member_file(MemberRoot& root, MemberTarget& target);

// A regular file standing at a member's name, open to be read.
struct StandingFile {
    SystemHandle handle;  // the caller closes it (close_handle)
    std::uint64_t size;   // when it was opened
};

// Opens the regular file that stands at `final_name` (a single component) in the folder just
// opened, read-only, never following a link, and never waiting (a FIFO put there since it was
// looked at). Returns 0 with `standing` filled; otherwise an error code, and then nothing is to
// be compared: nothing stands there, or a link, a folder, a FIFO, a device, a file this process
// may not read, a name that reaches a file of another name (Windows: a short name, or one that
// differs in case alone). The target is as it was.
int open_standing_file(const MemberTarget& target, std::string_view final_name, StandingFile& standing);

// What the steps below keep of a member while its bytes are compared with the file standing at its
// name: system-neutral, held by every system's target (member_comparison).
enum class MemberStage {
    writing,    // the member's file is created (or the target idle): bytes are appended to it
    comparing,  // no file yet: every byte so far equals the standing file's
    failed,     // a failure left the target idle: end_member only reports it
};

struct MemberComparison {
    MemberStage stage;
    StandingFile standing;         // comparing: the file at the member's name
    std::uint64_t compared;        // bytes found equal
    KeyedDigest digest;            // of those bytes
    DigestKey key;                 // drawn once for the target
    bool keyed;
    bool folder_made;              // open_member_folder made the member's folder (its last component)
    std::size_t final_size;        // the name the member's file is to be created under, if it
    char final_name[LINE_BUFFER_SIZE];  // comes to that
    unsigned char block[IO_BLOCK_SIZE];  // the standing file's bytes, a block at a time
};

// The target's own comparison; each system's target holds one.
MemberComparison& member_comparison(MemberTarget& target);

// The folders beneath a root that held nothing of the user's when this run first went into them
// (it made them, or found them empty), as a fixed filter of their paths' hashes (a member name's
// folder part, as given to open_member_folder), and beside it those it has looked into at all:
// a folder found in `made` was made or found empty by this run, or its hash meets one that was (a
// false hint, which only costs a comparison not made). Memory is fixed whatever the number of
// folders. Shared by every target of the root, on their own threads: relaxed atomic words
// (member_steps.cpp).
inline constexpr std::size_t MADE_FOLDER_BITS = std::size_t{1} << 18;  // 32 KiB a filter
struct MadeFolders {
    std::atomic<std::uint64_t> made[MADE_FOLDER_BITS / 64];
    std::atomic<std::uint64_t> seen[MADE_FOLDER_BITS / 64];
};

// The root's filters; each system's root holds them, all bits clear when it is opened.
MadeFolders& made_folders(MemberRoot& root);

// Whether the folder open_member_folder just opened holds no entry at all, for the member steps:
// a hint, false whenever it cannot tell. Windows does not look: always false there.
bool member_folder_empty(const MemberTarget& target);

// The three steps of one member on one target, the same on every system and every thread
// (member_steps.cpp). start_member opens the folder of `name` (already accepted by the name rules)
// and either opens the regular file standing there to compare with, or creates the member's file:
// 0 or an error code, and then nothing was left behind. In a folder that this run made, or found
// empty the first time a member went into it (made_folders; the root too), it creates the
// member's file at once: the look would almost always find nothing, and whatever another puts
// there meanwhile is replaced, as any member replaces what stands at its name. write_member
// appends the member's next bytes, or compares them while start_member's standing file still
// matches; on failure the target stays as it is, for end_member. end_member, when `error` (the
// first failure in writing it) is not 0, discards the member's file and returns `error`; else,
// when every byte equalled the standing file and that file ended with them, leaves it as it was
// and returns MEMBER_UNCHANGED; else gives the member's file its name by `placement`.
int start_member(MemberRoot& root, MemberTarget& target, std::string_view name);
// start_member that compares with the standing file only when `compare` is true: a member that
// others of the run may stand in front of before it takes its name is never taken for unchanged.
int start_member(MemberRoot& root, MemberTarget& target, std::string_view name, bool compare);
// The first half of end_member, for a caller that puts the member's file in place itself
// (stage_member): ends the comparison with the standing file. Returns MEMBER_UNCHANGED, or the
// error the member ends with, with `idle` true when the target is idle already (the member
// unchanged, or its file could not be made); otherwise the member's file is there, for the caller.
int settle_member(MemberRoot& root, MemberTarget& target, int error, bool& idle);
int write_member(MemberRoot& root, MemberTarget& target, const unsigned char* bytes, std::size_t count);
// write_member for a writer that may try again once there is room (write_member_file_again): on
// failure, `unchanged` is true when the member is as it was before the call but for its first
// `taken` bytes, which were compared or written, so that the call may be made again with the rest.
// A failure to give the member a file of its own, at its first difference with the standing file,
// is never so.
int write_member_again(MemberRoot& root, MemberTarget& target, const unsigned char* bytes, std::size_t count,
                       bool& unchanged, std::size_t& taken);
int end_member(MemberRoot& root, MemberTarget& target, int error, Placement placement);

// Whether `error` says the system ran short of something a member takes from what all members
// share, which another member may have taken or may give back: room on the disk, a quota, the
// largest file, descriptors.
bool short_of_room(int error);

// The words for an error code of the steps above.
const char* describe_member_error(int error);

// --- Members held back until the run is whole (--all-or-nothing) ---------------------------------
//
// A run that stages its members writes each one in full and leaves it closed under a temporary
// name beside its final name, readable by its owner only, then either applies them all (each takes
// its name, in the order staged) or discards them all. What it needs is bounded whatever the
// number of members: one descriptor for the journal, where each member's names and each folder
// made for the run are noted (a file nobody else can open, gone when the process ends: unlinked
// at once on POSIX, marked for deletion on Windows), and none per member. Whatever ends the
// process (process.h), bar what no program can catch, removes every staged file and then every
// folder made for the run that is empty, before anything is applied; the final renames are made
// with signals (Windows: console events) held back, so that one waits for them to end. Windows
// stages by hard links: a volume without them (FAT) fails each member with ENOTSUP.

struct StagedMembers;

// Starts staging beneath `root`: from then on every folder made beneath it is noted, and
// `ending_message` (a constant string) is written to standard error by whatever ends the process
// before the members are applied. `target` is idle, and lent for a moment. Returns 0 or an errno
// value. One staging per process.
int open_staged_members(MemberRoot& root, MemberTarget& target, const char* ending_message, StagedMembers*& staged);

// In place of end_member: when `error` is 0 and `name` (the member's whole name, as started) can
// take the member by `placement` as things stand now (NAME_TAKEN, EISDIR otherwise), the member's
// file is closed under its temporary name and noted; otherwise it is discarded. Returns 0 or the
// error code. The target is idle afterwards.
int stage_member(MemberRoot& root, MemberTarget& target, StagedMembers& staged, std::string_view name, int error,
                 Placement placement);

// How many members are staged and not yet applied or discarded.
std::uint64_t staged_member_count(const StagedMembers& staged);

// Gives every staged member its name, in the order staged, through `target` (idle), each as
// place_member_file would, with signals held back. `told` is told each member's outcome: 0 when it
// took its name, NAME_TAKEN when keep_existing kept what stands there (an earlier member of the
// same name, say: the member is dropped, and the renames go on). Stops at the first that cannot
// (a folder that now stands at its name): returns its error code with `failed_name` set, and
// discards it and those after it, removing the folders made for the run (before the renames) that
// are left empty. Returns 0 when none failed; staging is over either way.
int apply_staged_members(MemberRoot& root, MemberTarget& target, StagedMembers& staged, void* context,
                         void (*told)(void* context, std::string_view name, int outcome), std::string& failed_name);

// Removes every staged file, then every folder made for the run that is empty. Staging is over.
void discard_staged_members(MemberRoot& root, StagedMembers& staged);

// Ends staging (discarding what was not applied) and frees the journal. nullptr is allowed.
void close_staged_members(MemberRoot& root, StagedMembers* staged);

// --- Looking, for a review of what extraction would do -----------------------------------------

// What stands at a member's name.
enum class StandingKind {
    nothing,  // no entry, or a folder of its path is missing
    file,     // a regular file, open to be read
    link,     // a symbolic link (or another kind of link), never followed
    other,    // something extraction would replace that is neither (a FIFO, a device)
};

// The longest link text read; a longer one is reported as ENAMETOOLONG.
inline constexpr std::size_t MAX_LINK_TEXT = 4096;

struct StandingEntry {
    StandingKind kind;
    SystemHandle file;      // kind file: the file, read-only; the caller closes it (close_handle)
    bool link_text_known;   // kind link: whether `link_text` holds the link's own text
    std::string link_text;  // never what it points to
};

// Looks at what stands at member `name` (accepted by the name rules) beneath the root, the way
// open_member_folder and place_member_file would meet it, changing nothing: its folders are taken
// from the root without following any link and none is made. Returns 0 with `entry` filled, or
// the error extraction would meet: LINK_IN_PATH, ENOTDIR (a file where a folder of the path
// should be), EISDIR (a folder at the name), or an errno value (EACCES: the file is unreadable).
int look_at_member_name(const MemberRoot& root, std::string_view name, StandingEntry& entry);
