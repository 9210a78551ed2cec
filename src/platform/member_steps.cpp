// A member's steps in the order every system takes them, and the words for their errors: logic
// that does not depend on the system, kept once above the per-system files.
#include "platform/member_files.h"

#include "bundle/bundle.h"
#include "bundle/names.h"

#include <cerrno>
#include <cstring>

const char* describe_member_error(int error)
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

int start_member(MemberRoot& root, MemberTarget& target, std::string_view name)
{
    // The system spells names out in buffers of this size.
    if (name.size() >= LINE_BUFFER_SIZE)
        return ENAMETOOLONG;
    const std::size_t final_start = final_component_start(name);
    if (int error = open_member_folder(root, target, name.substr(0, final_start)))
        return error;
    return create_member_file(root, target, name.substr(final_start));
}

int end_member(MemberRoot& root, MemberTarget& target, int error, Placement placement)
{
    if (error != 0) {
        discard_member_file(root, target);
        return error;
    }
    return place_member_file(root, target, placement);
}
