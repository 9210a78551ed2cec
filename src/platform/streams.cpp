/*
 * The source points at the caller's handle, which must outlive it; each read uses the handle's
 * current value.
 */
#include "platform/streams.h"

namespace {

std::ptrdiff_t read_handle(void* context, unsigned char* buf, std::size_t cap)
{
    return read_some(*static_cast<const SystemHandle*>(context), buf, cap);
}

}  // namespace

ByteSource handle_source(SystemHandle& handle)
{
    return ByteSource{read_handle, &handle};
}
