// The name messages go under in a program that embeds the library. Each command defines its own
// in its main.cpp; this file holds nothing else, so that a static link takes it only where no
// other definition is met first.
#include "platform/messages.h"

const char* const PROGRAM_NAME = "unbundle";
