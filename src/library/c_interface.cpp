// The C interface: thin calls into the C++ one, every C++ object kept behind an opaque struct.
#include "unbundle/unbundle.h"
#include "unbundle/unbundle.hpp"

#include <cerrno>
#include <new>
#include <string>
#include <vector>

// Owns the parsed members and the parse error text, so the pointers returned by
// unbundle_member_name, unbundle_member_contents and unbundle_members_error stay valid until
// unbundle_members_free.
struct unbundle_members {
    std::vector<unbundle::Member> members;
    std::string error;
};

namespace {

// Turns each flag bit into its RunOptions field and unpacks into `folder`, or "." when it is null.
// If unpack itself fails, this reports the error once and returns 2, naming the path only for a
// file source. Otherwise it returns the run's own status.
int unpack_from(const unbundle::Source& source, const char* folder, unsigned flags, unbundle_report report,
                void* context)
{
    unbundle::RunOptions options;
    options.keep_old = (flags & UNBUNDLE_KEEP_OLD_FILES) != 0;
    options.skip_old = (flags & UNBUNDLE_SKIP_OLD_FILES) != 0;
    options.markdown = (flags & UNBUNDLE_MARKDOWN) != 0;
    options.all_or_nothing = (flags & UNBUNDLE_ALL_OR_NOTHING) != 0;
    // With a null `report`, member outcomes and messages are dropped and the run still goes on.
    options.on_member = [&](const unbundle::MemberOutcome& outcome) {
        if (report)
            report(context, static_cast<unbundle_fate>(outcome.fate), outcome.name.c_str(), outcome.reason.c_str());
    };
    options.on_message = [&](const unbundle::Message& message) {
        if (report)
            report(context, UNBUNDLE_MESSAGE, message.what.c_str(), message.reason.c_str());
    };
    unbundle::RunResult result;
    if (unbundle::Error error = unbundle::unpack(source, folder ? folder : ".", options, result)) {
        if (report)
            report(context, UNBUNDLE_MESSAGE, source.kind == unbundle::Source::Kind::file ? source.path.c_str() : "",
                   error.message.c_str());
        return 2;
    }
    return result.status;
}

}  // namespace

// The casts to unbundle_fate in unpack_from depend on these values being equal, so a mismatch
// fails the build rather than misreporting fates.
static_assert(static_cast<int>(unbundle::Fate::written) == UNBUNDLE_WRITTEN &&
              static_cast<int>(unbundle::Fate::kept) == UNBUNDLE_KEPT &&
              static_cast<int>(unbundle::Fate::refused) == UNBUNDLE_REFUSED &&
              static_cast<int>(unbundle::Fate::failed) == UNBUNDLE_FAILED &&
              static_cast<int>(unbundle::Fate::unchanged) == UNBUNDLE_UNCHANGED);

extern "C" {

const char* unbundle_version(void)
{
    return unbundle::version();
}

// `*members` is set even when parsing fails, so the caller always frees it and can read the error
// text. When allocation fails it is null and ENOMEM is returned. A parse failure returns 1.
int unbundle_parse(const char* bytes, size_t size, unbundle_members** members)
{
    auto* parsed = new (std::nothrow) unbundle_members;
    *members = parsed;
    if (!parsed)
        return ENOMEM;
    unbundle::Error error = unbundle::parse(std::string_view(bytes, size), parsed->members);
    parsed->error = error.message;
    return error ? 1 : 0;
}

size_t unbundle_members_count(const unbundle_members* members)
{
    return members ? members->members.size() : 0;
}

// The size is given separately, so a caller can read a name or contents that holds zero bytes.
const char* unbundle_member_name(const unbundle_members* members, size_t index, size_t* size)
{
    const std::string& name = members->members.at(index).name;
    if (size)
        *size = name.size();
    return name.c_str();
}

const char* unbundle_member_contents(const unbundle_members* members, size_t index, size_t* size)
{
    const std::string& contents = members->members.at(index).contents;
    if (size)
        *size = contents.size();
    return contents.c_str();
}

const char* unbundle_members_error(const unbundle_members* members)
{
    // A null `members`, left by a failed allocation in unbundle_parse, gets a fixed message
    // instead of its error text.
    return members ? members->error.c_str() : "out of memory";
}

void unbundle_members_free(unbundle_members* members)
{
    delete members;
}

int unbundle_unpack_file(const char* path, const char* folder, unsigned flags, unbundle_report report, void* context)
{
    return unpack_from(unbundle::from_file(path), folder, flags, report, context);
}

int unbundle_unpack_handle(intptr_t handle, const char* folder, unsigned flags, unbundle_report report, void* context)
{
    return unpack_from(unbundle::from_handle(handle), folder, flags, report, context);
}

}  // extern "C"
