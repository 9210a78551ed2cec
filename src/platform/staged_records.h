// The journal of staged members (member_files.h), the same on every system: what each record
// holds and how it is laid out. Each system reads and writes the journal its own way
// (posix/staged_members.cpp, windows/staged_members.cpp).
//
// A record is its size, its kind, a member's placement and temporary name, the name (the member's
// whole name, or the path of a folder made for the run), and its size again, so that the journal
// can be read from either end: staged files are removed first to last, then folders last to
// first, each before the folder that holds it. Encoding and decoding touch nothing but the bytes
// given: a signal handler may call them.
#pragma once

#include "bundle/bundle.h"
#include "platform/placement.h"
#include "platform/temp_names.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

enum : unsigned char { STAGED_MEMBER = 'M', FOLDER_MADE = 'F' };

struct StagedRecordHead {
    std::uint32_t size;  // the whole record, both sizes included
    unsigned char kind;
    unsigned char keep_existing;  // a member's placement
    char temp_name[TEMP_NAME_SIZE];
};

inline constexpr std::size_t RECORD_SIZE_BYTES = sizeof(std::uint32_t);
// The longest record: a name the systems spell out in their buffers, and the two sizes.
inline constexpr std::size_t MAX_STAGED_RECORD = sizeof(StagedRecordHead) + LINE_BUFFER_SIZE + RECORD_SIZE_BYTES;

// Writes a record into `out` (MAX_STAGED_RECORD bytes). Returns its size, or 0 for a name too long
// to note. `temp_name` (zero-terminated) for a member, nullptr for a folder.
inline std::size_t encode_staged_record(unsigned char* out, unsigned char kind, Placement placement,
                                        const char* temp_name, std::string_view name)
{
    if (name.size() >= LINE_BUFFER_SIZE)
        return 0;
    StagedRecordHead head{};
    head.size = static_cast<std::uint32_t>(sizeof head + name.size() + RECORD_SIZE_BYTES);
    head.kind = kind;
    head.keep_existing = placement == Placement::keep_existing ? 1 : 0;
    if (temp_name)
        std::memcpy(head.temp_name, temp_name, sizeof head.temp_name);
    head.temp_name[sizeof head.temp_name - 1] = '\0';
    std::memcpy(out, &head, sizeof head);
    std::memcpy(out + sizeof head, name.data(), name.size());
    std::memcpy(out + sizeof head + name.size(), &head.size, RECORD_SIZE_BYTES);
    return head.size;
}

// Reads a record's head from the start of `bytes`. Returns the size of the name that follows it,
// or -1 for a size no record has.
inline std::ptrdiff_t decode_staged_head(const unsigned char* bytes, StagedRecordHead& head)
{
    std::memcpy(&head, bytes, sizeof head);
    if (head.size < sizeof head + RECORD_SIZE_BYTES || head.size > MAX_STAGED_RECORD)
        return -1;
    head.temp_name[sizeof head.temp_name - 1] = '\0';
    return static_cast<std::ptrdiff_t>(head.size - sizeof head - RECORD_SIZE_BYTES);
}
