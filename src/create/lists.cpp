/*
 * Reads a -T list one `block` at a time and splits it at `separator`, with `entry` carrying a name
 * cut off at the end of a block into the next read; `count` counts empty entries too, while
 * `names` leaves them out.
 */
#include "create/lists.h"

#include "bundle/bundle.h"

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <utility>

ListEntries read_list(SystemHandle fd, std::span<unsigned char> block, char separator)
{
    ListEntries list{{}, 0, 0};
    std::string entry;
    for (;;) {
        std::ptrdiff_t n = read_some(fd, block.data(), block.size());
        if (n < 0) {
            list.error = errno;
            return list;
        }
        if (n == 0)
            break;
        std::string_view rest(reinterpret_cast<const char*>(block.data()), static_cast<std::size_t>(n));
        for (;;) {
            std::size_t end = rest.find(separator);
            entry.append(rest.substr(0, end));
            // Checked after each append, so a name over LONGEST_MEMBER_NAME stops the reading
            // before its separator is even read, and is counted.
            if (entry.size() > LONGEST_MEMBER_NAME) {
                ++list.count;
                list.error = ENAMETOOLONG;
                return list;
            }
            if (end == std::string_view::npos)
                break;
            ++list.count;
            // With line feeds, "a\r\n" gives "a".
            if (separator == '\n' && entry.ends_with('\r'))
                entry.pop_back();
            if (!entry.empty())
                list.names.push_back(std::move(entry));
            entry.clear();
            rest.remove_prefix(end + 1);
        }
    }
    if (separator == '\n' && entry.ends_with('\r'))
        entry.pop_back();  // the last entry's, without its line feed
    // A tail left without a separator is one more entry, but an empty tail is not, so a list
    // ending in its separator gains no extra count.
    if (!entry.empty()) {
        ++list.count;
        list.names.push_back(std::move(entry));
    }
    return list;
}
