// The steps of one member, the same on every system: open its folder, create its file, write it
// through one buffer, then either give it its name or, after any failure, discard it. The system
// (member_system.h) decides how each step is done safely.
#include "platform/disk_host.h"

#include "bundle/names.h"
#include "platform/member_system.h"
#include "platform/messages.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

int flush(MemberFiles& files)
{
    if (files.error == 0 && files.buffered > 0)
        files.error = write_member_file(*files.target, files.buffer, files.buffered);
    files.buffered = 0;
    return files.error;
}

// The seam's order is open, write..., close, one member at a time; a driver that breaks it is
// caught here in a debug build rather than writing to a file it does not own.
int member_open(void* context, std::string_view name)
{
    auto& files = *static_cast<MemberFiles*>(context);
    assert(!files.in_progress && "member_open while a member is open");
    // The system spells names out in buffers of this size.
    if (name.size() >= LINE_BUFFER_SIZE)
        return ENAMETOOLONG;
    // The host's own separators: "\\" too on Windows, where the name rules accept it as one.
    std::size_t final_start = final_component_start(name);
    if (int error = open_member_folder(*files.root, *files.target, name.substr(0, final_start)))
        return error;
    if (int error = create_member_file(*files.root, *files.target, name.substr(final_start)))
        return error;
    files.in_progress = true;
    files.error = 0;
    files.buffered = 0;
    return 0;
}

void member_write(void* context, const unsigned char* bytes, std::size_t count)
{
    auto& files = *static_cast<MemberFiles*>(context);
    assert(files.in_progress && "member_write with no member open");
    if (files.error != 0)
        return;
    if (count >= sizeof files.buffer / 2) {
        // Large runs go out straight from the caller's block, without a copy.
        if (flush(files) == 0)
            files.error = write_member_file(*files.target, bytes, count);
        return;
    }
    if (files.buffered + count > sizeof files.buffer && flush(files) != 0)
        return;
    std::memcpy(files.buffer + files.buffered, bytes, count);
    files.buffered += count;
}

int member_close(void* context, Placement placement)
{
    auto& files = *static_cast<MemberFiles*>(context);
    assert(files.in_progress && "member_close with no member open");
    files.in_progress = false;
    if (int error = flush(files)) {
        discard_member_file(*files.root, *files.target);
        return error;
    }
    return place_member_file(*files.root, *files.target, placement);
}

bool member_announce(void* context, std::string_view name)
{
    const auto& files = *static_cast<const MemberFiles*>(context);
    if (files.announce_to) {
        // The names are a courtesy: if nobody reads them, the members still go where they belong,
        // and the failure kept in the output is reported at the end.
        Output& out = *files.announce_to;
        if (output_put(out, escape_name(name) + "\n") && files.announce_each_at_once)
            (void)output_flush(out);
    }
    return true;
}

void member_warn(void*, std::string_view what, std::string_view reason)
{
    warn(what, reason);
}

}  // namespace

const char* describe_host_error(int error)
{
    switch (error) {
    case LINK_IN_PATH:
        return "refused: a symbolic link stands in the member's directory path";
    case NAME_TAKEN:
        return "the name is taken";
    case FILE_IN_USE:
        return "another program has the file open and does not let it be replaced: it was kept as it was";
    default:
        return std::strerror(error);
    }
}

int open_member_files(MemberFiles& files, const char* directory, Output* announce_to)
{
    files.root = nullptr;
    files.target = nullptr;
    files.in_progress = false;
    files.error = 0;
    files.buffered = 0;
    files.announce_to = announce_to;
    files.announce_each_at_once = announce_to && is_terminal(announce_to->handle);
    if (int error = open_member_root(directory, files.root))
        return error;
    if (int error = new_member_target(*files.root, files.target)) {
        close_member_root(files.root);
        files.root = nullptr;
        return error;
    }
    return 0;
}

void close_member_files(MemberFiles& files)
{
    delete_member_target(files.target);
    close_member_root(files.root);
    files.target = nullptr;
    files.root = nullptr;
}

MemberHost disk_host(MemberFiles& files)
{
    return MemberHost{&files,   true,            member_open,         member_write, member_close,
                      nullptr,  member_announce, describe_host_error, member_warn};
}
