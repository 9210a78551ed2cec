#pragma once
// The BUNDLE operands, opened and looked into before anything is written, so that one mistake
// among them stops the run while nothing has changed yet.

#include "platform/streams.h"

#include <span>
#include <vector>

// Opens every BUNDLE before any member is written, and reads each one that can be read again
// (a file; a folder, whose read fails) up to its first marker line, so that a mistake among them
// (tar's habit of naming members after the bundle) stops the run before it changes anything.
// A FIFO or a device cannot be read twice: it is held open in `held`, beside its name, and not
// looked into. Standard input is neither opened nor looked into. Returns 0, or 2 after reporting
// each BUNDLE that cannot be opened or holds no marker line; `held` is filled either way.
int check_bundles(const std::vector<const char*>& bundles, bool operands_may_be_names, std::span<unsigned char> block,
                  std::vector<SystemHandle>& held);

// Closes what check_bundles held open, for a run that stops before reading them.
void close_held(const std::vector<SystemHandle>& held);

// Opens one BUNDLE into `handle`: "-" is standard input, and `held` a handle check_bundles kept
// open. False after reporting why it cannot be opened.
bool open_bundle(const char* operand, SystemHandle held, SystemHandle& handle);
