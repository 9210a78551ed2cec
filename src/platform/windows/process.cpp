// Start-up on Windows: what Ctrl-C, Ctrl-Break and closing the console do.
#include "platform/process.h"

#include "platform/windows/member_files.h"
#include "platform/windows/system.h"

#include <cerrno>

namespace {

// Runs on a thread of its own while the others go on; member_files.h says how the two meet. An
// event that the process was started to ignore (Ctrl-C in a new process group) never gets here.
BOOL WINAPI on_console_event(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The status the system's own handler ends the process with.
        end_process_with_members_removed(STATUS_CONTROL_C_EXIT);
    default:
        return FALSE;
    }
}

}  // namespace

int set_up_process_for_files()
{
    // Standard handles need no claiming here: a member's file never takes a closed one's place.
    return SetConsoleCtrlHandler(on_console_event, TRUE) ? 0 : last_errno();
}

int set_up_process_for_streams()
{
    // No file-size signal to turn into an error: a write past a limit already fails as one.
    return 0;
}

int with_signals_held(const std::function<int()>& start)
{
    // The console control handler runs on a thread of its own, whatever the others are doing:
    // nothing to hold back.
    return start();
}

int usable_processors()
{
    // One member at a time on Windows (README): by their rule, no writer threads join in.
    return 1;
}

// Windows counts no handles against a limit a run could meet.
int spare_descriptors(int wanted)
{
    return wanted;
}

// RtlGenRandom, exported by ADVAPI32 under this name: the system's own generator, on every version.
extern "C" BOOLEAN NTAPI SystemFunction036(PVOID buffer, ULONG length);

int unforeseeable_bytes(void* out, std::size_t count)
{
    return SystemFunction036(out, static_cast<ULONG>(count)) ? 0 : EIO;
}
