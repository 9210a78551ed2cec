#include "platform/windows/command_words.h"

namespace {

bool is_blank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

wchar_t fold(wchar_t c)
{
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// How many UTF-16 units the character at name[i] takes: two for a surrogate pair.
std::size_t character_length(std::wstring_view name, std::size_t i)
{
    bool pair = name[i] >= 0xD800 && name[i] <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
                name[i + 1] <= 0xDFFF;
    return pair ? 2 : 1;
}

// The program's name at line[i]: up to the next blank or, quoted, to the next quote; no
// backslash is special in it.
CommandWord read_program_name(std::wstring_view line, std::size_t& i)
{
    CommandWord program{{}, false};
    if (i < line.size() && line[i] == L'"') {
        std::size_t close = line.find(L'"', i + 1);
        std::size_t end = close == std::wstring_view::npos ? line.size() : close;
        program.text.assign(line.substr(i + 1, end - i - 1));
        i = close == std::wstring_view::npos ? line.size() : close + 1;
    }
    while (i < line.size() && !is_blank(line[i]))
        program.text += line[i++];
    return program;
}

// A run of backslashes at line[i]: before a quote, 2n stand for n and leave the quote to quote,
// 2n+1 stand for n and a literal quote; elsewhere each stands for itself.
void read_backslashes(std::wstring_view line, std::size_t& i, std::wstring& text)
{
    std::size_t run = 0;
    while (i < line.size() && line[i] == L'\\') {
        ++run;
        ++i;
    }
    if (i >= line.size() || line[i] != L'"') {
        text.append(run, L'\\');
        return;
    }
    text.append(run / 2, L'\\');
    if (run % 2 == 1) {
        text += L'"';
        ++i;
    }
}

// The word that begins at line[i], up to a blank outside quotes or the end.
CommandWord read_word(std::wstring_view line, std::size_t& i)
{
    CommandWord word{{}, false};
    bool quoted = false;
    while (i < line.size() && (quoted || !is_blank(line[i]))) {
        const wchar_t c = line[i];
        if (c == L'\\') {
            read_backslashes(line, i, word.text);
        } else if (c == L'"' && quoted && i + 1 < line.size() && line[i + 1] == L'"') {
            word.text += L'"';  // two quotes inside quotes stand for one
            i += 2;
        } else if (c == L'"') {
            quoted = !quoted;
            ++i;
        } else {
            word.wildcards = word.wildcards || ((c == L'*' || c == L'?') && !quoted);
            word.text += c;
            ++i;
        }
    }
    return word;
}

}  // namespace

std::vector<CommandWord> split_command_line(std::wstring_view line)
{
    std::vector<CommandWord> words;
    std::size_t i = 0;
    words.push_back(read_program_name(line, i));
    for (;;) {
        while (i < line.size() && is_blank(line[i]))
            ++i;
        if (i >= line.size())
            return words;
        words.push_back(read_word(line, i));
    }
}

bool wildcard_match(std::wstring_view pattern, std::wstring_view name)
{
    // The last * seen, and where in `name` its run would end if the rest fails: one step of
    // backtracking is enough, as each later * can only take more.
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = std::wstring_view::npos;
    std::size_t resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == L'?') {
            ++p;
            n += character_length(name, n);
        } else if (p < pattern.size() && fold(pattern[p]) == fold(name[n])) {
            ++p;
            ++n;
        } else if (star != std::wstring_view::npos) {
            p = star + 1;
            resume += character_length(name, resume);
            n = resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*')
        ++p;
    return p == pattern.size();
}
