// The process around unbundle's work: standard descriptors and signals.
#pragma once

// Claims descriptors 0, 1 and 2 (a closed one is held with /dev/null, and `input_was_closed` tells
// of standard input), and arranges that every signal that would end the process first removes the
// member file in progress. Returns 0, or the errno value of what could not be set up.
int start_process(bool& input_was_closed);
