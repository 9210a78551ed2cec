#pragma once

// Unpacks the bundle on standard input into the current directory. Returns the exit status:
// 0 when the end line was met and every member was written, 1 otherwise.
int extract_bundle();
