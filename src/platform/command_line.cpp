/*
 * Turns argv into a stream of Arguments for a command. next_argument takes one word at a time from
 * the ArgumentReader: words starting with "--" go to read_long, and other words starting with "-"
 * go to read_short. read_short keeps the rest of a cluster in reader.cluster, so later calls
 * finish that cluster before taking a new word. Faults come back as mistake Arguments and are not
 * printed there. read_command_line feeds each option and operand to the caller's taker and turns
 * the first mistake into a usage error. Every value points into argv, including the text after
 * '=', or is nullptr.
 */
#include "platform/command_line.h"

#include "bundle/display.h"
#include "bundle/names.h"
#include "platform/messages.h"

#include <algorithm>
#include <cstring>

namespace {

Argument option(int code, const char* value)
{
    return Argument{ArgumentKind::option, code, value, {}};
}

Argument mistake(std::string what)
{
    return Argument{ArgumentKind::mistake, 0, nullptr, std::move(what)};
}

// "option '--name' ...", naming the option as the user wrote it.
std::string about(std::string_view written)
{
    return "option '" + escape_name(written) + "' ";
}

Argument read_long(const CommandLine& line, ArgumentReader& reader, std::string_view text)
{
    // With no '=', find gives npos and written is the whole word; "--dir=x" gives written "--dir"
    // and has_value true.
    std::string_view written = text.substr(0, text.find('='));  // "--name"
    std::string_view name = written.substr(2);
    const bool has_value = written.size() < text.size();
    const KnownOption* found = nullptr;
    int matches = 0;
    std::string candidates;
    // A name matches every option whose long name begins with it. With "directory" and "dry-run"
    // known, "--d" matches both and is ambiguous, listing "--directory, --dry-run". An exact name
    // ends the search as the only match. An empty name, as in "--=x", matches nothing and is
    // reported unknown.
    for (const KnownOption& known : line.options) {
        if (!known.long_name || name.empty() || !std::string_view(known.long_name).starts_with(name))
            continue;
        found = &known;
        if (name == known.long_name) {  // a whole name wins over the longer ones it begins
            matches = 1;
            break;
        }
        ++matches;
        candidates += std::string(candidates.empty() ? "" : ", ") + "--" + known.long_name;
    }
    if (matches > 1)
        return mistake(about(written) + "is ambiguous (" + candidates + ")");
    if (!found)
        return mistake("unknown option '" + escape_name(written) + "'");
    if (!found->takes_argument) {
        // An optional argument is only ever taken after '='; "--name VALUE" leaves VALUE as an
        // operand.
        if (has_value && found->optional_argument)
            return option(found->code, text.data() + written.size() + 1);
        if (has_value)
            return mistake(about(written) + "takes no argument");
        return option(found->code, nullptr);
    }
    if (has_value)
        return option(found->code, text.data() + written.size() + 1);
    // The next word is taken as the argument even if it starts with '-'.
    if (reader.next >= reader.argc)
        return mistake(about(written) + "needs an argument");
    return option(found->code, reader.argv[reader.next++]);
}

Argument read_short(const CommandLine& line, ArgumentReader& reader)
{
    // The cluster moves past this letter before the lookup, so a following letter or argument
    // starts at reader.cluster.
    const char c = *reader.cluster++;
    const std::string written = std::string("-") + c;
    auto found = std::find_if(line.options.begin(), line.options.end(),
                              [c](const KnownOption& known) { return known.short_name != 0 && known.short_name == c; });
    if (found == line.options.end()) {
        reader.cluster = nullptr;  // the rest of the cluster is no use once one is unknown
        return mistake("unknown option '" + escape_name(written) + "'");
    }
    if (!found->takes_argument) {
        // At the end of the cluster the next call must read a new word.
        if (*reader.cluster == '\0')
            reader.cluster = nullptr;
        return option(found->code, nullptr);
    }
    // The rest of the cluster is the argument ("-Cdir"), else the next word ("-C dir").
    const char* value = reader.cluster;
    // An option with an argument uses up the rest of the cluster either way.
    reader.cluster = nullptr;
    if (*value != '\0')
        return option(found->code, value);
    if (reader.next >= reader.argc)
        return mistake(about(written) + "needs an argument");
    return option(found->code, reader.argv[reader.next++]);
}

}  // namespace

ArgumentReader start_arguments(int argc, char** argv)
{
    // next starts at 1 to skip the program name.
    return ArgumentReader{argc, argv, 1, nullptr, false};
}

Argument next_argument(const CommandLine& line, ArgumentReader& reader)
{
    // A cluster in progress is finished before any new word is read.
    if (reader.cluster)
        return read_short(line, reader);
    for (;;) {
        if (reader.next >= reader.argc)
            return Argument{ArgumentKind::done, 0, nullptr, {}};
        const char* text = reader.argv[reader.next++];
        // A lone "-" is an operand, not an option.
        const bool looks_like_option = text[0] == '-' && text[1] != '\0';
        if (reader.options_ended || !looks_like_option)
            return Argument{ArgumentKind::operand, 0, text, {}};
        // "--" itself is never returned; after it every word, even "-x", is an operand.
        if (std::strcmp(text, "--") == 0) {
            reader.options_ended = true;
            continue;
        }
        if (text[1] == '-')
            return read_long(line, reader, text);
        // The cluster starts after the leading '-'.
        reader.cluster = text + 1;
        return read_short(line, reader);
    }
}

int usage_error(std::string_view why)
{
    complain(std::string(why) + "\nTry '" + PROGRAM_NAME + " --help'.");
    return 2;
}

std::optional<int> read_command_line(const CommandLine& line, int argc, char** argv, const ArgumentTaker& take)
{
    ArgumentReader reader = start_arguments(argc, argv);
    for (;;) {
        Argument argument = next_argument(line, reader);
        if (argument.kind == ArgumentKind::done)
            return std::nullopt;
        if (argument.kind == ArgumentKind::mistake)
            return usage_error(argument.mistake);
        // A status from the taker stops the reading; nullopt reads on.
        if (std::optional<int> status = take(argument))
            return status;
    }
}
