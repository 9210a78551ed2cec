/* What a shared libunbundle exports: the public interface alone. A static library, and the
   Windows build (static only), need no mark. */
#ifndef UNBUNDLE_EXPORT_H
#define UNBUNDLE_EXPORT_H

#if defined(__GNUC__) && !defined(_WIN32)
#define UNBUNDLE_API __attribute__((visibility("default")))
#else
#define UNBUNDLE_API
#endif

#endif
