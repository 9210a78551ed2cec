// The program entry on a POSIX system: the arguments already are bytes, and the shell has
// expanded what it expands.
#include "platform/process.h"

int main(int argc, char** argv)
{
    return command_main(argc, argv);
}
