// Writing members to standard output is an extraction like any other: the same driver judges the
// same members, refuses the same names and reports in the same words. A member's bytes cannot be
// taken back once written, so nothing here can keep a member out after it has started; there is no
// name to be taken either, so every member that starts stands "in place" when it ends.
#include "extract/output_host.h"

#include "bundle/display.h"
#include "bundle/names.h"
#include "platform/messages.h"

#include <cstring>
#include <string>

namespace {

int output_open(void*, std::string_view)
{
    return 0;
}

void output_write(void* context, const unsigned char* bytes, std::size_t count)
{
    auto& output = *static_cast<MemberOutput*>(context);
    // A failure is kept in the output and stops the run at announce.
    (void)output_put(*output.out, {reinterpret_cast<const char*>(bytes), count});
}

int output_close(void*, Placement)
{
    return 0;
}

bool output_announce(void* context, std::string_view name, bool)
{
    auto& output = *static_cast<MemberOutput*>(context);
    if (output.names && output_put(*output.names, escape_name(name) + "\n"))
        (void)output_flush(*output.names);  // at once, to keep its place among the messages; a failure
                                            // is kept in the output and counted at the end
    // The contents are the job: once nobody reads them, reading on would tell nobody.
    return output.out->error == 0;
}

const char* output_error_text(int error)
{
    return std::strerror(error);
}

void output_warn(void*, std::string_view what, std::string_view reason)
{
    warn(what, reason);
}

}  // namespace

MemberHost output_host(MemberOutput& output)
{
    return MemberHost{&output,        false,           output_open,       output_write, output_close,
                      nullptr,        output_announce, output_error_text, output_warn};
}
