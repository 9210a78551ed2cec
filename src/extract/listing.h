// The listing host: the driver's members go nowhere, and their names to standard output.
#pragma once

#include "extract/member_host.h"
#include "platform/output.h"

#include <cstdint>

struct Listing {
    Output* out;
    bool verbose;  // LINES<tab>BYTES<tab>NAME rather than NAME alone
    bool null;     // -0: the name as it is, each entry ended by a zero byte rather than a line feed
    std::uint64_t lines;
    std::uint64_t bytes;
};

MemberHost listing_host(Listing& listing);
