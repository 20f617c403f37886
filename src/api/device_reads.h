// What a device read holds while it runs: the GPU runtime, loaded on first use
// and kept from being loaded again until the read is done (the loader writes
// the runtime's function table without a lock).
#pragma once

#include <shared_mutex>
#include <string>

namespace zarkload {

using gpu_runtime_hold = std::shared_lock<std::shared_mutex>;

// Holds the GPU runtime for one device read of the file `path`, loading it
// first when no load has been tried (see <zarkload/gpu_runtime.h>). Throws
// unsupported, naming `path`, when no runtime was found.
gpu_runtime_hold hold_gpu_runtime(const std::string &path);

}  // namespace zarkload
