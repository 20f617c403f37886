#include "runtime/driver.h"

#include "runtime/ext_funcs.h"

namespace zarkload {
namespace {

bool cufile_found = false;

}  // namespace

void load_driver_functions(bool /*init_log*/) {
    // No driver is loaded yet: a loaded runtime works with the host
    // substitutes for the direct-storage entries.
    cufile_found = false;
    install_host_driver_entries(gpu_funcs);
    gpu_funcs.cuFileRead = nullptr;
}

void clear_cufile_found() { cufile_found = false; }

bool is_cufile_found() { return cufile_found; }

}  // namespace zarkload
