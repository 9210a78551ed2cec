// Reading a command line, for both commands: options and operands in any order, short options
// alone or clustered ("-tv", "-Cdir", "-C dir"), long ones whole or by an unambiguous beginning
// ("--directory=dir", "--directory dir", "--dir dir"), and "--" ending the options. Arguments come
// back one at a time, in the order given, so that a command can act on their order (bundle's -T
// lists keep their place among its FILEs; --help answers at once). Both commands read and refuse
// options with this one reader, in the same words.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct KnownOption {
    const char* long_name;  // without the "--", or nullptr
    char short_name;        // or 0
    bool takes_argument;
    int code;               // what an Argument names the option by
    // Without takes_argument: the long form may still carry one, "--name=VALUE" ("--name" alone
    // gives none), as --color does.
    bool optional_argument = false;
};

struct CommandLine {
    std::span<const KnownOption> options;
};

struct ArgumentReader {
    int argc;
    char** argv;
    int next;             // argv[next] is read next
    const char* cluster;  // the rest of a cluster of short options being read, or nullptr
    bool options_ended;   // "--" was met: all the rest are operands
};

enum class ArgumentKind { option, operand, mistake, done };

struct Argument {
    ArgumentKind kind;
    int code;             // an option's code
    const char* value;    // an option's argument, or the operand; nullptr for an option without one
    std::string mistake;  // for ArgumentKind::mistake, what is wrong, for usage_error
};

// Starts reading after the program's name, argv[0].
ArgumentReader start_arguments(int argc, char** argv);

// The next argument. After ArgumentKind::done, always done.
Argument next_argument(const CommandLine& line, ArgumentReader& reader);

// Reports a usage error: "PROGRAM: WHY" and "Try 'PROGRAM --help'.", not the whole usage, which
// would bury the one line that says what is wrong. Returns the exit status of one, 2.
int usage_error(std::string_view why);

// What a command does with each option and operand it is given. Returns nothing to read on, or the
// exit status to stop with (--help has answered, or an option was refused).
using ArgumentTaker = std::function<std::optional<int>(const Argument&)>;

// Reads the whole command line in order, handing each option and operand to `take`; a mistake is
// reported as a usage error and stops the reading. Returns nothing when every argument was taken,
// else the exit status to stop with.
std::optional<int> read_command_line(const CommandLine& line, int argc, char** argv, const ArgumentTaker& take);
