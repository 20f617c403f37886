/* A stand-in direct-storage driver whose reads work over host memory.
 *
 * Built as cuFile (cuFile* symbols, settings from FAKE_CUFILE_*) or, with
 * -DFAKE_HIPFILE, as hipFile (hipFile* symbols, settings from FAKE_HIPFILE_*,
 * no version query). -DOMIT_GET_VERSION and -DOMIT_READ leave those symbols
 * out, to build drivers without a version query or missing a required entry.
 *
 * Settings (environment, read at each call):
 *   VERSION                 version reported (default 1140)
 *   VERSION_STATUS          non-zero: the version query fails with it
 *   OPEN_STATUS             non-zero: driver open fails with it
 *   CLOSE_STATUS            non-zero: driver close fails with it
 *   BUF_REGISTER_STATUS     non-zero: buffer registration fails with it
 *   BUF_DEREGISTER_STATUS   non-zero: buffer deregistration fails with it
 *   HANDLE_REGISTER_STATUS  non-zero: file handle registration fails with it
 *   READ_MAX                at most this many bytes per read (short reads)
 *   READ_FAIL_AFTER         reads after this many successful ones fail
 *   READ_ERRNO              errno of a failed read (default 5, EIO)
 *   READ_DELAY_MS           each read sleeps this long first
 *   CALL_LOG                path of a file that gets one line per call
 *   CHECK_POINTERS          non-zero: a read whose destination is not device memory
 *                           of the stand-in runtime (when one is loaded) fails with
 *                           EFAULT and reads nothing
 *
 * Like the real driver, it reads at any offset and length also from a file
 * opened with O_DIRECT: such a handle reads through a second, buffered
 * descriptor of the same file.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef FAKE_HIPFILE
#define PREFIX "FAKE_HIPFILE_"
#define SYM(cuda_name, hip_name) hip_name
#else
#define PREFIX "FAKE_CUFILE_"
#define SYM(cuda_name, hip_name) cuda_name
#endif

#include "fake_settings.h"

/* The status record every driver call returns; only err is looked at. */
typedef struct {
    int err;
    int device_err;
} status_t;

/* The file description the caller registers. */
typedef struct {
    int type;
    union {
        int fd;
        void *opaque;
    } handle;
    const void *fs_ops;
} file_descr_t;

#define HANDLE_MAGIC 0x5a4b4644
typedef struct {
    int magic;
    int fd;
    int read_fd; /* fd, or a buffered descriptor of the same file for O_DIRECT */
} handle_t;

/* A buffered descriptor of the file behind `fd` when `fd` has O_DIRECT, else fd. */
static int buffered_fd(int fd, int *direct) {
    int flags = fcntl(fd, F_GETFL);
    *direct = flags >= 0 && (flags & O_DIRECT) != 0;
    if (!*direct) return fd;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return open(path, O_RDONLY | O_CLOEXEC);
}

static status_t status_of(const char *name) {
    status_t s = {(int)setting(name, 0), 0};
    return s;
}

#if !defined(FAKE_HIPFILE) && !defined(OMIT_GET_VERSION)
EXPORT int cuFileGetVersion(int *version) {
    call_log("get_version");
    long status = setting("VERSION_STATUS", 0);
    if (status) return (int)status;
    *version = (int)setting("VERSION", 1140);
    return 0;
}
#endif

EXPORT status_t SYM(cuFileDriverOpen, hipFileDriverOpen)(void) {
    call_log("driver_open");
    return status_of("OPEN_STATUS");
}

EXPORT status_t SYM(cuFileDriverClose, hipFileDriverClose)(void) {
    call_log("driver_close");
    return status_of("CLOSE_STATUS");
}

EXPORT status_t SYM(cuFileDriverSetMaxDirectIOSize, hipFileDriverSetMaxDirectIOSize)(size_t n) {
    call_log("set_max_direct_io_size %zu", n);
    return status_of("UNUSED_STATUS");
}

EXPORT status_t SYM(cuFileDriverSetMaxPinnedMemSize, hipFileDriverSetMaxPinnedMemSize)(size_t n) {
    call_log("set_max_pinned_mem_size %zu", n);
    return status_of("UNUSED_STATUS");
}

EXPORT status_t SYM(cuFileBufRegister, hipFileBufRegister)(const void *address, size_t length,
                                                          int flags) {
    call_log("buf_register addr=%p length=%zu flags=%d", address, length, flags);
    return status_of("BUF_REGISTER_STATUS");
}

EXPORT status_t SYM(cuFileBufDeregister, hipFileBufDeregister)(const void *address) {
    call_log("buf_deregister addr=%p", address);
    return status_of("BUF_DEREGISTER_STATUS");
}

EXPORT status_t SYM(cuFileHandleRegister, hipFileHandleRegister)(void **out,
                                                                const file_descr_t *descr) {
    int direct = 0;
    int read_fd = buffered_fd(descr->handle.fd, &direct);
    call_log("handle_register type=%d fd=%d%s fs_ops=%s", descr->type, descr->handle.fd,
             direct ? " direct" : "", descr->fs_ops ? "set" : "null");
    status_t s = status_of("HANDLE_REGISTER_STATUS");
    handle_t *h = s.err || read_fd < 0 ? NULL : malloc(sizeof *h);
    if (!s.err && !h) s.err = 5030;
    if (s.err) {
        if (read_fd >= 0 && read_fd != descr->handle.fd) close(read_fd);
        return s;
    }
    h->magic = HANDLE_MAGIC;
    h->fd = descr->handle.fd;
    h->read_fd = read_fd;
    *out = h;
    return s;
}

EXPORT void SYM(cuFileHandleDeregister, hipFileHandleDeregister)(void *handle) {
    handle_t *h = handle;
    call_log("handle_deregister fd=%d main_thread=%d", h->magic == HANDLE_MAGIC ? h->fd : -1,
             (pid_t)syscall(SYS_gettid) == getpid());
    if (h->magic == HANDLE_MAGIC && h->read_fd != h->fd) close(h->read_fd);
    h->magic = 0;
    free(h);
}

#ifndef OMIT_READ
static int reads_done = 0; /* successful reads so far, for READ_FAIL_AFTER */

EXPORT ssize_t SYM(cuFileRead, hipFileRead)(void *handle, void *base, size_t size,
                                            off_t file_offset, off_t buf_offset) {
    handle_t *h = handle;
    call_log("read size=%zu file_offset=%ld buf_offset=%ld", size, (long)file_offset,
             (long)buf_offset);
    delay("READ_DELAY_MS");
    if (h == NULL || h->magic != HANDLE_MAGIC) {
        errno = EBADF;
        return -1;
    }
    long fail_after = setting("READ_FAIL_AFTER", -1);
    if (fail_after >= 0 && __atomic_fetch_add(&reads_done, 1, __ATOMIC_RELAXED) >= fail_after) {
        errno = (int)setting("READ_ERRNO", EIO);
        return -1;
    }
    if (setting("CHECK_POINTERS", 0)) {
        int (*on_device)(const void *, size_t) =
            (int (*)(const void *, size_t))dlsym(RTLD_DEFAULT, "fake_runtime_on_device");
        if (on_device && !on_device((char *)base + buf_offset, size)) {
            call_log("read refused: not device memory");
            errno = EFAULT;
            return -1;
        }
    }
    long max = setting("READ_MAX", 0);
    if (max > 0 && size > (size_t)max) size = (size_t)max;
    return pread(h->read_fd, (char *)base + buf_offset, size, file_offset);
}
#endif
