// The fallback reader: reads byte ranges of an open file into a device buffer
// without the direct-storage driver.
//
// Every read runs on a worker thread of its own, in slot id mod max_threads.
// A worker fills its own slice of one pinned bounce buffer piece by piece,
// with positional reads or from a read-only mapping of the range, and copies
// each piece host-to-device. Calls from several caller threads at once are taken one at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/device_buffer.h"
#include "runtime/ext_funcs.h"
#include "runtime/pinned_buffer.h"
#include "runtime/thread_slots.h"

namespace zarkload {

class nogds_file_reader {
public:
    // One read's entry in the results map: it exists from submission until the
    // result is collected, so that waiting for any other id is refused at once.
    struct read_result {
        bool posted = false;
        uint64_t value = 0;  // destination address, or 0 for a failed read
    };

    // The part shared with the workers.
    struct thread_states {
        std::mutex mutex;               // guards results
        std::condition_variable cond;   // signalled after every posted result
        std::map<int32_t, read_result> results;
        char *bounce_buffer = nullptr;  // null until the first submit_read
        bool use_mmap = false;
        uint64_t bbuf_kib_per_thread = 0;
        uint64_t max_threads = 0;
    };

    // REQUIRES: max_threads >= 1 and bbuf_size_kb >= 1 (std::invalid_argument
    // otherwise). The bounce buffer is bbuf_size_kb KiB rounded up to a whole
    // number of KiB per thread.
    nogds_file_reader(bool use_mmap, uint64_t bbuf_size_kb, int32_t max_threads, bool use_cuda,
                      int32_t device_id);
    ~nogds_file_reader();
    nogds_file_reader(const nogds_file_reader &) = delete;
    nogds_file_reader &operator=(const nogds_file_reader &) = delete;

    // Starts reading `length` bytes at `offset` of `fd` into `dst` at `ptr_off`
    // and returns the read id, or -1 when the bounce buffer cannot be had.
    // Blocks while the read's slot is still busy. The caller keeps `fd` open and
    // the memory behind `dst` allocated until the read has been waited for.
    int32_t submit_read(int32_t fd, const gds_device_buffer &dst, int64_t offset, int64_t length,
                        uint64_t ptr_off);
    // Waits for the read and returns dst's address + ptr_off, or 0 when it
    // failed. Throws std::out_of_range for an id that is not pending.
    uint64_t wait_read(int32_t thread_id);

private:
    size_t slot_of(int32_t id) const;
    bool allocate_bounce_buffer();

    thread_states states_;
    ext_funcs *funcs_;
    int32_t device_id_;
    int32_t next_id_ = 1;
    std::unique_ptr<pinned_buffer> bounce_;
    std::unique_ptr<thread_slots> threads_;  // joined before bounce_ goes
    // Held for each submit_read and wait_read, so that callers on several
    // threads take turns instead of racing for ids, slots and the buffer.
    std::mutex call_mutex_;
};

}  // namespace zarkload
