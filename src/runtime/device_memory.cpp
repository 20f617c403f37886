#include "runtime/device_memory.h"

#include <cstdlib>
#include <new>
#include <string>

#include "base/error.h"
#include "runtime/ext_funcs.h"

namespace zarkload {
namespace {

constexpr size_t host_alignment = 4096;

int free_host(void *address) {
    std::free(address);
    return 0;
}

// Runs `call` when the runtime entries it needs are loaded; -1 otherwise.
template <typename Call>
int32_t when_loaded(bool loaded, Call call) {
    return loaded ? call() : -1;
}

// One cudaMemcpy of `kind`, which has finished when it returns.
int32_t copy_between(uint64_t dst, uint64_t src, uint64_t length, int kind) {
    if (length == 0) return 0;
    return when_loaded(gpu_funcs.cudaMemcpy != nullptr, [&] {
        return gpu_funcs.cudaMemcpy(reinterpret_cast<void *>(dst),
                                    reinterpret_cast<const void *>(src), length, kind);
    });
}

}  // namespace

std::shared_ptr<device_memory> device_memory::adopt(void *ptr, uint64_t size, int32_t device,
                                                    free_entry release) {
    try {
        return std::shared_ptr<device_memory>(new device_memory(ptr, size, device, release));
    } catch (...) {
        release(ptr);
        throw;
    }
}

std::shared_ptr<device_memory> device_memory::allocate_device(uint64_t size, int32_t device) {
    ext_funcs &g = gpu_funcs;
    if (g.cudaMalloc == nullptr || g.cudaFree == nullptr || g.cudaSetDevice == nullptr)
        throw error(error_kind::unsupported, "the GPU runtime is not loaded");
    if (int status = g.cudaSetDevice(device); status != 0) {
        throw error(error_kind::invalid_argument,
                    "cannot select device " + std::to_string(device) + " (runtime status " +
                        std::to_string(status) + ")");
    }
    void *ptr = nullptr;
    if (int status = g.cudaMalloc(&ptr, size); status != 0) {
        throw error(error_kind::io, "cannot allocate " + std::to_string(size) +
                                        " bytes of device memory (runtime status " +
                                        std::to_string(status) + ")");
    }
    return adopt(ptr, size, device, g.cudaFree);
}

std::shared_ptr<device_memory> device_memory::allocate_host(uint64_t size) {
    void *ptr = nullptr;
    if (posix_memalign(&ptr, host_alignment, size ? size : 1) != 0) throw std::bad_alloc();
    return adopt(ptr, size, -1, free_host);
}

std::shared_ptr<device_memory> device_memory::allocate_pinned(uint64_t size) {
    ext_funcs &g = gpu_funcs;
    if (g.cudaHostAlloc == nullptr || g.cudaFreeHost == nullptr)
        throw error(error_kind::unsupported, "the GPU runtime is not loaded");
    void *ptr = nullptr;
    if (int status = g.cudaHostAlloc(&ptr, size ? size : 1, 0); status != 0) {
        throw error(error_kind::io, "cannot allocate " + std::to_string(size) +
                                        " bytes of pinned host memory (runtime status " +
                                        std::to_string(status) + ")");
    }
    return adopt(ptr, size, -1, g.cudaFreeHost);
}

void device_memory::release() {
    // The exchange makes the release happen once even when an explicit
    // release races with the last owner letting go.
    if (!released_.exchange(true) && ptr_ != nullptr) free_(ptr_);
}

int32_t select_device(int32_t device) {
    return when_loaded(gpu_funcs.cudaSetDevice != nullptr,
                       [&] { return gpu_funcs.cudaSetDevice(device); });
}

int32_t synchronize_device() {
    return when_loaded(gpu_funcs.cudaDeviceSynchronize != nullptr,
                       [] { return gpu_funcs.cudaDeviceSynchronize(); });
}

int32_t copy_device_to_host(uint64_t dst, uint64_t src, uint64_t length) {
    return copy_between(dst, src, length, memcpy_device_to_host);
}

int32_t copy_host_to_device(uint64_t dst, uint64_t src, uint64_t length) {
    return copy_between(dst, src, length, memcpy_host_to_device);
}

int32_t copy_device_to_device(uint64_t dst, uint64_t src, uint64_t length) {
    if (length == 0) return 0;
    ext_funcs &g = gpu_funcs;
    return when_loaded(g.cudaMemcpy != nullptr && g.cudaDeviceSynchronize != nullptr, [&] {
        int status = g.cudaMemcpy(reinterpret_cast<void *>(dst),
                                  reinterpret_cast<const void *>(src), length,
                                  memcpy_device_to_device);
        return status != 0 ? status : g.cudaDeviceSynchronize();
    });
}

}  // namespace zarkload
