// Between the start-up and the member files: what a fatal signal must undo.
#pragma once

// Removes the temporary file of the member in progress, if any. Async-signal-safe.
void remove_member_in_progress();
