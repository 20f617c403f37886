#include "runtime/gds_file_reader.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "base/log.h"

namespace zarkload {
namespace {

// Everything one worker needs; its copies of the handle and the buffer keep
// the file open and the buffer record alive until the read ends.
struct read_job {
    int32_t id;
    ext_funcs *funcs;
    int32_t device_id;
    gds_file_handle fh;
    gds_device_buffer dst;
    uint64_t offset;
    uint64_t length;
    uint64_t ptr_off;
    uint64_t file_length;
    gds_file_reader::thread_states *states;
};

// One read call: the driver's when it has one, else a positional read into
// host memory. Returns bytes read, 0 at the end of the file, negative on error.
ssize_t read_once(const read_job &job, char *base, uint64_t done) {
    const raw_gds_file_handle &raw = job.fh.raw();
    uint64_t at = job.offset + done;
    if (job.funcs->cuFileRead != nullptr)
        return job.funcs->cuFileRead(raw.cf_handle(), base, job.length - done,
                                     static_cast<off_t>(at), static_cast<off_t>(done));
    return pread(raw.fd(), base + done, job.length - done, static_cast<off_t>(at));
}

// Reads until the range is done, the file or `file_length` ends, or a read
// fails; returns the bytes read, or -1 after an error.
int64_t read_range(const read_job &job, char *base) {
    int64_t result = 0;
    uint64_t done = 0;
    while (job.length != 0) {
        if (job.offset + done >= job.file_length || job.offset + done < job.offset) break;
        ssize_t n = read_once(job, base, done);
        int read_errno = errno;
        debug_line("[DEBUG] gds_file_reader._thread: cuFileRead(fh, %p, length=%lu, off=%lu, "
                   "ptr_off=%lu, count=%zd)=%zd\n",
                   static_cast<void *>(base), job.length, job.offset, job.ptr_off,
                   static_cast<ssize_t>(done), n);
        if (n < 0) {
            error_line("gds_file_reader._thread: cuFileRead returned an error: errno=%d\n",
                       read_errno);
            return -1;
        }
        if (n == 0) break;
        done += static_cast<uint64_t>(n);
        result = static_cast<int64_t>(done);
        if (done >= job.length) break;
    }
    return result;
}

void post_result(const read_job &job, int64_t result) {
    std::lock_guard<std::mutex> lock(job.states->mutex);
    job.states->results.emplace(job.id, result);  // an existing entry stays
}

// The thread body: whatever the read meets ends as a failed read (-1), never
// as an exception leaving the thread.
void run_read(const read_job &job) noexcept {
    int64_t result = -1;
    long read_us = 0;
    try {
        if (job.device_id >= 0 && job.funcs->cudaSetDevice != nullptr)
            job.funcs->cudaSetDevice(job.device_id);
        char *base = job.dst.range_address(job.ptr_off, job.length);
        stopwatch read_clock;
        result = read_range(job, base);
        read_us = read_clock.elapsed_us();
    } catch (const std::exception &e) {
        error_line("gds_file_reader._thread: %s\n", e.what());
    } catch (...) {
        error_line("gds_file_reader._thread: unknown error\n");
    }
    stopwatch notify_clock;
    try {
        post_result(job, result);
    } catch (...) {
        // Without its entry the read's wait_read raises "map::at".
        error_line("gds_file_reader._thread: could not post the result of read %d\n", job.id);
    }
    debug_line("[DEBUG] gds_file_reader._thread: fh=%p, offset=%lu, length=%lu, count=%zd, "
               "read=%ld us, notify=%ld us\n",
               job.fh.raw().cf_handle(), job.offset, job.length, static_cast<ssize_t>(result),
               read_us, notify_clock.elapsed_us());
}

}  // namespace

gds_file_reader::gds_file_reader(int32_t max_threads, bool use_cuda, int32_t device_id)
    : max_threads_(max_threads), funcs_(select_funcs(use_cuda)), device_id_(device_id) {
    if (max_threads < 1)
        throw std::invalid_argument("gds_file_reader: max_threads must be at least 1, got " +
                                    std::to_string(max_threads));
}

// Joins every worker; results never collected are lost with the map.
gds_file_reader::~gds_file_reader() { threads_.reset(); }

// Ids count up from 1; the slot is taken non-negative so that an id past the
// signed range (or a bogus one passed to wait_read) still names a slot.
size_t gds_file_reader::slot_of(int32_t id) const {
    int32_t s = id % max_threads_;
    return static_cast<size_t>(s < 0 ? s + max_threads_ : s);
}

int32_t gds_file_reader::submit_read(const gds_file_handle &fh, const gds_device_buffer &dst,
                                     uint64_t offset, uint64_t length, uint64_t ptr_off,
                                     uint64_t file_length) {
    std::lock_guard<std::mutex> turn(call_mutex_);
    int32_t id = next_id_;
    next_id_ = static_cast<int32_t>(static_cast<uint32_t>(next_id_) + 1u);  // wraps, never UB
    if (!threads_) threads_ = std::make_unique<thread_slots>(static_cast<size_t>(max_threads_));
    size_t s = slot_of(id);
    threads_->join(s);
    read_job job{id, funcs_, device_id_, fh, dst, offset, length, ptr_off, file_length, &states_};
    threads_->start(s, [job] { run_read(job); });
    return id;
}

int64_t gds_file_reader::wait_read(int32_t thread_id) {
    std::lock_guard<std::mutex> turn(call_mutex_);
    if (threads_) threads_->join(slot_of(thread_id));
    std::lock_guard<std::mutex> lock(states_.mutex);
    auto it = states_.results.find(thread_id);
    if (it == states_.results.end()) throw std::out_of_range("map::at");
    int64_t value = it->second;
    states_.results.erase(it);
    return value;
}

}  // namespace zarkload
