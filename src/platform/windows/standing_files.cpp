// What stands at a member's name, looked at without changing anything: the folders are opened as
// member_files.cpp opens them (relative to a handle, a reparse point opened itself and refused as
// a link), but a missing one ends the walk instead of being made, and the name itself is opened
// to be read only when it is a plain file. A link's text is not read here: it is shown as replaced.
#include "bundle/names.h"
#include "platform/member_files.h"
#include "platform/windows/member_files.h"
#include "platform/windows/system.h"

#include <cerrno>
#include <string>

namespace {

void close_walked(const MemberRoot& root, HANDLE folder)
{
    // A folder handle holds nothing to write out: a failed close loses nothing.
    if (folder && folder != root.folder)
        (void)CloseHandle(folder);
}

bool is_link(HANDLE handle)
{
    DWORD attributes = 0;
    return attributes_of(handle, attributes) == 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Why `component` of `folder` could not be opened as a folder: a link, or `error`.
int refusal_of_component(HANDLE folder, const std::wstring& component, int error)
{
    HANDLE entry = nullptr;
    if (open_beneath(folder, component, FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN, FILE_OPEN_REPARSE_POINT, entry) !=
        0)
        return error;
    const bool link = is_link(entry);
    (void)CloseHandle(entry);  // opened to look at: nothing to lose
    return link ? LINK_IN_PATH : error;
}

// Opens the folder part of a name beneath the root. Returns 0 with `folder_out` (nullptr: a
// folder is missing, so nothing stands at the name), or the error extraction would meet.
int walk_existing(const MemberRoot& root, std::string_view folder, HANDLE& folder_out)
{
    HANDLE here = root.folder;
    const std::string_view separators = name_separators(NameRules::windows);
    for (std::size_t start = 0; start < folder.size();) {
        std::size_t end = folder.find_first_of(separators, start);
        if (end == std::string_view::npos)
            end = folder.size();
        std::string_view component = folder.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".")
            continue;
        std::wstring wide;
        HANDLE next = nullptr;
        int error = EILSEQ;
        if (to_wide(component, wide)) {
            error = open_beneath(here, wide, FILE_TRAVERSE | FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN,
                                 FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, next);
            if (error != 0 && error != ENOENT)
                error = refusal_of_component(here, wide, error);
            if (error == 0 && is_link(next)) {
                (void)CloseHandle(next);  // a link's own handle: nothing to lose
                error = LINK_IN_PATH;
            }
        }
        close_walked(root, here);
        if (error == ENOENT) {
            folder_out = nullptr;
            return 0;
        }
        if (error != 0)
            return error;
        here = next;
    }
    folder_out = here;
    return 0;
}

int look_in_folder(HANDLE folder, const std::wstring& final_name, StandingEntry& entry)
{
    HANDLE looked = nullptr;
    int error = open_beneath(folder, final_name, FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN, FILE_OPEN_REPARSE_POINT,
                             looked);
    if (error != 0)
        return error == ENOENT ? 0 : error;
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
    if (is_link(file)) {  // replaced by a link since it was looked at
        (void)CloseHandle(file);  // read-only: nothing to lose
        entry.kind = StandingKind::link;
        return 0;
    }
    entry.kind = StandingKind::file;
    entry.file = system_handle(file);
    return 0;
}

}  // namespace

int look_at_member_name(const MemberRoot& root, std::string_view name, StandingEntry& entry)
{
    entry = StandingEntry{StandingKind::nothing, NO_HANDLE, false, {}};
    const std::size_t final_start = final_component_start(name, NameRules::windows);
    HANDLE folder = nullptr;
    if (int error = walk_existing(root, name.substr(0, final_start), folder))
        return error;
    if (!folder)
        return 0;
    std::wstring final_name;
    int error = to_wide(name.substr(final_start), final_name) ? look_in_folder(folder, final_name, entry) : EILSEQ;
    close_walked(root, folder);
    return error;
}
