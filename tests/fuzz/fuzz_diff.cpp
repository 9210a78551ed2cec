// libFuzzer entry for the line diff: the input is two texts, split at its first zero byte (the
// second is the rest; without one, the first half and the second). Whatever hunks are printed,
// applied strictly to the first text, must give the second exactly; texts that differ must print
// some, equal ones none. Bytes 0x01 become CR LF, so that line ends of both kinds are met often.
#include "extract/line_diff.h"
#include "support/hunk_applier.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string text_of(std::string_view bytes)
{
    std::string text;
    for (char c : bytes) {
        if (c == '\x01')
            text += "\r\n";
        else
            text += c;
    }
    return text;
}

[[noreturn]] void differ(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "unbundle fuzz: the line diff %s: %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t split = input.find('\0');
    const bool separated = split != std::string_view::npos;
    if (!separated)
        split = input.size() / 2;
    const std::string old_text = text_of(input.substr(0, split));
    const std::string new_text = text_of(input.substr(separated ? split + 1 : split));
    std::string hunks;
    LineCounts counts{};
    if (!diff_lines(old_text, new_text, NO_COLORS, hunks, counts))
        return 0;  // past a limit: said to differ, and nothing to check
    if (hunks.empty() != (old_text == new_text))
        differ("told equal texts apart, or missed a difference", hunks);
    std::string why;
    std::optional<std::string> applied = hunk_applier::apply(old_text, hunks, why);
    if (!applied)
        differ("printed hunks that do not apply", why + "\n" + hunks);
    if (*applied != new_text)
        differ("printed hunks that give another text", hunks);
    return 0;
}
