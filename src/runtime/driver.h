// The direct-storage driver (cuFile under CUDA, hipFile under HIP): its load
// step, the process-wide driver state and the one record we hand it.
//
// The driver is reached only through entries 0-8 of gpu_funcs. When no usable
// driver is found those entries hold the host substitutes (entry 8 absent),
// so the direct-storage reader falls back to positional reads.
#pragma once

#include <cstdint>

namespace zarkload {

// The file description passed to the driver's handle registration: the kind
// of handle, the handle itself and no file-system operations. The layout is
// the one both drivers expect.
struct driver_file_descriptor {
    int32_t handle_type;
    union {
        int fd;
        void *opaque;
    } handle;
    const void *fs_ops;
};

// Handle kind for a plain POSIX file descriptor.
constexpr int32_t driver_handle_type_posix_fd = 1;

// Loads the driver that matches the loaded runtime into entries 0-8 of
// gpu_funcs, or installs the host substitutes there when none is usable.
// REQUIRES: a runtime was loaded.
void load_driver_functions(bool init_log);

// Forgets any earlier driver load (the loader calls it when it falls back to
// the host substitutes).
void clear_cufile_found();

bool is_cufile_found();
// Version reported by cuFile; 0 until a version query has succeeded.
int32_t cufile_version();

}  // namespace zarkload
