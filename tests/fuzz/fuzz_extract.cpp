// libFuzzer entry: arbitrary bytes through the real reader, classifier and driver, with the
// in-memory host in place of the disk, each run held against the model; and the same bytes taken
// as a file, quoted as bundle quotes it and read back. A difference aborts,
// so libFuzzer saves the input that shows it.
#include "check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string difference = check_against_model(input, seed_of(input));
    if (difference.empty())
        difference = check_quoting_round_trip(input, seed_of(input));
    if (!difference.empty()) {
        std::fprintf(stderr, "unbundle fuzz: the driver and the model differ: %s\n", difference.c_str());
        std::abort();
    }
    return 0;
}
