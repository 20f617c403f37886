// The GPU runtime, direct-storage driver and libnuma are never linked: they are
// found by name at run time and reached only through an ext_funcs table.
//
// Two process-wide tables exist. cpu_funcs holds host substitutes, so every
// reader, buffer and decoder also works over plain host memory; gpu_funcs is
// filled by load_library_functions with a real runtime or, failing that, with
// the same host substitutes. Objects keep a pointer to one of the tables, never
// a copy, so an object built before the load sees what the load writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace zarkload {

// Status record returned by the direct-storage driver calls. Only `err` is
// tested; zero means success.
struct driver_status {
    int32_t err;
    int32_t device_err;
};

// Copy kinds passed to the runtime's memory copies.
constexpr int memcpy_host_to_device = 1;
constexpr int memcpy_device_to_host = 2;
constexpr int memcpy_device_to_device = 3;
constexpr int memcpy_default = 4;  // direction taken from the addresses

// Runtime status the host pinned allocator reports when memory runs out.
constexpr int runtime_out_of_memory = 2;
// Driver status the host handle registration reports when memory runs out.
constexpr int driver_out_of_memory = 5030;

// The 24 entries, in this order; each is named after the CUDA symbol it holds
// (under HIP it holds the HIP symbol of the same row). Any entry may be null.
struct ext_funcs {
    driver_status (*cuFileDriverOpen)();                                     // 0
    driver_status (*cuFileDriverClose)();                                    // 1
    driver_status (*cuFileDriverSetMaxDirectIOSize)(size_t);                 // 2: never called
    driver_status (*cuFileDriverSetMaxPinnedMemSize)(size_t);                // 3: never called
    driver_status (*cuFileBufRegister)(const void *, size_t, int);           // 4
    driver_status (*cuFileBufDeregister)(const void *);                      // 5
    driver_status (*cuFileHandleRegister)(void **, void *);                  // 6
    void (*cuFileHandleDeregister)(void *);                                  // 7
    ssize_t (*cuFileRead)(void *, void *, size_t, off_t, off_t);             // 8
    int (*cudaMemcpy)(void *, const void *, size_t, int);                    // 9
    int (*cudaMemcpyAsync)(void *, const void *, size_t, int, void *);       // 10
    int (*cudaDeviceSynchronize)();                                          // 11
    int (*cudaHostAlloc)(void **, size_t, unsigned int);                     // 12
    int (*cudaFreeHost)(void *);                                             // 13
    int (*cudaDeviceGetPCIBusId)(char *, int, int);                          // 14
    int (*cudaMalloc)(void **, size_t);                                      // 15
    int (*cudaFree)(void *);                                                 // 16
    int (*numa_run_on_node)(int);                                            // 17
    int (*cudaDriverGetVersion)(int *);                                      // 18
    int (*cudaDeviceGetAttribute)(int *, int, int);                          // 19
    int (*cudaSetDevice)(int);                                               // 20
    void *cudaImportExternalMemory;                                          // 21: never called
    void *cudaExternalMemoryGetMappedBuffer;                                 // 22: never called
    void *cudaDestroyExternalMemory;                                         // 23: never called
};

extern ext_funcs cpu_funcs;
extern ext_funcs gpu_funcs;

// The table an object built with `use_cuda` works through.
inline ext_funcs *select_funcs(bool use_cuda) { return use_cuda ? &gpu_funcs : &cpu_funcs; }

// Host substitutes for the driver entries 0-7 (entry 8 has none).
void install_host_driver_entries(ext_funcs &table);

void load_library_functions(const std::string &cudart_lib_name);
bool is_cuda_found();
bool is_hip_found();
// Whether the loaded runtime (if any) was taken as HIP.
bool runtime_is_hip();

uint64_t cpu_malloc(uint64_t size);
void cpu_free(uint64_t address);
uint64_t gpu_malloc(uint64_t size);
void gpu_free(uint64_t address);
int32_t memcpy_h2d_async(uint64_t dst, uint64_t src, uint64_t length);

}  // namespace zarkload
