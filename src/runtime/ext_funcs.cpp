// The ext_funcs tables, their host substitutes and the run-time loader.
#include "runtime/ext_funcs.h"

#include <cstdlib>
#include <cstring>

#include "base/device_copy.h"
#include "base/log.h"
#include "runtime/driver.h"
#include "runtime/dynlib.h"

namespace zarkload {
namespace {

constexpr size_t host_alignment = 4096;

// ---- Host substitutes ------------------------------------------------------

driver_status host_driver_ok() { return {0, 0}; }
driver_status host_driver_size_ok(size_t) { return {0, 0}; }
driver_status host_buf_register(const void *, size_t, int) { return {0, 0}; }
driver_status host_buf_deregister(const void *) { return {0, 0}; }

// Hands out a small heap block as the dummy file handle.
driver_status host_handle_register(void **handle, void *) {
    void *block = std::malloc(8);
    if (block == nullptr) return {driver_out_of_memory, 0};
    *handle = block;
    return {0, 0};
}

void host_handle_deregister(void *handle) { std::free(handle); }

int host_memcpy(void *dst, const void *src, size_t count, int) {
    std::memcpy(dst, src, count);
    return 0;
}

int host_memcpy_async(void *dst, const void *src, size_t count, int, void *) {
    std::memcpy(dst, src, count);
    return 0;
}

int host_ok() { return 0; }
int host_int_ok(int) { return 0; }

int host_alloc(void **address, size_t size, unsigned int) {
    void *p = nullptr;
    if (posix_memalign(&p, host_alignment, size) != 0) return runtime_out_of_memory;
    *address = p;
    return 0;
}

int host_free(void *address) {
    std::free(address);
    return 0;
}

int host_pci_bus_id(char *text, int length, int) {
    if (length > 0) text[0] = '\0';
    return 0;
}

ext_funcs make_cpu_funcs() {
    ext_funcs t{};
    install_host_driver_entries(t);
    t.cudaMemcpy = host_memcpy;
    t.cudaMemcpyAsync = host_memcpy_async;
    t.cudaDeviceSynchronize = host_ok;
    t.cudaHostAlloc = host_alloc;
    t.cudaFreeHost = host_free;
    t.cudaDeviceGetPCIBusId = host_pci_bus_id;
    t.numa_run_on_node = host_int_ok;
    t.cudaSetDevice = host_int_ok;
    return t;
}

// ---- Loader state ----------------------------------------------------------

bool runtime_loaded = false;
bool runtime_hip = false;

// Names of one runtime flavour, in the order of the entries they fill.
struct runtime_names {
    const char *device_count;
    const char *memcpy, *memcpy_async, *device_synchronize, *host_alloc, *free_host,
        *pci_bus_id, *malloc, *free, *driver_get_version, *device_get_attribute,
        *set_device;
};

constexpr runtime_names cuda_names = {
    "cudaGetDeviceCount", "cudaMemcpy", "cudaMemcpyAsync", "cudaDeviceSynchronize",
    "cudaHostAlloc", "cudaFreeHost", "cudaDeviceGetPCIBusId", "cudaMalloc", "cudaFree",
    "cudaDriverGetVersion", "cudaDeviceGetAttribute", "cudaSetDevice"};

constexpr runtime_names hip_names = {
    "hipGetDeviceCount", "hipMemcpy", "hipMemcpyAsync", "hipDeviceSynchronize",
    "hipHostMalloc", "hipHostFree", "hipDeviceGetPCIBusId", "hipMalloc", "hipFree",
    "hipDriverGetVersion", "hipDeviceGetAttribute", "hipSetDevice"};

void load_numa(bool log) {
    const char *name = "libnuma.so.1";
    dynlib lib(name);
    if (!lib.is_open()) return;
    int (*run_on_node)(int) = nullptr;
    if (lib.resolve(run_on_node, "numa_run_on_node")) {
        cpu_funcs.numa_run_on_node = run_on_node;
        gpu_funcs.numa_run_on_node = run_on_node;
        init_log_line(log, "[DEBUG] loaded: %s\n", name);
        return;
    }
    lib.close();
    init_log_line(log, "[DEBUG] %s is not installed. fallback\n", name);
    cpu_funcs.numa_run_on_node = host_int_ok;
    gpu_funcs.numa_run_on_node = host_int_ok;
}

// Resolves the runtime entries of gpu_funcs, storing each result at once (also
// a null one). Tells whether every required entry resolved.
bool resolve_runtime_entries(const dynlib &lib, const runtime_names &n, bool hip) {
    ext_funcs &g = gpu_funcs;
    lib.resolve(g.cudaMemcpy, n.memcpy);
    lib.resolve(g.cudaMemcpyAsync, n.memcpy_async);
    lib.resolve(g.cudaDeviceSynchronize, n.device_synchronize);
    lib.resolve(g.cudaHostAlloc, n.host_alloc);
    lib.resolve(g.cudaFreeHost, n.free_host);
    lib.resolve(g.cudaDeviceGetPCIBusId, n.pci_bus_id);
    lib.resolve(g.cudaMalloc, n.malloc);
    lib.resolve(g.cudaFree, n.free);
    lib.resolve(g.cudaDriverGetVersion, n.driver_get_version);
    lib.resolve(g.cudaDeviceGetAttribute, n.device_get_attribute);
    lib.resolve(g.cudaSetDevice, n.set_device);
    if (hip) {
        g.cudaImportExternalMemory = nullptr;
        g.cudaExternalMemoryGetMappedBuffer = nullptr;
        g.cudaDestroyExternalMemory = nullptr;
    } else {
        lib.resolve(g.cudaImportExternalMemory, "cudaImportExternalMemory");
        lib.resolve(g.cudaExternalMemoryGetMappedBuffer, "cudaExternalMemoryGetMappedBuffer");
        lib.resolve(g.cudaDestroyExternalMemory, "cudaDestroyExternalMemory");
    }
    // cudaMemcpyAsync and the external-memory entries are optional.
    return g.cudaMemcpy && g.cudaDeviceSynchronize && g.cudaHostAlloc && g.cudaFreeHost &&
           g.cudaDeviceGetPCIBusId && g.cudaMalloc && g.cudaFree && g.cudaDriverGetVersion &&
           g.cudaDeviceGetAttribute && g.cudaSetDevice;
}

bool try_runtime(const char *name, bool hip, bool log) {
    const runtime_names &n = hip ? hip_names : cuda_names;
    dynlib lib(name);
    if (!lib.is_open()) {
        init_log_line(log, "[DEBUG] %s is not installed. fallback\n", name);
        return false;
    }
    int (*device_count)(int *) = nullptr;
    if (!lib.resolve(device_count, n.device_count)) {
        init_log_line(log, "[DEBUG] No %s in %s, fallback!\n", n.device_count, name);
        return false;
    }
    int count = 0;
    if (device_count(&count) != 0) count = 0;
    init_log_line(log, "[DEBUG] %s: device count=%d\n", name, count);
    if (count == 0) return false;
    if (!resolve_runtime_entries(lib, n, hip)) {
        lib.close();
        init_log_line(log, "[DEBUG] %s missing required GPU functions. fallback\n", name);
        return false;
    }
    lib.close();
    init_log_line(log, "[DEBUG] loaded: %s (hip=%d)\n", name, hip ? 1 : 0);
    runtime_hip = hip;
    runtime_loaded = true;
    return true;
}

void load_runtime(const std::string &cudart_lib_name, bool log) {
    if (cudart_lib_name.empty()) {
        if (!try_runtime("libcudart.so", false, log)) try_runtime("libamdhip64.so", true, log);
        return;
    }
    bool hip = cudart_lib_name.find("hip") != std::string::npos;
    try_runtime(cudart_lib_name.c_str(), hip, log);
}

// Without a runtime, gpu_funcs works over host memory. Entries a failed try
// stored (10, 15, 16, 18, 19) are left as they are.
void install_host_fallback() {
    ext_funcs &g = gpu_funcs;
    install_host_driver_entries(g);
    g.cuFileRead = nullptr;
    g.cudaMemcpy = cpu_funcs.cudaMemcpy;
    g.cudaDeviceSynchronize = cpu_funcs.cudaDeviceSynchronize;
    g.cudaHostAlloc = cpu_funcs.cudaHostAlloc;
    g.cudaFreeHost = cpu_funcs.cudaFreeHost;
    g.cudaDeviceGetPCIBusId = cpu_funcs.cudaDeviceGetPCIBusId;
    g.cudaSetDevice = cpu_funcs.cudaSetDevice;
    g.cudaImportExternalMemory = nullptr;
    g.cudaExternalMemoryGetMappedBuffer = nullptr;
    g.cudaDestroyExternalMemory = nullptr;
    clear_cufile_found();
}

// The decoders' way to device memory: gpu_funcs as loaded at the moment of
// each copy.
device_copy_status copy_through_gpu_funcs(void *destination, const void *source, size_t length) {
    const ext_funcs &gpu = gpu_funcs;
    if (gpu.cudaMemcpy == nullptr || gpu.cudaDeviceSynchronize == nullptr) {
        return device_copy_status::runtime_not_loaded;
    }
    if (gpu.cudaMemcpy(destination, source, length, memcpy_host_to_device) != 0) {
        return device_copy_status::copy_failed;
    }
    if (gpu.cudaDeviceSynchronize() != 0) return device_copy_status::synchronize_failed;
    return device_copy_status::done;
}

}  // namespace

ext_funcs cpu_funcs = make_cpu_funcs();
ext_funcs gpu_funcs = {};

void install_host_driver_entries(ext_funcs &t) {
    t.cuFileDriverOpen = host_driver_ok;
    t.cuFileDriverClose = host_driver_ok;
    t.cuFileDriverSetMaxDirectIOSize = host_driver_size_ok;
    t.cuFileDriverSetMaxPinnedMemSize = host_driver_size_ok;
    t.cuFileBufRegister = host_buf_register;
    t.cuFileBufDeregister = host_buf_deregister;
    t.cuFileHandleRegister = host_handle_register;
    t.cuFileHandleDeregister = host_handle_deregister;
}

void load_library_functions(const std::string &cudart_lib_name) {
    const bool log = init_log_enabled();
    // From here on the decoders copy to device memory through gpu_funcs,
    // whatever this load puts there (the runtime, or the host substitutes).
    install_device_copy(copy_through_gpu_funcs);
    load_numa(log);
    load_runtime(cudart_lib_name, log);
    if (!runtime_loaded) {
        install_host_fallback();
        return;
    }
    load_driver_functions(log);
}

bool is_cuda_found() { return runtime_loaded && !runtime_hip; }
bool is_hip_found() { return runtime_loaded && runtime_hip; }
bool runtime_is_hip() { return runtime_hip; }

uint64_t cpu_malloc(uint64_t size) {
    void *p = nullptr;
    if (posix_memalign(&p, host_alignment, size) != 0) return 0;
    return reinterpret_cast<uint64_t>(p);
}

void cpu_free(uint64_t address) { std::free(reinterpret_cast<void *>(address)); }

uint64_t gpu_malloc(uint64_t size) {
    if (gpu_funcs.cudaMalloc == nullptr) return 0;
    void *p = nullptr;
    if (gpu_funcs.cudaMalloc(&p, size) != 0) return 0;
    return reinterpret_cast<uint64_t>(p);
}

void gpu_free(uint64_t address) {
    if (gpu_funcs.cudaFree == nullptr) return;
    gpu_funcs.cudaFree(reinterpret_cast<void *>(address));
}

int32_t memcpy_h2d_async(uint64_t dst, uint64_t src, uint64_t length) {
    if (gpu_funcs.cudaMemcpyAsync == nullptr) return -1;
    return gpu_funcs.cudaMemcpyAsync(reinterpret_cast<void *>(dst),
                                     reinterpret_cast<const void *>(src), length,
                                     memcpy_host_to_device, nullptr);
}

}  // namespace zarkload
