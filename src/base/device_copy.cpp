/*
 * Holds one installed host-to-device copy in an atomic pointer. install_device_copy publishes it
 * with release ordering, and each copy call loads it with acquire and forwards the arguments, or
 * reports runtime_not_loaded.
 */
#include "base/device_copy.h"

#include <atomic>

namespace zarkload {
namespace {

std::atomic<device_copy_function> installed_copy{nullptr};

}  // namespace

void install_device_copy(device_copy_function copy) {
    installed_copy.store(copy, std::memory_order_release);
}

device_copy_status copy_host_to_device_and_wait(void *destination, const void *source,
                                                size_t length) {
    device_copy_function copy = installed_copy.load(std::memory_order_acquire);
    if (copy == nullptr) return device_copy_status::runtime_not_loaded;
    return copy(destination, source, length);
}

}  // namespace zarkload
