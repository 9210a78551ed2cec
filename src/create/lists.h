// Reading a -T list: the names of the files to bundle, one an entry, from a file or standard input.
#pragma once

#include "platform/inputs.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct ListEntries {
    std::vector<std::string> names;  // the entries, but for the empty ones
    std::uint64_t count;             // entries read, empty ones too
    int error;                       // 0, or the errno value of the failure that ended the reading
};

// Reads the entries of a -T list, each ended by `separator` (a line feed, or with --null a zero
// byte) or by the end of the list. A CR just before a line feed is part of the line end, so that a
// list saved with CR LF lines (by Notepad) names the same files: no name a header line can carry
// holds a CR. An entry longer than any path ends the reading with ENAMETOOLONG, `count` then
// counting it, rather than being held whole. Reads into `block`: a list is read whole before any
// file it names is checked, so the files' block is free for it.
ListEntries read_list(SystemHandle fd, std::span<unsigned char> block, char separator);
