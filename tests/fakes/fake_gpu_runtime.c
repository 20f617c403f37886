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
 *   ALLOC_STATUS        non-zero: allocations fail with it
 *   HOST_ALLOC_STATUS   non-zero: pinned host allocations fail with it
 *   MALLOC_STATUS       non-zero: device allocations fail with it
 *   MALLOC_FAIL_AFTER   with MALLOC_STATUS: this many device allocations succeed first
 *   CHECK_POINTERS      non-zero: copies whose device side (by kind) does not lie
 *                       inside a live device allocation fail with status 1
 *                       (invalid value) and copy nothing
 *   CALL_LOG            path of a file that gets one line per call; device
 *                       allocations and frees name their addresses
 *   SYNC_STATUS         non-zero: device synchronize fails with it
 *   COPY_DISCARD        non-zero: synchronous copies succeed without touching
 *                       memory (for destinations that must never be written)
 *
 * Device selection fails with status 101 (invalid device) for an index at or
 * above DEVICE_COUNT, and is remembered per thread for the call log.
 */
#include <pthread.h>
#include <stdint.h>
#include <string.h>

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

/* Live device allocations, for CHECK_POINTERS. */
#define MAX_ALLOCATIONS 4096
static struct {
    uintptr_t start, size;
} live[MAX_ALLOCATIONS];
static pthread_mutex_t live_mutex = PTHREAD_MUTEX_INITIALIZER;

__attribute__((unused)) static void remember(void *p, size_t size) {
    pthread_mutex_lock(&live_mutex);
    for (int i = 0; i < MAX_ALLOCATIONS; i++) {
        if (live[i].start == 0) {
            live[i].start = (uintptr_t)p;
            live[i].size = size;
            break;
        }
    }
    pthread_mutex_unlock(&live_mutex);
}

/* Forgets the allocation starting at `p`; tells whether there was one. */
__attribute__((unused)) static int forget(void *p) {
    int found = 0;
    pthread_mutex_lock(&live_mutex);
    for (int i = 0; i < MAX_ALLOCATIONS && !found; i++) {
        if (live[i].start == (uintptr_t)p && p != NULL) {
            live[i].start = 0;
            found = 1;
        }
    }
    pthread_mutex_unlock(&live_mutex);
    return found;
}

/* Whether [p, p + count) lies inside one live device allocation. */
static int on_device(const void *p, size_t count) {
    uintptr_t a = (uintptr_t)p;
    int inside = 0;
    pthread_mutex_lock(&live_mutex);
    for (int i = 0; i < MAX_ALLOCATIONS && !inside; i++) {
        if (live[i].start != 0 && a >= live[i].start && count <= live[i].size &&
            a - live[i].start <= live[i].size - count)
            inside = 1;
    }
    pthread_mutex_unlock(&live_mutex);
    return inside;
}

/* Whether [p, p + count) is device memory of this runtime, for the stand-in
 * driver's own pointer check (it finds this symbol in the global scope). */
EXPORT int fake_runtime_on_device(const void *p, size_t count) { return on_device(p, count); }

/* Under CHECK_POINTERS, whether the device sides of a copy of `kind`
 * (1 host to device, 2 device to host, 3 device to device) are device memory. */
static int pointers_ok(void *dst, const void *src, size_t count, int kind) {
    if (!setting("CHECK_POINTERS", 0) || count == 0) return 1;
    if ((kind == 1 || kind == 3) && !on_device(dst, count)) return 0;
    if ((kind == 2 || kind == 3) && !on_device(src, count)) return 0;
    return 1;
}

static int copy(void *dst, const void *src, size_t count, int kind, const char *what) {
    call_log("%s count=%zu kind=%d", what, count, kind);
    delay("COPY_DELAY_MS");
    if (!pointers_ok(dst, src, count, kind)) {
        call_log("%s refused: not device memory", what);
        return 1;
    }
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
    long status = setting("HOST_ALLOC_STATUS", 0);
    if (status) {
        call_log("host_alloc size=%zu failed=%ld", size, status);
        return (int)status;
    }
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

__attribute__((unused)) static long device_allocations = 0; /* counted under MALLOC_STATUS */

#ifndef OMIT_MALLOC
EXPORT int SYM(cudaMalloc, hipMalloc)(void **address, size_t size) {
    long status = setting("MALLOC_STATUS", 0);
    if (status && __atomic_fetch_add(&device_allocations, 1, __ATOMIC_RELAXED) >=
                      setting("MALLOC_FAIL_AFTER", 0)) {
        call_log("malloc size=%zu failed=%ld", size, status);
        return (int)status;
    }
    int result = allocate(address, size, "malloc");
    if (result == 0) {
        remember(*address, size);
        call_log("malloc ptr=%p", *address);
    }
    return result;
}
#endif

#ifndef OMIT_FREE
EXPORT int SYM(cudaFree, hipFree)(void *address) {
    call_log("free");
    if (address != NULL) call_log("free ptr=%p%s", address, forget(address) ? "" : " unknown");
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
    if (device < 0 || device >= setting("DEVICE_COUNT", 1)) return 101;
    return 0;
}
#endif

#ifndef FAKE_HIP
/* Resolved by the loader, never called. */
EXPORT int cudaImportExternalMemory(void) { return 0; }
EXPORT int cudaExternalMemoryGetMappedBuffer(void) { return 0; }
EXPORT int cudaDestroyExternalMemory(void) { return 0; }
#endif
