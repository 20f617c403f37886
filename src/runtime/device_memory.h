// Memory that device loads hand to their callers, and the few runtime calls
// that work on it from the calling thread.
//
// A device_memory is one allocation: device memory from the loaded GPU
// runtime, or aligned host memory for host copies of device tensors. It is
// shared (std::shared_ptr) by everything that hands out parts of it, and is
// released exactly once: by the last owner to let go, or earlier by an
// explicit release() from a caller that knows no part of it escaped. Nothing
// here touches Python, so the last owner may be any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace zarkload {

class device_memory {
public:
    // Selects `device` on the calling thread, then allocates `size` bytes of
    // its memory through gpu_funcs. Throws zarkload::error naming the
    // failing call and its status: unsupported without a GPU runtime,
    // invalid_argument for a device it cannot select, io when it allocates
    // nothing.
    static std::shared_ptr<device_memory> allocate_device(uint64_t size, int32_t device);
    // `size` bytes of 4096-aligned host memory. Throws std::bad_alloc.
    static std::shared_ptr<device_memory> allocate_host(uint64_t size);
    // `size` bytes of pinned host memory from the GPU runtime (gpu_funcs),
    // the fastest source of host-to-device copies. Throws zarkload::error
    // naming the runtime status (unsupported without a GPU runtime, io when
    // it allocates nothing).
    static std::shared_ptr<device_memory> allocate_pinned(uint64_t size);

    ~device_memory() { release(); }
    device_memory(const device_memory &) = delete;
    device_memory &operator=(const device_memory &) = delete;

    // Frees the memory now; later calls, and the destructor, do nothing.
    void release();

    uint64_t address() const { return reinterpret_cast<uint64_t>(ptr_); }
    uint64_t size() const { return size_; }
    // The device index, or -1 for host memory.
    int32_t device() const { return device_; }
    bool released() const { return released_.load(); }

private:
    using free_entry = int (*)(void *);
    device_memory(void *ptr, uint64_t size, int32_t device, free_entry release)
        : ptr_(ptr), size_(size), device_(device), free_(release) {}
    // Owns `ptr` from now on; on failure frees it with `release` and throws.
    static std::shared_ptr<device_memory> adopt(void *ptr, uint64_t size, int32_t device,
                                                free_entry release);

    void *const ptr_;
    std::atomic<bool> released_{false};
    uint64_t size_;
    int32_t device_;
    // Kept from the allocation, so that a later load cannot hand the memory to
    // a runtime that did not allocate it.
    free_entry free_;
};

// Runtime calls on the calling thread through gpu_funcs. Each returns the
// runtime's status (0 for success), or -1 when the entry is not loaded.
int32_t select_device(int32_t device);
int32_t synchronize_device();
// A device-to-host copy; it has finished when the call returns.
int32_t copy_device_to_host(uint64_t dst, uint64_t src, uint64_t length);
// A host-to-device copy; it has finished when the call returns.
int32_t copy_host_to_device(uint64_t dst, uint64_t src, uint64_t length);
// A copy within device memory followed by a device synchronize, so that it
// has finished when the call returns.
int32_t copy_device_to_device(uint64_t dst, uint64_t src, uint64_t length);

}  // namespace zarkload
