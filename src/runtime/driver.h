// The direct-storage driver (cuFile under CUDA, hipFile under HIP): its load
// step and the process-wide driver state.
#pragma once

namespace zarkload {

// Loads the driver that matches the loaded runtime into entries 0-8 of
// gpu_funcs, or installs the host substitutes there when none is usable.
// REQUIRES: a runtime was loaded.
void load_driver_functions(bool init_log);

// Forgets any earlier driver load (the loader calls it when it falls back to
// the host substitutes).
void clear_cufile_found();

bool is_cufile_found();

}  // namespace zarkload
