#include "runtime/pinned_buffer.h"

#include "base/log.h"
#include "base/switches.h"

namespace zarkload {

std::unique_ptr<pinned_buffer> pinned_buffer::allocate(ext_funcs *funcs, uint64_t size) {
    if (funcs->cudaHostAlloc == nullptr || funcs->cudaFreeHost == nullptr) return nullptr;
    void *address = nullptr;
    if (funcs->cudaHostAlloc(&address, size, 0) != 0) return nullptr;
    std::unique_ptr<pinned_buffer> buffer;
    try {
        buffer.reset(new pinned_buffer(static_cast<char *>(address), size, funcs->cudaFreeHost));
    } catch (...) {
        funcs->cudaFreeHost(address);
        throw;
    }
    add_bounce_buffer_bytes(size);
    return buffer;
}

pinned_buffer::~pinned_buffer() {
    release_(data_);
    debug_line("[DEBUG] cudaFreeHost, addr=%p, size=%li\n", static_cast<void *>(data_),
               static_cast<long>(size_));
    sub_bounce_buffer_bytes(size_);
}

}  // namespace zarkload
