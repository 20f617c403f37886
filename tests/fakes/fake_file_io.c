/* A preloaded stand-in for sendfile, pread and close, to drive the container
 * writer's in-kernel copy into its retry and fallback paths and to record,
 * for every call, whether the calling thread held the interpreter lock.
 * Calls that are let through go to the real functions.
 *
 * Settings (environment, read at each call; counters are per process):
 *   FAKE_SENDFILE_EINTR       the first N sendfile calls fail with EINTR
 *   FAKE_SENDFILE_EAGAIN      the N sendfile calls after those fail with EAGAIN
 *   FAKE_SENDFILE_LIMIT       each sendfile call copies at most this many bytes
 *   FAKE_SENDFILE_FAIL_AFTER  once sendfile copied this many bytes in total,
 *                             every sendfile call fails with EINVAL
 *   FAKE_CLOSE_EIO_SUFFIX     close of a descriptor whose file name ends with
 *                             this text closes it, then reports EIO, as a file
 *                             system does that learns only at close that
 *                             buffered bytes could not be written (NFS, for one)
 *   FAKE_IO_LOG               path of a file that gets one line per call:
 *                             "sendfile in=3 count=.. result=.. errno=.. gil=0"
 *                             or "pread count=.. gil=1"
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/types.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

typedef ssize_t (*sendfile_fn)(int, int, off_t *, size_t);
typedef ssize_t (*pread_fn)(int, void *, size_t, off_t);
typedef int (*close_fn)(int);

static long sendfile_calls;
static long long sendfile_copied;

static long long setting(const char *name, long long fallback) {
    const char *v = getenv(name);
    return v ? strtoll(v, NULL, 0) : fallback;
}

/* 1 when the calling thread holds the interpreter lock, -1 outside Python. */
static int gil_held(void) {
    int (*check)(void) = (int (*)(void))dlsym(RTLD_DEFAULT, "PyGILState_Check");
    return check ? check() : -1;
}

static void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void log_line(const char *fmt, ...) {
    const char *path = getenv("FAKE_IO_LOG");
    if (!path) return;
    FILE *f = fopen(path, "a");
    if (!f) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
    fprintf(f, " gil=%d\n", gil_held());
    fclose(f);
}

static ssize_t sendfile_fails(int in_fd, size_t count, int error) {
    log_line("sendfile in=%d count=%zu result=-1 errno=%d", in_fd, count, error);
    errno = error;
    return -1;
}

EXPORT ssize_t sendfile(int out_fd, int in_fd, off_t *offset, size_t count) {
    long call = sendfile_calls++;
    long eintr = (long)setting("FAKE_SENDFILE_EINTR", 0);
    long eagain = (long)setting("FAKE_SENDFILE_EAGAIN", 0);
    if (call < eintr) return sendfile_fails(in_fd, count, EINTR);
    if (call < eintr + eagain) return sendfile_fails(in_fd, count, EAGAIN);

    long long fail_after = setting("FAKE_SENDFILE_FAIL_AFTER", -1);
    if (fail_after >= 0 && sendfile_copied >= fail_after) return sendfile_fails(in_fd, count, EINVAL);
    size_t request = count;
    long long limit = setting("FAKE_SENDFILE_LIMIT", 0);
    if (limit > 0 && request > (size_t)limit) request = (size_t)limit;
    if (fail_after >= 0 && request > (size_t)(fail_after - sendfile_copied)) {
        request = (size_t)(fail_after - sendfile_copied);
    }

    sendfile_fn real = (sendfile_fn)dlsym(RTLD_NEXT, "sendfile");
    ssize_t got = real(out_fd, in_fd, offset, request);
    int error = got < 0 ? errno : 0;
    if (got > 0) sendfile_copied += got;
    log_line("sendfile in=%d count=%zu result=%zd errno=%d", in_fd, count, got, error);
    errno = error;
    return got;
}

EXPORT ssize_t sendfile64(int out_fd, int in_fd, off_t *offset, size_t count) {
    return sendfile(out_fd, in_fd, offset, count);
}

EXPORT ssize_t pread(int fd, void *buffer, size_t count, off_t offset) {
    pread_fn real = (pread_fn)dlsym(RTLD_NEXT, "pread");
    ssize_t got = real(fd, buffer, count, offset);
    int error = errno;
    log_line("pread count=%zu", count);
    errno = error;
    return got;
}

EXPORT ssize_t pread64(int fd, void *buffer, size_t count, off_t offset) {
    return pread(fd, buffer, count, offset);
}

static int named_with_suffix(int fd, const char *suffix) {
    char link[64], name[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, name, sizeof name - 1);
    if (n <= 0) return 0;
    name[n] = 0;
    size_t k = strlen(suffix);
    return (size_t)n >= k && strcmp(name + n - k, suffix) == 0;
}

EXPORT int close(int fd) {
    close_fn real = (close_fn)dlsym(RTLD_NEXT, "close");
    const char *suffix = getenv("FAKE_CLOSE_EIO_SUFFIX");
    int fails = suffix && *suffix && named_with_suffix(fd, suffix);
    int result = real(fd);
    if (fails && result == 0) {
        errno = EIO;
        return -1;
    }
    return result;
}
