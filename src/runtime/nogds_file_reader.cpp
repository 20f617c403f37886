#include "runtime/nogds_file_reader.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/log.h"
#include "base/switches.h"

namespace zarkload {
namespace {

constexpr uint64_t kib = 1024;
// Copies of at most this many bytes are followed by a device synchronise
// before the slice is refilled.
constexpr int64_t synchronize_copy_limit = 65536;
// Page size assumed when the system reports none.
constexpr long fallback_page_size = 4096;

// Everything one worker needs; the destination copy keeps the buffer record
// (not the memory) alive for the read.
struct read_job {
    int32_t id;
    ext_funcs *funcs;
    int32_t device_id;
    int32_t fd;
    gds_device_buffer dst;
    int64_t offset;
    int64_t length;
    uint64_t ptr_off;
    char *slice;
    int64_t slice_bytes;
    bool use_mmap;
    nogds_file_reader::thread_states *states;
};

// A read-only mapping, unmapped when it goes.
class mapped_range {
public:
    mapped_range(void *address, size_t length) : address_(address), length_(length) {}
    ~mapped_range() { munmap(address_, length_); }
    mapped_range(const mapped_range &) = delete;
    mapped_range &operator=(const mapped_range &) = delete;

private:
    void *address_;
    size_t length_;
};

uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

void select_device(const read_job &job) {
    if (job.device_id >= 0 && job.funcs->cudaSetDevice != nullptr)
        job.funcs->cudaSetDevice(job.device_id);
}

// Size of what `fd` refers to when it has a known end (regular files and
// block devices); -1 otherwise.
int64_t known_file_size(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    if (S_ISREG(st.st_mode)) return st.st_size;
    uint64_t bytes = 0;
    if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &bytes) == 0)
        return static_cast<int64_t>(bytes);
    return -1;
}

// Touching mapped pages wholly past the end of a file faults, so a range that
// does not fit the file is refused before it is mapped.
bool range_fits_file(const read_job &job) {
    int64_t size = known_file_size(job.fd);
    if (size < 0) return true;
    uint64_t end = saturating_add(static_cast<uint64_t>(job.offset),
                                  static_cast<uint64_t>(job.length));
    if (end <= static_cast<uint64_t>(size)) return true;
    error_line_stdout("nogds_file_reader._thread: mmap(fd=%d, offset=%lu, length=%lu) failed, "
                      "the range passes the end of the file (size=%ld)\n",
                      job.fd, static_cast<uint64_t>(job.offset), static_cast<uint64_t>(job.length),
                      static_cast<long>(size));
    return false;
}

// Maps the read's range from the page boundary below it; returns where the
// range's bytes start, or null when the read fails.
const char *map_range(const read_job &job, std::optional<mapped_range> &mapping) {
    if (job.offset < 0 || job.length < 0) return nullptr;
    stopwatch clock;
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) page = fallback_page_size;
    int64_t aligned = job.offset - job.offset % page;
    int64_t delta = job.offset - aligned;
    size_t map_length = static_cast<size_t>(job.length) + static_cast<size_t>(delta);
    if (!range_fits_file(job)) return nullptr;
    void *address = mmap(nullptr, map_length, PROT_READ, MAP_PRIVATE, job.fd, aligned);
    if (address == MAP_FAILED) {
        error_line_stdout("nogds_file_reader._thread: mmap(fd=%d, offset=%lu, length=%lu) failed\n",
                          job.fd, static_cast<uint64_t>(job.offset),
                          static_cast<uint64_t>(job.length));
        return nullptr;
    }
    mapping.emplace(address, map_length);
    debug_line("[DEBUG] nogds_file_reader._thread: mmap, fd=%d, offset=%lu, length=%lu, "
               "elapsed=%ld us\n",
               job.fd, static_cast<uint64_t>(job.offset), static_cast<uint64_t>(job.length),
               clock.elapsed_us());
    return static_cast<const char *>(address) + delta;
}

// Copies `l` mapped bytes into the slice. The file may shrink at any moment
// (another process truncating or rewriting it), and a plain memory copy from
// a page past the new end would raise SIGBUS and end the process. The kernel
// copies for us instead, through the process's own address space: a page it
// cannot fault in ends that copy short (or with EFAULT), and the read fails
// like any other. Where that call is unavailable (a seccomp filter, an old
// kernel) the same bytes come from a positional read of the file.
bool copy_mapped(const read_job &job, const char *mapped, int64_t c, int64_t l) {
    struct iovec local = {job.slice, static_cast<size_t>(l)};
    struct iovec remote = {const_cast<char *>(mapped + c), static_cast<size_t>(l)};
    size_t done = 0;
    while (done < static_cast<size_t>(l)) {
        ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
            off_t at = static_cast<off_t>(static_cast<uint64_t>(job.offset) +
                                          static_cast<uint64_t>(c) + done);
            n = pread(job.fd, static_cast<char *>(local.iov_base), local.iov_len, at);
        }
        if (n <= 0) break;
        done += static_cast<size_t>(n);
        local.iov_base = static_cast<char *>(local.iov_base) + n;
        local.iov_len -= static_cast<size_t>(n);
        remote.iov_base = static_cast<char *>(remote.iov_base) + n;
        remote.iov_len -= static_cast<size_t>(n);
    }
    if (done == static_cast<size_t>(l)) return true;
    error_line_stdout("nogds_file_reader._thread failed: mapped read(fd=%d, offset=%lu, "
                      "count=%li, l=%li), c=%li, the file ended early\n",
                      job.fd, static_cast<uint64_t>(job.offset), static_cast<long>(done),
                      static_cast<long>(l), static_cast<long>(c));
    return false;
}

// Fills the slice with the `l` bytes of the range that start at `c`.
bool fill_slice(const read_job &job, const char *mapped, int64_t c, int64_t l) {
    if (mapped != nullptr) return copy_mapped(job, mapped, c, l);
    // Unsigned arithmetic: an offset past the signed range makes pread fail.
    off_t at = static_cast<off_t>(static_cast<uint64_t>(job.offset) + static_cast<uint64_t>(c));
    ssize_t n = pread(job.fd, job.slice, static_cast<size_t>(l), at);
    if (n == l) return true;
    error_line_stdout("nogds_file_reader._thread failed: pread(fd=%d, buffer=%p, offset=%lu, "
                      "count=%li, l=%li), c=%li\n",
                      job.fd, static_cast<void *>(job.slice), static_cast<uint64_t>(job.offset),
                      static_cast<long>(c), static_cast<long>(l), static_cast<long>(n));
    return false;
}

// Copies the slice's `l` bytes to the destination at range offset `c`.
bool copy_slice(const read_job &job, int64_t c, int64_t l) {
    char *dst = job.dst.range_address(saturating_add(job.ptr_off, static_cast<uint64_t>(c)),
                                      static_cast<uint64_t>(l));
    if (job.funcs->cudaMemcpy == nullptr) {
        error_line_stdout("nogds_file_reader._thread: cudaMemcpy is not loaded\n");
        return false;
    }
    int status = job.funcs->cudaMemcpy(dst, job.slice, static_cast<size_t>(l),
                                       memcpy_host_to_device);
    if (status != 0) {
        error_line_stdout("nogds_file_reader._thread: cudaMemcpy(%p, %p, %li) failed, err=%d\n",
                          static_cast<void *>(dst), static_cast<void *>(job.slice),
                          static_cast<long>(c), status);
        return false;
    }
    if (l <= synchronize_copy_limit && job.funcs->cudaDeviceSynchronize != nullptr)
        job.funcs->cudaDeviceSynchronize();
    return true;
}

bool copy_range(const read_job &job, const char *mapped) {
    int64_t c = 0;
    while (c < job.length) {
        int64_t l = std::min(job.slice_bytes, job.length - c);
        stopwatch fill_clock;
        if (!fill_slice(job, mapped, c, l)) return false;
        long fill_us = fill_clock.elapsed_us();
        stopwatch copy_clock;
        if (!copy_slice(job, c, l)) return false;
        c += l;
        debug_line("[DEBUG] nogds_file_reader._thread: read (mmap=%d), fd=%d, offset=%lu, "
                   "count=%li, c=%li, copy=%ld us, cuda_copy=%ld us\n",
                   job.use_mmap ? 1 : 0, job.fd, static_cast<uint64_t>(job.offset),
                   static_cast<long>(c), static_cast<long>(l), fill_us, copy_clock.elapsed_us());
    }
    return true;
}

// Runs the read; returns its result (the destination address, or 0).
uint64_t transfer(const read_job &job, std::optional<mapped_range> &mapping) {
    select_device(job);
    const char *mapped = nullptr;
    if (job.use_mmap) {
        mapped = map_range(job, mapping);
        if (mapped == nullptr) return 0;
    }
    if (!copy_range(job, mapped)) return 0;
    char *dst = job.dst.range_address(job.ptr_off, static_cast<uint64_t>(job.length));
    return reinterpret_cast<uint64_t>(dst);
}

void post_result(const read_job &job, uint64_t value) {
    nogds_file_reader::thread_states &st = *job.states;
    std::lock_guard<std::mutex> lock(st.mutex);
    auto it = st.results.find(job.id);
    if (it != st.results.end()) {
        it->second.posted = true;
        it->second.value = value;
    }
    // Every waiter rechecks its own id, so waking all of them cannot lose a post.
    st.cond.notify_all();
}

// The thread body: whatever the read meets ends as a failed read, never as
// an exception leaving the thread.
void run_read(const read_job &job) noexcept {
    std::optional<mapped_range> mapping;  // unmapped after the result is posted
    uint64_t value = 0;
    try {
        value = transfer(job, mapping);
    } catch (const std::exception &e) {
        error_line_stdout("nogds_file_reader._thread failed: %s\n", e.what());
    } catch (...) {
        error_line_stdout("nogds_file_reader._thread failed: unknown error\n");
    }
    try {
        post_result(job, value);
    } catch (...) {
        error_line_stdout("nogds_file_reader._thread: could not post the result of read %d\n",
                          job.id);
    }
}

int32_t checked_max_threads(int32_t max_threads) {
    if (max_threads < 1)
        throw std::invalid_argument("nogds_file_reader: max_threads must be at least 1, got " +
                                    std::to_string(max_threads));
    return max_threads;
}

// KiB per slice: the whole buffer is bbuf_size_kb KiB rounded up to a
// multiple of max_threads KiB. The total must be addressable in bytes.
uint64_t kib_per_thread(uint64_t bbuf_size_kb, int32_t max_threads) {
    if (bbuf_size_kb < 1)
        throw std::invalid_argument("nogds_file_reader: bbuf_size_kb must be at least 1, got 0");
    uint64_t threads = static_cast<uint64_t>(max_threads);
    uint64_t per_thread = bbuf_size_kb / threads + (bbuf_size_kb % threads != 0 ? 1 : 0);
    if (per_thread > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / kib / threads)
        throw std::invalid_argument("nogds_file_reader: bbuf_size_kb is too large: " +
                                    std::to_string(bbuf_size_kb));
    return per_thread;
}

}  // namespace

nogds_file_reader::nogds_file_reader(bool use_mmap, uint64_t bbuf_size_kb, int32_t max_threads,
                                     bool use_cuda, int32_t device_id)
    : funcs_(select_funcs(use_cuda)), device_id_(device_id) {
    states_.use_mmap = use_mmap;
    states_.max_threads = static_cast<uint64_t>(checked_max_threads(max_threads));
    states_.bbuf_kib_per_thread = kib_per_thread(bbuf_size_kb, max_threads);
}

nogds_file_reader::~nogds_file_reader() {
    stopwatch clock;
    threads_.reset();
    bounce_.reset();
    states_.bounce_buffer = nullptr;
    debug_line("[DEBUG] ~nogds_file_reader: elapsed=%ld us\n", clock.elapsed_us());
}

size_t nogds_file_reader::slot_of(int32_t id) const {
    return static_cast<size_t>(static_cast<uint64_t>(static_cast<int64_t>(id)) %
                               states_.max_threads);
}

bool nogds_file_reader::allocate_bounce_buffer() {
    uint64_t size = states_.bbuf_kib_per_thread * states_.max_threads * kib;
    stopwatch clock;
    bounce_ = pinned_buffer::allocate(funcs_, size);
    if (!bounce_) {
        error_line_stdout("nogds_file_reader.submit_read: cudaHostAlloc(%li) failed\n",
                          static_cast<long>(size));
        return false;
    }
    states_.bounce_buffer = bounce_->data();
    debug_line("[DEBUG] nogds_file_reader.submit_read: cudaHostAlloc, addr=%p, size=%li, "
               "elapsed=%ld us\n",
               static_cast<void *>(bounce_->data()), static_cast<long>(size), clock.elapsed_us());
    return true;
}

int32_t nogds_file_reader::submit_read(int32_t fd, const gds_device_buffer &dst, int64_t offset,
                                       int64_t length, uint64_t ptr_off) {
    std::lock_guard<std::mutex> turn(call_mutex_);
    int32_t id = next_id_;
    next_id_ = static_cast<int32_t>(static_cast<uint32_t>(next_id_) + 1u);  // wraps, never UB
    if (!threads_) threads_ = std::make_unique<thread_slots>(states_.max_threads);
    if (!bounce_ && !allocate_bounce_buffer()) return -1;

    size_t s = slot_of(id);
    threads_->join(s);
    int64_t slice_bytes = static_cast<int64_t>(states_.bbuf_kib_per_thread * kib);
    read_job job{id,     funcs_, device_id_, fd, dst, offset, length, ptr_off,
                 states_.bounce_buffer + s * static_cast<size_t>(slice_bytes), slice_bytes,
                 states_.use_mmap, &states_};
    {
        std::lock_guard<std::mutex> lock(states_.mutex);
        states_.results[id] = read_result{};
    }
    try {
        threads_->start(s, [job] { run_read(job); });
    } catch (...) {
        std::lock_guard<std::mutex> lock(states_.mutex);
        states_.results.erase(id);
        throw;
    }
    debug_line("[DEBUG] nogds_file_reader.submit_read #3, thread_id=%d\n", id);
    return id;
}

uint64_t nogds_file_reader::wait_read(int32_t thread_id) {
    std::lock_guard<std::mutex> turn(call_mutex_);
    std::unique_lock<std::mutex> lock(states_.mutex);
    auto it = states_.results.find(thread_id);
    if (it == states_.results.end())
        throw std::out_of_range("nogds_file_reader.wait_read: no read with thread_id=" +
                                std::to_string(thread_id) + " is pending");
    // Callers take turns, so nobody else erases the entry while it is awaited.
    states_.cond.wait(lock, [&] { return it->second.posted; });
    uint64_t value = it->second.value;
    states_.results.erase(it);
    return value;
}

}  // namespace zarkload
