// The command-line reader both commands share: each command line read to its end, every argument
// shown as one word, so that order, clusters, attached arguments and mistakes are all in view.
#include "platform/command_line.h"
#include "platform/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Messages from the host layer begin with this (one definition for the host tests).
const char* const PROGRAM_NAME = "platform_tests";

namespace {

constexpr KnownOption OPTIONS[] = {
    {"directory", 'C', true, 'C'}, {"keep", 'k', false, 'k'},       {"verbose", 'v', false, 'v'},
    {"version", 0, false, 'V'},    {"files-from", 'T', true, 'T'},  {"file", 0, true, 'F'},
    {"color", 0, false, 'c', true},
};
constexpr CommandLine LINE{OPTIONS};

// "C=out" for an option with its argument, "k" without, "[x]" for an operand, "!why" for a mistake.
std::vector<std::string> read_all(std::vector<std::string> words)
{
    words.insert(words.begin(), "test");
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    ArgumentReader reader = start_arguments(static_cast<int>(argv.size()), argv.data());
    std::vector<std::string> seen;
    for (;;) {
        Argument a = next_argument(LINE, reader);
        if (a.kind == ArgumentKind::done)
            break;
        // Built by appending: GCC 12 warns wrongly (-Wrestrict) of "x" + std::string(...) here.
        std::string word;
        if (a.kind == ArgumentKind::operand) {
            word.append("[").append(a.value).append("]");
        } else if (a.kind == ArgumentKind::mistake) {
            word.append("!").append(a.mistake);
        } else {
            word.push_back(static_cast<char>(a.code));
            if (a.value)
                word.append("=").append(a.value);
        }
        seen.push_back(word);
    }
    EXPECT_EQ(next_argument(LINE, reader).kind, ArgumentKind::done) << "done stays done";
    return seen;
}

TEST(CommandLine, ArgumentsInTheOrderGiven)
{
    const struct {
        std::vector<std::string> words;
        std::vector<std::string> seen;
    } cases[] = {
        {{}, {}},
        {{"a", "-k", "b"}, {"[a]", "k", "[b]"}},
        {{"-kv"}, {"k", "v"}},
        {{"-C", "out", "-Cout", "-kCout"}, {"C=out", "C=out", "k", "C=out"}},
        {{"-C", "-k"}, {"C=-k"}},
        {{"--directory=out", "--directory", "out", "--directory="}, {"C=out", "C=out", "C="}},
        {{"--dir=a=b"}, {"C=a=b"}},
        {{"--k", "--verb", "--files=l"}, {"k", "v", "T=l"}},
        {{"--fil=l"}, {"!option '--fil' is ambiguous (--files-from, --file)"}},
        {{"--file=x"}, {"F=x"}},  // a whole name wins over a longer one it begins
        {{"--ver"}, {"!option '--ver' is ambiguous (--verbose, --version)"}},
        {{"-", "--", "-k", "--", "--bogus"}, {"[-]", "[-k]", "[--]", "[--bogus]"}},
        {{"-x", "a"}, {"!unknown option '-x'", "[a]"}},
        {{"-kxv"}, {"k", "!unknown option '-x'"}},
        {{"--bogus=1"}, {"!unknown option '--bogus'"}},
        {{"--keep=yes"}, {"!option '--keep' takes no argument"}},
        {{"--kee=yes"}, {"!option '--kee' takes no argument"}},
        {{"-C"}, {"!option '-C' needs an argument"}},
        {{"-kC"}, {"k", "!option '-C' needs an argument"}},
        {{"--directory"}, {"!option '--directory' needs an argument"}},
        {{"--\x1b[31m"}, {"!unknown option '--\\x1b[31m'"}},
        {{"--="}, {"!unknown option '--'"}},
        {{"--color", "--col=always", "--color=", "never"}, {"c", "c=always", "c=", "[never]"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_all(c.words), c.seen) << testing::PrintToString(c.words);
}

}  // namespace
