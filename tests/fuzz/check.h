// The fuzz target's oracle, also run over the seed corpus by the model test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A seed for the in-memory host, taken from the input itself so that each input is read in
// its own pieces and a saved crash replays exactly.
std::uint64_t seed_of(std::string_view input);

// Runs the real driver on `input` through the in-memory host and holds what it did against the
// model: the same members in the same order with the same names and bytes, the same refusals
// and failures reported, the same exit status. Returns "" when they agree, else what differs.
std::string check_against_model(std::string_view input, std::uint64_t seed);

// The writing side held to both readers: `input`, taken as a file (given a last line feed if it
// lacks one), is quoted as bundle quotes it and put in a bundle, which the driver must read back
// as the file, and the model of a reader that knows nothing of quoting as the file with one ">"
// more on exactly its quoted lines. Files bundle would refuse for other bytes are passed over.
// Returns "" when all agree, else what differs.
std::string check_quoting_round_trip(std::string_view input, std::uint64_t seed);
