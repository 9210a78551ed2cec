#include "platform/messages.h"

#include "platform/streams.h"

#include <cstring>
#include <string>

namespace {

// Whether a message was lost. Standard error is one stream for the whole process, so whether
// writing to it ever failed is a fact about the process too, like errno.
bool lost_a_message;

}  // namespace

void complain(std::string_view message)
{
    std::string line = std::string(PROGRAM_NAME) + ": " + std::string(message) + "\n";
    if (write_all(standard_stream(StandardStream::error), line.data(), line.size()) != 0)
        lost_a_message = true;
}

void warn(std::string_view what, std::string_view reason)
{
    complain(std::string(what) + ": " + std::string(reason));
}

bool warn_failed()
{
    return lost_a_message;
}

void report_output_failure(int error)
{
    warn("standard output", std::strerror(error));
}

int print_text(std::string_view text)
{
    if (int error = write_all(standard_stream(StandardStream::output), text.data(), text.size())) {
        report_output_failure(error);
        return 1;
    }
    return 0;
}
