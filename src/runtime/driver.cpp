// The driver step of the loader and the driver state it leaves behind.
#include "runtime/driver.h"

#include "base/log.h"
#include "runtime/dynlib.h"
#include "runtime/ext_funcs.h"

namespace zarkload {
namespace {

bool cufile_found = false;
int32_t driver_version = 0;

// Library and symbol names of one driver flavour, in entry order.
struct driver_names {
    const char *library;
    const char *version_query;  // null: the flavour has none
    const char *driver_open, *driver_close, *set_max_direct_io_size,
        *set_max_pinned_mem_size, *buf_register, *buf_deregister, *handle_register,
        *handle_deregister, *read;
};

constexpr driver_names cufile_names = {
    "libcufile.so.0", "cuFileGetVersion", "cuFileDriverOpen", "cuFileDriverClose",
    "cuFileDriverSetMaxDirectIOSize", "cuFileDriverSetMaxPinnedMemSize", "cuFileBufRegister",
    "cuFileBufDeregister", "cuFileHandleRegister", "cuFileHandleDeregister", "cuFileRead"};

constexpr driver_names hipfile_names = {
    "libhipfile.so", nullptr, "hipFileDriverOpen", "hipFileDriverClose",
    "hipFileDriverSetMaxDirectIOSize", "hipFileDriverSetMaxPinnedMemSize", "hipFileBufRegister",
    "hipFileBufDeregister", "hipFileHandleRegister", "hipFileHandleDeregister", "hipFileRead"};

// Asks cuFile for its version; a driver that cannot tell gets a warning, since
// callers then cannot judge which features it has.
void query_version(const dynlib &lib, const driver_names &n) {
    int (*get_version)(int *) = nullptr;
    if (lib.resolve(get_version, n.version_query)) {
        int version = 0;
        if (get_version(&version) == 0) driver_version = version;
    }
    if (driver_version == 0)
        error_line("[WARN] %s is loaded but its version is unknown", n.library);
}

// Resolves entries 0-8 of gpu_funcs, storing each result; tells whether all
// nine resolved.
bool resolve_driver_entries(const dynlib &lib, const driver_names &n) {
    ext_funcs &g = gpu_funcs;
    bool all = true;
    all &= lib.resolve(g.cuFileDriverOpen, n.driver_open);
    all &= lib.resolve(g.cuFileDriverClose, n.driver_close);
    all &= lib.resolve(g.cuFileDriverSetMaxDirectIOSize, n.set_max_direct_io_size);
    all &= lib.resolve(g.cuFileDriverSetMaxPinnedMemSize, n.set_max_pinned_mem_size);
    all &= lib.resolve(g.cuFileBufRegister, n.buf_register);
    all &= lib.resolve(g.cuFileBufDeregister, n.buf_deregister);
    all &= lib.resolve(g.cuFileHandleRegister, n.handle_register);
    all &= lib.resolve(g.cuFileHandleDeregister, n.handle_deregister);
    all &= lib.resolve(g.cuFileRead, n.read);
    return all;
}

void log_loaded(bool log, bool hip, const char *library) {
    if (hip) {
        init_log_line(log, "[DEBUG] loaded: %s\n", library);
        return;
    }
    init_log_line(log, "[DEBUG] loaded: %s (ver: %d.%d.%d)\n", library, driver_version / 1000,
                  (driver_version % 1000) / 10, driver_version % 10);
}

void try_driver(const driver_names &n, bool hip, bool log) {
    dynlib lib(n.library);
    if (!lib.is_open()) {
        init_log_line(log, "[DEBUG] %s is not installed. fallback\n", n.library);
        return;
    }
    if (!hip) query_version(lib, n);
    if (resolve_driver_entries(lib, n)) {
        log_loaded(log, hip, n.library);
        cufile_found = true;
    } else {
        init_log_line(log, "[DEBUG] %s does not contain required GDS functions. fallback\n",
                      n.library);
    }
}

}  // namespace

void load_driver_functions(bool init_log) {
    cufile_found = false;
    const bool hip = runtime_is_hip();
    try_driver(hip ? hipfile_names : cufile_names, hip, init_log);
    if (!cufile_found) {
        install_host_driver_entries(gpu_funcs);
        gpu_funcs.cuFileRead = nullptr;
    }
}

void clear_cufile_found() { cufile_found = false; }

bool is_cufile_found() { return cufile_found; }

int32_t cufile_version() { return driver_version; }

}  // namespace zarkload
