// The one device operation the payload decoders need: put host bytes into
// device memory and wait until they are there.
//
// The decoders sit beside the file formats and know nothing of the GPU
// runtime. The runtime layer installs its copy here when the core library is
// loaded; the copy reads the runtime's tables at each call, so it follows
// every later load of the runtime.
#pragma once

#include <cstddef>

namespace zarkload {

enum class device_copy_status {
    done,
    runtime_not_loaded,  // no copy installed, or the runtime lacks a copy or a synchronize
    copy_failed,
    synchronize_failed,
};

// Copies `length` bytes from host `source` to device `destination`, then
// waits for the device.
using device_copy_function = device_copy_status (*)(void *destination, const void *source,
                                                    size_t length);

void install_device_copy(device_copy_function copy);

// The installed copy, or runtime_not_loaded when none is.
device_copy_status copy_host_to_device_and_wait(void *destination, const void *source,
                                                size_t length);

}  // namespace zarkload
