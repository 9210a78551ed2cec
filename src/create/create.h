#pragma once

#include "bundle/patterns.h"
#include "bundle/carry.h"
#include "platform/inputs.h"
#include "platform/output.h"

#include <span>
#include <string>
#include <vector>

// Where the files to bundle are named: an operand of the command line, or a -T list of them.
struct Source {
    const char* path;
    bool is_list;
};

struct BundleRequest {
    // In the order given. Each operand (and each entry of a list) is the member's name and the
    // path it is read from, relative to `top`; a directory stands for the files beneath it.
    std::vector<Source> sources;
    SystemHandle top;        // the folder operands are taken relative to (-C), or current_folder()
    const char* preamble;    // a file whose lines go before the first header, or nullptr
    bool add_final_newline;  // carry a last line without a line feed by giving it one
    bool skip_refused;       // leave out, and report, each file that cannot be carried
    bool null_separated;     // list entries end at a zero byte rather than at a line feed
    CarriageReturns carriage_returns;  // --crlf: a CR before an LF is carried as part of a line end
    // --exclude and --exclude-vcs: what they exclude is left out without a word, whether an
    // operand, a list entry or something met in a walk (a folder then is not walked).
    std::vector<MemberPattern> excludes;
    // Where the bundle goes, for messages: "standard output", or -o's FILE as shown.
    std::string output_name;
    // -o: the bundle is written to a new file that replaces FILE once whole. That file, and the
    // FILE it is to replace (`replaced`, when `replaces_a_file`), are left out of a walk without a
    // word, and refused when named; a failed run leaves FILE as it was.
    bool output_is_file;
    bool replaces_a_file;
    FileStamp replaced;
};

// Writes a bundle of the files, in the order given, to `out`; or nothing at all when any of them
// cannot be carried, after reporting each one that cannot and then how many there were (with
// skip_refused: the rest, after reporting each one left out). A list or a file that cannot be
// read always fails the run. Files and lists are read into `block` to be checked, and into
// `out`'s buffer to be written. Returns the exit status: 0, or 1 when a file was refused or
// failed, or `out` failed.
int create_bundle(const BundleRequest& request, Output& out, std::span<unsigned char> block);

