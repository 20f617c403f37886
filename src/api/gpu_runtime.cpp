// Loading the GPU runtime for the C++ API: once found it stays, and a load
// never runs while a device read is in flight.
#include <zarkload/gpu_runtime.h>

#include <cstdlib>
#include <mutex>

#include "api/device_reads.h"
#include "base/error.h"
#include "runtime/ext_funcs.h"

namespace zarkload {
namespace {

// Device reads hold it shared; a load holds it alone.
std::shared_mutex runtime_mutex;
// Guarded by runtime_mutex: whether a load ran, and what it searched.
bool load_tried = false;
std::string searched;

bool runtime_found() { return is_cuda_found() || is_hip_found(); }

// REQUIRES: runtime_mutex held alone.
bool load_locked(const std::string &library) {
    // The core's loader may have run already, for the Python package.
    if (runtime_found()) return true;
    load_library_functions(library);
    load_tried = true;
    searched = library.empty() ? "libcudart.so, libamdhip64.so" : library;
    return runtime_found();
}

std::string library_from_environment() {
    const char *named = std::getenv("ZARKLOAD_GPU_RUNTIME");
    return named == nullptr ? "" : named;
}

}  // namespace

bool load_gpu_runtime(const std::string &library) {
    std::unique_lock<std::shared_mutex> alone(runtime_mutex);
    return load_locked(library);
}

gpu_runtime_hold hold_gpu_runtime(const std::string &path) {
    gpu_runtime_hold shared(runtime_mutex);
    if (!load_tried && !runtime_found()) {
        shared.unlock();
        {
            std::unique_lock<std::shared_mutex> alone(runtime_mutex);
            if (!load_tried) load_locked(library_from_environment());
        }
        shared.lock();
    }
    if (!runtime_found()) {
        throw error(error_kind::unsupported,
                    path + ": cannot read to device memory: no GPU runtime found (searched " +
                        searched +
                        "; a library that is missing, lacks required functions or reports no "
                        "device does not count); name the runtime library with "
                        "zarkload::load_gpu_runtime or ZARKLOAD_GPU_RUNTIME");
    }
    return shared;
}

}  // namespace zarkload
