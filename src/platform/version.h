// The version both commands print for --version: the library's, from the project's one number
// (include/unbundle/version.h, made by CMakeLists.txt from project()).
#pragma once

#include "unbundle/version.h"

#define UNBUNDLE_VERSION UNBUNDLE_VERSION_STRING
