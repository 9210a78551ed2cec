// The seam between the extraction driver and whatever receives the members.
//
// The driver reads a bundle and decides; a MemberHost acts. The disk host (extract/disk_host.h)
// writes files beneath a folder; the listing host (extract/listing.h) writes nothing and prints what
// it is given; the fuzz target's host keeps everything in memory. All of them are this one plain
// struct of functions, so the driver cannot tell them apart.
#pragma once

#include "bundle/bundle.h"
#include "platform/placement.h"

#include <cstddef>
#include <string_view>

// At most this many members are closed with MEMBER_PENDING and not yet collected: the driver
// collects the oldest before it would start one more, so a host need hold no more outcomes. Their
// names, which the driver keeps to tell of them, and the messages that wait behind them, are
// bounded too (MAX_PENDING_NAME_BYTES in all), whatever their length and number.
inline constexpr std::size_t MAX_PENDING_MEMBERS = 4096;
inline constexpr std::size_t MAX_PENDING_NAME_BYTES = 1 << 20;

// What became of a member the driver took, for a host that keeps it as data (the library).
enum class MemberFate {
    written,  // it stands at its name (for a host that writes no files: it would)
    kept,     // what stood at its name stays: -k, --skip-old-files, or a member cut short
    refused,  // its name cannot be a file's: nothing was tried
    failed,   // trying to put it in place failed
};

struct MemberHost {
    void* context;
    // Whether members end up as files: decides how a cut-short member is described.
    bool writes_files;
    // Starts member `name`, already accepted by header_refusal. Returns 0, or an error code for
    // error_text; then nothing was left behind, though directories made on the way stay.
    int (*open)(void* context, std::string_view name);
    // The member's bytes, in order, as a ByteSink. A failure is kept for close to report.
    void (*write)(void* context, const unsigned char* bytes, std::size_t count);
    // Ends the member started last. Returns 0 when it stands at its name, NAME_TAKEN, or an
    // error code; unless 0, what stood at the name is exactly as it was. A host that writes on
    // other threads may answer MEMBER_PENDING instead; then open, too, answers 0 and leaves its
    // errors to the outcome.
    int (*close)(void* context, Placement placement);
    // The outcome of the oldest member answered with MEMBER_PENDING and not yet collected, into
    // `error`: true once it is known; false while it is not, which only a call without `wait`
    // answers. nullptr for a host that never answers MEMBER_PENDING.
    bool (*collect)(void* context, bool wait, int& error);
    // Told the name of each member once it stands at its name (-v, and what a listing lists).
    // Returns false when the run should stop: its output is gone and the listing is the job.
    bool (*announce)(void* context, std::string_view name);
    // The reason to print for an error code from open or close, or for the errno value of a read
    // error that ended the input.
    const char* (*error_text)(int error);
    // Tells the user of a problem with WHAT (a member, or the input): "unbundle: WHAT: REASON" on
    // standard error, or wherever messages go.
    void (*warn)(void* context, std::string_view what, std::string_view reason);
    // Told each member's fate once, in bundle order, after what warn is told of it: its name
    // unescaped, and the reason that warn was given (empty when none). nullptr for none.
    void (*fate)(void* context, std::string_view name, MemberFate fate, std::string_view reason) = nullptr;
};
