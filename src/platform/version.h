// The version both commands print for --version. The build passes it in (CMakeLists.txt, from the
// project's version); compiled without it, a command says "unknown" rather than fail to build.
#pragma once

#ifndef UNBUNDLE_VERSION
#define UNBUNDLE_VERSION "unknown"
#endif
