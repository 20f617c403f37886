/* A stand-in GPU runtime over host memory, for the loader and device tests.
 *
 * Built as a CUDA flavour (cuda* symbols, settings read from FAKE_CUDA_*) or,
 * with -DFAKE_HIP, as a HIP flavour (hip* symbols, settings from FAKE_HIP_*).
 * Defining OMIT_<ENTRY> leaves that symbol out, to build incomplete runtimes.
 *
 * Settings (environment, read at each call):
 *   DEVICE_COUNT        devices reported (default 1)
 *   COUNT_STATUS        non-zero: the device-count query fails with it
 *   DRIVER_VERSION      version reported (default 12000)
 *   VERSION_STATUS      non-zero: the version query fails with it
 *   ATTRIBUTE           value of every device attribute (default 1)
 *   ATTRIBUTE_STATUS    non-zero: the attribute query fails with it
 *   PCI_BUS_ID          text of the PCI bus id (default "0000:01:00.0")
 *   PCI_STATUS          non-zero: the PCI bus id query fails with it
 *   COPY_STATUS         non-zero: memory copies fail with it (and copy nothing)
 *   COPY_FAIL_AFTER     with COPY_STATUS: this many copies succeed first
 *   COPY_DELAY_MS       each memory copy sleeps this long first
 *   COPY_GATE_NOTIFY_FD with COPY_GATE_WAIT_FD: each memory copy first writes
 *   COPY_GATE_WAIT_FD   one byte to the one descriptor, then reads one from the
 *                       other, so that a test can act while a copy is held
 *   ALLOC_STATUS        non-zero: allocations fail with it
 *   CALL_LOG            path of a file that gets one line per call
 *   SYNC_STATUS         non-zero: device synchronize fails with it
 *   COPY_DISCARD        non-zero: synchronous copies succeed without touching
 *                       memory (for destinations that must never be written)
 */
#include <string.h>
#include <unistd.h>

#ifdef FAKE_HIP
#define PREFIX "FAKE_HIP_"
#define SYM(cuda_name, hip_name) hip_name
#else
#define PREFIX "FAKE_CUDA_"
#define SYM(cuda_name, hip_name) cuda_name
#endif

#include "fake_settings.h"

#ifndef OMIT_GET_DEVICE_COUNT
EXPORT int SYM(cudaGetDeviceCount, hipGetDeviceCount)(int *count) {
    long status = setting("COUNT_STATUS", 0);
    if (status) return (int)status;
    *count = (int)setting("DEVICE_COUNT", 1);
    return 0;
}
#endif

static long copies = 0; /* copies counted while COPY_STATUS is set */

static void copy_gate(void) {
    long notify = setting("COPY_GATE_NOTIFY_FD", -1), wait = setting("COPY_GATE_WAIT_FD", -1);
    if (notify < 0 || wait < 0) return;
    char byte = 0;
    if (write((int)notify, &byte, 1) == 1) (void)!read((int)wait, &byte, 1);
}

static int copy(void *dst, const void *src, size_t count, int kind, const char *what) {
    call_log("%s count=%zu kind=%d", what, count, kind);
    delay("COPY_DELAY_MS");
    copy_gate();
    long status = setting("COPY_STATUS", 0);
    if (status && __atomic_fetch_add(&copies, 1, __ATOMIC_RELAXED) >= setting("COPY_FAIL_AFTER", 0))
        return (int)status;
    memmove(dst, src, count);
    return 0;
}

#ifndef OMIT_MEMCPY
EXPORT int SYM(cudaMemcpy, hipMemcpy)(void *dst, const void *src, size_t count, int kind) {
    if (setting("COPY_DISCARD", 0)) {
        call_log("memcpy count=%zu kind=%d discarded", count, kind);
        return 0;
    }
    return copy(dst, src, count, kind, "memcpy");
}
#endif

#ifndef OMIT_MEMCPY_ASYNC
EXPORT int SYM(cudaMemcpyAsync, hipMemcpyAsync)(void *dst, const void *src, size_t count,
                                                int kind, void *stream) {
    (void)stream;
    return copy(dst, src, count, kind, "memcpy_async");
}
#endif

#ifndef OMIT_SYNCHRONIZE
EXPORT int SYM(cudaDeviceSynchronize, hipDeviceSynchronize)(void) {
    call_log("synchronize");
    return (int)setting("SYNC_STATUS", 0);
}
#endif

static int allocate(void **address, size_t size, const char *what) {
    call_log("%s size=%zu", what, size);
    long status = setting("ALLOC_STATUS", 0);
    if (status) return (int)status;
    void *p = NULL;
    if (posix_memalign(&p, 4096, size ? size : 1) != 0) return 2;
    *address = p;
    return 0;
}

#ifndef OMIT_HOST_ALLOC
EXPORT int SYM(cudaHostAlloc, hipHostMalloc)(void **address, size_t size, unsigned flags) {
    (void)flags;
    return allocate(address, size, "host_alloc");
}
#endif

#ifndef OMIT_FREE_HOST
EXPORT int SYM(cudaFreeHost, hipHostFree)(void *address) {
    call_log("free_host");
    free(address);
    return 0;
}
#endif

#ifndef OMIT_PCI_BUS_ID
EXPORT int SYM(cudaDeviceGetPCIBusId, hipDeviceGetPCIBusId)(char *text, int length, int device) {
    call_log("pci_bus_id length=%d device=%d", length, device);
    long status = setting("PCI_STATUS", 0);
    if (status) return (int)status;
    const char *v = getenv(PREFIX "PCI_BUS_ID");
    snprintf(text, (size_t)length, "%s", v ? v : "0000:01:00.0");
    return 0;
}
#endif

#ifndef OMIT_MALLOC
EXPORT int SYM(cudaMalloc, hipMalloc)(void **address, size_t size) {
    return allocate(address, size, "malloc");
}
#endif

#ifndef OMIT_FREE
EXPORT int SYM(cudaFree, hipFree)(void *address) {
    call_log("free");
    free(address);
    return 0;
}
#endif

#ifndef OMIT_DRIVER_GET_VERSION
EXPORT int SYM(cudaDriverGetVersion, hipDriverGetVersion)(int *version) {
    long status = setting("VERSION_STATUS", 0);
    if (status) return (int)status;
    *version = (int)setting("DRIVER_VERSION", 12000);
    return 0;
}
#endif

#ifndef OMIT_DEVICE_GET_ATTRIBUTE
EXPORT int SYM(cudaDeviceGetAttribute, hipDeviceGetAttribute)(int *value, int attribute,
                                                              int device) {
    call_log("attribute attr=%d device=%d", attribute, device);
    long status = setting("ATTRIBUTE_STATUS", 0);
    if (status) return (int)status;
    *value = (int)setting("ATTRIBUTE", 1);
    return 0;
}
#endif

#ifndef OMIT_SET_DEVICE
EXPORT int SYM(cudaSetDevice, hipSetDevice)(int device) {
    call_log("set_device device=%d", device);
    return 0;
}
#endif

#ifndef FAKE_HIP
/* Resolved by the loader, never called. */
EXPORT int cudaImportExternalMemory(void) { return 0; }
EXPORT int cudaExternalMemoryGetMappedBuffer(void) { return 0; }
EXPORT int cudaDestroyExternalMemory(void) { return 0; }
#endif
