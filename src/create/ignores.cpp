#include "create/ignores.h"

#include "bundle/names.h"
#include "platform/messages.h"
#include "platform/streams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr std::string_view NOT_APPLIED = "; its rules are not applied";

void close_folder(SystemHandle fd)
{
    // Opened to be read: a failed close loses nothing.
    (void)close_handle(fd);
}

// Where the paths below the folder `name` begin in the names a walk gives.
std::size_t base_of(std::string_view name)
{
    return name.ends_with('/') ? name.size() : name.size() + 1;
}

void report_rule_file(const std::string& shown, std::string_view reason)
{
    warn(shown, "warning: " + std::string(reason) + std::string(NOT_APPLIED));
}

// Reads the whole rule file at `fd` into `text`, no more than MAX_IGNORE_FILE_BYTES of it.
// Returns 0, EFBIG for a larger file, or the errno value of a failed read.
int read_rule_text(SystemHandle fd, std::string& text)
{
    FileFacts facts{};
    if (int error = file_facts(fd, facts))
        return error;
    if (facts.kind != FileKind::regular)
        return EINVAL;
    if (facts.stamp.size > MAX_IGNORE_FILE_BYTES)
        return EFBIG;
    // One byte more than the most taken, to see a file that grew since it was looked at.
    text.resize(static_cast<std::size_t>(facts.stamp.size) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == text.size()) {
            if (text.size() > MAX_IGNORE_FILE_BYTES)
                return EFBIG;
            text.resize(std::min(text.size() * 2, MAX_IGNORE_FILE_BYTES + 1));
        }
        std::ptrdiff_t n = read_some(fd, text.data() + filled, text.size() - filled);
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    text.resize(filled);
    return 0;
}

// Reads the rule file `entry` of the open folder `folder`, shown as `shown`, into a new file of
// rules for names from `base` on. A missing file holds no rules, and is not spoken of.
void read_rule_file(WalkIgnores& ignores, SystemHandle folder, const char* entry, const std::string& shown,
                    std::size_t base)
{
    SystemHandle fd = NO_HANDLE;
    if (int error = open_entry(folder, entry, fd)) {
        if (error == ELOOP)
            report_rule_file(shown, "a symbolic link, not followed");
        else if (error != ENOENT)
            report_rule_file(shown, std::strerror(error));
        return;
    }
    std::string text;
    int error = read_rule_text(fd, text);
    close_folder(fd);
    if (error == EINVAL) {
        report_rule_file(shown, "not a regular file");
        return;
    }
    if (error == EFBIG) {
        report_rule_file(shown, "larger than " + std::to_string(MAX_IGNORE_FILE_BYTES / 1024 / 1024) + " MiB");
        return;
    }
    if (error != 0) {
        report_rule_file(shown, std::strerror(error));
        return;
    }
    IgnoreFile file{{}, base};
    std::vector<RuleFault> faults;
    read_ignore_file(text, file, faults);
    for (const RuleFault& fault : faults) {
        warn(shown + ":" + std::to_string(fault.line),
             "warning: " + std::string(describe_rule_problem(fault.problem)) + ": the rule is left out");
    }
    if (!file.rules.empty()) {
        ignores.files.push_back(std::move(file));
        ++ignores.added.back();
    }
}

// The top folder's .git/info/exclude, when .git is a folder there (not a link, nor the file that
// points a worktree elsewhere).
void read_exclude_file(WalkIgnores& ignores, SystemHandle dir, std::string_view name)
{
    SystemHandle git = NO_HANDLE;
    if (open_subfolder(dir, ".git", git) != 0)
        return;
    SystemHandle info = NO_HANDLE;
    int error = open_subfolder(git, "info", info);
    close_folder(git);
    if (error != 0)
        return;
    const std::string shown = escape_name(std::string(name) + (name.ends_with('/') ? "" : "/") + ".git/info/exclude");
    read_rule_file(ignores, info, "exclude", shown, base_of(name));
    close_folder(info);
}

}  // namespace

void enter_ignore_folder(WalkIgnores& ignores, SystemHandle dir, std::string_view name)
{
    const bool top = ignores.added.empty();
    ignores.added.push_back(0);
    if (top)
        read_exclude_file(ignores, dir, name);
    const std::string shown = escape_name(std::string(name) + (name.ends_with('/') ? "" : "/") + ".gitignore");
    read_rule_file(ignores, dir, ".gitignore", shown, base_of(name));
}

void leave_ignore_folder(WalkIgnores& ignores)
{
    ignores.files.resize(ignores.files.size() - ignores.added.back());
    ignores.added.pop_back();
}

bool walk_ignores(const WalkIgnores& ignores, std::string_view name, bool is_folder)
{
    return ignored_by(ignores.files, name, is_folder);
}
