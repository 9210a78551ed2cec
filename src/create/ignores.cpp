#include "create/ignores.h"

#include "bundle/display.h"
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

// Reads the rule file `entry` of the open folder `folder`, shown as `shown`, as the last file of
// rules in force, for names from `base` on after `prefix`. A missing file holds no rules, and is
// not spoken of.
void read_rule_file(WalkIgnores& ignores, SystemHandle folder, const char* entry, const std::string& shown,
                    std::size_t base, const std::string& prefix)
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
    IgnoreFile file{{}, base, prefix};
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

// "NAME/ENTRY", as messages show it ("ENTRY" for the folder "." named by the walk's own start).
std::string shown_in(std::string_view folder, const char* entry)
{
    std::string path(folder);
    if (!path.empty() && !path.ends_with('/'))
        path += '/';
    return escape_name(path + entry);
}

// Where a repository starts, git reads no rule above it: at a folder that holds .git, the rules
// read so far are dropped, and those of .git/info/exclude come first, when .git is a folder (not
// a link).
void start_repository(WalkIgnores& ignores, SystemHandle dir, std::string_view name, std::size_t base,
                      const std::string& prefix)
{
    SystemHandle git = NO_HANDLE;
    int error = open_subfolder(dir, ".git", git);
    if (error == ENOENT)
        return;
    // Something stands at .git: a folder, the file of a worktree, a link, or a folder that cannot
    // be opened. A repository all the same; only a folder opened here has rules to read.
    ignores.files.clear();
    std::fill(ignores.added.begin(), ignores.added.end(), 0);
    if (error != 0)
        return;
    SystemHandle info = NO_HANDLE;
    error = open_subfolder(git, "info", info);
    close_folder(git);
    if (error != 0)
        return;
    read_rule_file(ignores, info, "exclude", shown_in(name, ".git/info/exclude"), base, prefix);
    close_folder(info);
}

// Reads the rules of the folder `path` (relative to `top`, or absolute) above the folder walked.
void read_folder_above(WalkIgnores& ignores, SystemHandle top, const std::string& path, std::size_t base,
                       const std::string& prefix)
{
    SystemHandle dir = NO_HANDLE;
    if (open_folder(top, path.empty() ? "." : path.c_str(), dir) != 0)
        return;  // the walk itself reports what is wrong with the way to its folder
    start_repository(ignores, dir, path, base, prefix);
    read_rule_file(ignores, dir, ".gitignore", shown_in(path, ".gitignore"), base, prefix);
    close_folder(dir);
}

}  // namespace

void start_walk_ignores(WalkIgnores& ignores, SystemHandle top, std::string_view name, std::size_t base)
{
    ignores.files.clear();
    ignores.added.assign(1, 0);
    // The folders that lead to `name`, as it names them: from its start ("/" when absolute, past
    // its last ".." component, else the folder it is taken from) down to its parent. As named: a
    // link among them is followed, and what stands above where it leads is not looked at.
    std::vector<std::string_view> parts;
    for (std::size_t at = 0; at <= name.size();) {
        std::size_t slash = std::min(name.find('/', at), name.size());
        parts.push_back(name.substr(at, slash - at));
        at = slash + 1;
    }
    std::size_t first = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..")
            first = i + 1;
    }
    if (first == parts.size())
        return;  // "..", "a/..": the folder walked is the first whose rules are read
    std::string path(name.substr(0, static_cast<std::size_t>(parts[first].data() - name.data())));
    for (std::size_t i = first; i < parts.size(); ++i) {
        if (parts[i].empty() || parts[i] == ".") {
            path.append(parts[i]).append("/");
            continue;
        }
        std::string below;  // from this folder down to the one walked
        for (std::size_t j = i; j < parts.size(); ++j) {
            if (!parts[j].empty() && parts[j] != ".")
                below.append(parts[j]).append("/");
        }
        read_folder_above(ignores, top, path, base, below);
        path.append(parts[i]).append("/");
    }
}

void enter_ignore_folder(WalkIgnores& ignores, SystemHandle dir, std::string_view name)
{
    const bool top = ignores.added.size() == 1;
    ignores.added.push_back(0);
    if (top)
        start_repository(ignores, dir, name, base_of(name), {});
    read_rule_file(ignores, dir, ".gitignore", shown_in(name, ".gitignore"), base_of(name), {});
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
