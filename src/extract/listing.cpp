// A listing is an extraction that writes nothing: the same driver, the same refusals and the same
// exit status, with this host in place of the disk. Each member the driver would write is one line,
// its name escaped as messages show it (so it holds no tab or line feed); with -v, the lines and
// bytes extraction would write for it, then the name, tab-separated. With -0 the name is written
// as it is, since a header line holds no zero byte, and a zero byte ends each entry: a script
// can hand any name back as a PATTERN.
#include "extract/listing.h"

#include "bundle/display.h"
#include "bundle/names.h"
#include "platform/messages.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

int listing_open(void* context, std::string_view)
{
    auto& listing = *static_cast<Listing*>(context);
    listing.lines = 0;
    listing.bytes = 0;
    return 0;
}

void listing_write(void* context, const unsigned char* bytes, std::size_t count)
{
    auto& listing = *static_cast<Listing*>(context);
    if (!listing.verbose)
        return;  // nobody asked: the count of line feeds is not free
    listing.bytes += count;
    listing.lines += static_cast<std::uint64_t>(std::count(bytes, bytes + count, '\n'));
}

int listing_close(void*, Placement)
{
    return 0;
}

bool listing_announce(void* context, std::string_view name)
{
    auto& listing = *static_cast<Listing*>(context);
    std::string entry;
    if (listing.verbose)
        entry = std::to_string(listing.lines) + "\t" + std::to_string(listing.bytes) + "\t";
    if (listing.null) {
        entry += name;
        entry += '\0';
    } else {
        entry += escape_name(name);
        entry += '\n';
    }
    // The listing is the job: once nobody reads it, reading on would tell nobody.
    return output_put(*listing.out, entry);
}

const char* listing_error_text(int error)
{
    return std::strerror(error);
}

void listing_warn(void*, std::string_view what, std::string_view reason)
{
    warn(what, reason);
}

}  // namespace

MemberHost listing_host(Listing& listing)
{
    return MemberHost{&listing,        false,       listing_open,       listing_write, listing_close,
                      nullptr,         listing_announce, listing_error_text, listing_warn};
}
