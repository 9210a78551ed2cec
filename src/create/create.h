#pragma once

#include <span>

struct BundleRequest {
    std::span<char* const> files;  // each is the member's name and the path it is read from
    const char* preamble;          // a file whose lines go before the first header, or nullptr
    bool add_final_newline;        // carry a last line without a line feed by giving it one
};

// Writes a bundle of the files, in the order given, to standard output; or nothing at all when
// any of them cannot be carried, after reporting each one that cannot. Returns the exit status:
// 0, or 1 when a file was refused or failed, or standard output failed.
int create_bundle(const BundleRequest& request);

// Prints what unbundle would make of the bundle on standard input, creating nothing: one line
// per member, then whether the end line was found. Returns the status unbundle would return
// (1 for a refused name or a missing end line), or 1 when standard output failed.
int list_bundle();
