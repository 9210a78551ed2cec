#include "platform/streams.h"

#include <cerrno>

namespace {

std::ptrdiff_t read_handle(void* context, unsigned char* buf, std::size_t cap)
{
    SystemHandle handle = *static_cast<const SystemHandle*>(context);
    if (handle == NO_HANDLE) {
        errno = EBADF;
        return -1;
    }
    return read_some(handle, buf, cap);
}

}  // namespace

ByteSource handle_source(SystemHandle& handle)
{
    return ByteSource{read_handle, &handle};
}
