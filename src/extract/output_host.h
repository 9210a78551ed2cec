// The -O host: each member's bytes go to standard output, member after member in bundle order, and
// nothing is created. With -v the name of each member follows on standard error once its bytes are
// out, so that a person can tell where each member ends.
#pragma once

#include "extract/member_host.h"
#include "platform/output.h"

struct MemberOutput {
    Output* out;    // the members' bytes
    Output* names;  // -v: each member's name, one a line; else nullptr
};

MemberHost output_host(MemberOutput& output);
