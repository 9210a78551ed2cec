#include "extract/extract.h"
#include "platform/platform.h"

int main(int argc, char** argv)
{
    return run_program(argc, argv, extract_bundle);
}
