/* unpack BUNDLE FOLDER: unpacks BUNDLE into FOLDER as unbundle does, and says what became of
   each member. */
#include <unbundle/unbundle.h>

#include <stdio.h>

static void report(void* context, enum unbundle_fate fate, const char* name, const char* reason)
{
    static const char* const words[] = {"written", "kept", "refused", "failed", "message"};
    (void)context;
    printf("%s\t%s%s%s\n", words[fate], name, *reason ? "\t" : "", reason);
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: unpack BUNDLE FOLDER\n");
        return 2;
    }
    return unbundle_unpack_file(argv[1], argv[2], 0, report, NULL);
}
