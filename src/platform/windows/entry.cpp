// The program entry on Windows. The command line comes as one UTF-16 string: it is split as the
// C runtime splits it, the wildcards of unquoted arguments are expanded where the command asks
// for that (no Windows shell does it), and each argument is handed on as UTF-8.
#include "platform/messages.h"
#include "platform/process.h"
#include "platform/windows/command_words.h"
#include "platform/windows/system.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The names in the folder that `word` names, matching its last component; the word itself
// when nothing matches (as a shell leaves such a word), so that the command says what is
// missing. A wildcard in a folder's part is left as it stands. A name that begins with "." is
// matched only by a pattern that does too, so "*" does not pick up ".git".
void expand(const std::wstring& word, std::vector<std::wstring>& out)
{
    const std::size_t cut = word.find_last_of(L"/\\:") + 1;  // 0 when there is no folder part
    const std::wstring folder = word.substr(0, cut);
    const std::wstring pattern = word.substr(cut);
    if (folder.find_first_of(L"*?") != std::wstring::npos) {
        out.push_back(word);
        return;
    }
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    const std::wstring search = (folder.empty() ? L".\\" : folder) + L"*";
    HANDLE find = FindFirstFileExW(search.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring_view name = found.cFileName;
            bool hidden_by_dot = name.starts_with(L'.') && !pattern.starts_with(L'.');
            if (name != L"." && name != L".." && !hidden_by_dot && wildcard_match(pattern, name))
                names.emplace_back(folder + std::wstring(name));
        } while (FindNextFileW(find, &found));
        (void)FindClose(find);  // a search handle: nothing to lose
    }
    if (names.empty()) {
        out.push_back(word);
        return;
    }
    std::sort(names.begin(), names.end());
    out.insert(out.end(), names.begin(), names.end());
}

}  // namespace

int main()
{
    std::vector<CommandWord> words = split_command_line(GetCommandLineW());
    std::vector<std::wstring> wide;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // An option is never a file's name, and its value may be a pattern of the command's own.
        bool expands = i > 0 && COMMAND_EXPANDS_WILDCARDS && words[i].wildcards && !words[i].text.starts_with(L'-');
        if (expands)
            expand(words[i].text, wide);
        else
            wide.push_back(std::move(words[i].text));
    }
    std::vector<std::string> arguments(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        if (!to_utf8(wide[i], arguments[i])) {
            complain("argument " + std::to_string(i) + " is not valid UTF-16 (an unpaired surrogate)");
            return 2;
        }
    }
    std::vector<char*> argv(arguments.size() + 1, nullptr);
    std::transform(arguments.begin(), arguments.end(), argv.begin(), [](std::string& argument) { return argument.data(); });
    return command_main(static_cast<int>(arguments.size()), argv.data());
}
