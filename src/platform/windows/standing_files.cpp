// What stands at a member's name, looked at without changing anything: the folders are walked as
// member_folders.cpp walks them (walk_folders: relative to a handle, a reparse point opened itself
// and refused as a link, a short name of another refused as well), but a missing one ends the walk
// instead of being made, and the name itself is opened to be read only when it is a plain file. A
// member compared with the file at its name opens that file the same way, in the folder
// start_member opened. A link's text is not read here: it is shown as replaced.
#include "bundle/names.h"
#include "platform/member_files.h"
#include "platform/windows/member_files.h"
#include "platform/windows/system.h"

#include <cerrno>
#include <string>

namespace {

// The step of a walk that only looks: each folder is opened sharing every use with others, since
// nothing is written beneath it, and a missing one is ENOENT, which ends the walk. A short name
// of another folder is refused as extraction refuses it.
int look_into_component(HANDLE here, std::string_view utf8, const std::wstring& component, HANDLE& next)
{
    int error = open_beneath(here, component, WALK_ACCESS, SHARE_ALL, FILE_OPEN,
                             FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, next);
    if (error == ENOENT)
        return error;
    if (error != 0)
        return refusal_of_component(here, component, error);
    return refusal_of_opened(next, utf8, component);
}

// Opens the folder part of a name beneath the root. Returns 0 with `folder_out` (nullptr: a
// folder is missing, so nothing stands at the name), or the error extraction would meet.
int walk_existing(const MemberRoot& root, std::string_view folder, HANDLE& folder_out)
{
    const int error = walk_folders(root.folder, folder, look_into_component, folder_out);
    if (error == ENOENT)
        folder_out = nullptr;
    return error == ENOENT ? 0 : error;
}

// What stands at `final_name` (`may_be_short`: see may_be_short_name) in `folder`: a short name
// of a file of another name is refused, as extraction refuses to replace it.
int look_in_folder(HANDLE folder, const std::wstring& final_name, bool may_be_short, StandingEntry& entry)
{
    HANDLE looked = nullptr;
    int error = open_beneath(folder, final_name, FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN, FILE_OPEN_REPARSE_POINT,
                             looked);
    if (error != 0)
        return error == ENOENT ? 0 : error;
    if (may_be_short && reached_by_other_name(looked, final_name)) {
        (void)CloseHandle(looked);  // opened to look at: nothing to lose
        return OTHER_NAME;
    }
    DWORD attributes = 0;
    error = attributes_of(looked, attributes);
    (void)CloseHandle(looked);  // opened to look at: nothing to lose
    if (error != 0)
        return error;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        entry.kind = StandingKind::link;
        return 0;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return EISDIR;
    HANDLE file = nullptr;
    error = open_beneath(folder, final_name, FILE_READ_DATA | FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN,
                         FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, file);
    if (error != 0)
        return error == ENOENT ? 0 : error;
    if (is_reparse_point(file)) {  // replaced by a link since it was looked at
        (void)CloseHandle(file);  // read-only: nothing to lose
        entry.kind = StandingKind::link;
        return 0;
    }
    entry.kind = StandingKind::file;
    entry.file = system_handle(file);
    return 0;
}

}  // namespace

int open_standing_file(const MemberTarget& target, std::string_view final_name, StandingFile& standing)
{
    std::wstring name;
    if (!to_wide(final_name, name))
        return EILSEQ;
    HANDLE opened = nullptr;
    // A reparse point is opened itself, never followed: a link is replaced, as before.
    int error = open_beneath(target.folder, name, FILE_READ_DATA | FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN,
                             FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, opened);
    if (error != 0)
        return error;
    // Only a plain file on a disk, and only under the member's own name to the letter: a file met
    // by its short name, or under a name that differs in case, takes the usual road, which tells of it.
    LARGE_INTEGER length{};
    if (is_reparse_point(opened) || GetFileType(opened) != FILE_TYPE_DISK || !GetFileSizeEx(opened, &length) ||
        length.QuadPart < 0 || reached_by_other_name(opened, name, true)) {
        (void)CloseHandle(opened);  // read-only: nothing to lose
        return EINVAL;
    }
    standing = StandingFile{system_handle(opened), static_cast<std::uint64_t>(length.QuadPart)};
    return 0;
}

int look_at_member_name(const MemberRoot& root, std::string_view name, StandingEntry& entry)
{
    entry = StandingEntry{StandingKind::nothing, NO_HANDLE, false, {}};
    const std::size_t final_start = final_component_start(name, NameRules::windows);
    HANDLE folder = nullptr;
    if (int error = walk_existing(root, name.substr(0, final_start), folder))
        return error;
    if (!folder)
        return 0;
    const std::string_view final_utf8 = name.substr(final_start);
    std::wstring final_name;
    int error = to_wide(final_utf8, final_name)
                    ? look_in_folder(folder, final_name, may_be_short_name(final_utf8), entry)
                    : EILSEQ;
    close_walked(root.folder, folder);
    return error;
}
