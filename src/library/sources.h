// A public Source opened as the reader and the driver read: a file, a handle, a std::istream or
// bytes in memory, each behind one ByteSource.
#pragma once

#include "bundle/bundle.h"
#include "platform/streams.h"
#include "unbundle/unbundle.hpp"

#include <istream>
#include <string>
#include <string_view>

struct OpenSource {
    ByteSource source;
    SystemHandle handle = NO_HANDLE;
    bool owned = false;  // opened here from a path: closed by close_source
    std::string_view rest;
    std::istream* stream = nullptr;
    std::string name;  // as messages show it
};

// Opens `source` into `open`, whose ByteSource then points into `open` itself: it must not move.
unbundle::Error open_source(const unbundle::Source& source, OpenSource& open);
void close_source(OpenSource& open);

// The library's settings in the words of the layers below.
NameRules internal_rules(unbundle::NameRules rules);
LineEnd internal_line_end(unbundle::LineEnd line_end);
