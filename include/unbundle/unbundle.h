/* libunbundle's C interface, for C and for other languages' foreign function interfaces: parse a
   bundle held in memory into members, and unpack a bundle into a folder with the command's
   promises. The C++ interface (unbundle.hpp) offers more. Every name begins with unbundle_; no
   function keeps a pointer it is given after it returns. */
#ifndef UNBUNDLE_H
#define UNBUNDLE_H

#include "unbundle/export.h"
#include "unbundle/version.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version the library was built as: UNBUNDLE_VERSION_STRING of its own headers. */
UNBUNDLE_API const char* unbundle_version(void);

/* What unbundle_parse gives: the members, or why there are none. */
typedef struct unbundle_members unbundle_members;

/* Parses the `size` bytes at `bytes` into *members, which the caller frees with
   unbundle_members_free whatever the outcome. Returns 0, or not 0 when the bundle has no header
   line, no end line, or a member whose name the system's rules refuse (unbundle_members_error
   says which); *members then holds the members before the problem. */
UNBUNDLE_API int unbundle_parse(const char* bytes, size_t size, unbundle_members** members);
UNBUNDLE_API size_t unbundle_members_count(const unbundle_members* members);
/* The member at `index`: its name and its contents, each ended by a zero byte (neither holds one),
   their sizes in *size where `size` is not NULL. Valid until unbundle_members_free. */
UNBUNDLE_API const char* unbundle_member_name(const unbundle_members* members, size_t index, size_t* size);
UNBUNDLE_API const char* unbundle_member_contents(const unbundle_members* members, size_t index, size_t* size);
/* Why unbundle_parse failed; "" when it did not. */
UNBUNDLE_API const char* unbundle_members_error(const unbundle_members* members);
UNBUNDLE_API void unbundle_members_free(unbundle_members* members);

/* A member's fate in an unpacking, or (UNBUNDLE_MESSAGE) a problem with the run. */
enum unbundle_fate {
    UNBUNDLE_WRITTEN = 0, /* it stands at its name */
    UNBUNDLE_KEPT = 1,    /* what stood at its name stays */
    UNBUNDLE_REFUSED = 2, /* its name cannot be a file's */
    UNBUNDLE_FAILED = 3,  /* putting it in place failed */
    UNBUNDLE_MESSAGE = 4, /* `name` is what the problem is about (the input, a member) */
    UNBUNDLE_UNCHANGED = 5 /* the file at its name already held it, and was left as it was */
};

/* Told each member's fate, in bundle order, and each message the command would print, as
   UNBUNDLE_MESSAGE, in order: a member's own messages come before its fate. `reason` is "" when
   there is none to tell. The strings are valid during the call only. */
typedef void (*unbundle_report)(void* context, enum unbundle_fate fate, const char* name, const char* reason);

/* Flags for the unpacking functions. */
#define UNBUNDLE_KEEP_OLD_FILES 1u /* a member never replaces what stands at its name */
#define UNBUNDLE_SKIP_OLD_FILES 2u /* as UNBUNDLE_KEEP_OLD_FILES, and that is no failure */
#define UNBUNDLE_MARKDOWN 4u       /* each member's contents are the fenced block after its header */
#define UNBUNDLE_ALL_OR_NOTHING 8u /* every member takes its name, or none does (RunOptions::all_or_nothing) */

/* Unpacks the bundle in the file `path` (unbundle_unpack_file), or read from `handle`, a file
   descriptor on POSIX or a HANDLE on Windows, which stays open (unbundle_unpack_handle), into the
   folder `folder`, which must exist. `report` may be NULL. Returns the command's exit status:
   0 when every member stands at its name and the end line was met; 1 when a member was refused,
   failed or kept; 2 when nothing could be done (the folder or the bundle could not be opened: told
   as a UNBUNDLE_MESSAGE); 4 when the bundle ended before its end line. When several apply, the
   first of 2, 4, 1. */
UNBUNDLE_API int unbundle_unpack_file(const char* path, const char* folder, unsigned flags, unbundle_report report,
                                      void* context);
UNBUNDLE_API int unbundle_unpack_handle(intptr_t handle, const char* folder, unsigned flags, unbundle_report report,
                                        void* context);

#ifdef __cplusplus
}
#endif

#endif
