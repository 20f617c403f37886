// The direct-storage reader: each read runs on a worker thread of its own,
// which has the driver read straight into the destination (or, without a
// driver read entry, uses positional reads into host memory).
//
// Results are collected by joining the worker's slot; there is no condition
// variable. Calls from several caller threads at once are taken one at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/device_buffer.h"
#include "runtime/ext_funcs.h"
#include "runtime/gds_file_handle.h"
#include "runtime/thread_slots.h"

namespace zarkload {

class gds_file_reader {
public:
    // The part shared with the workers.
    struct thread_states {
        std::mutex mutex;                 // guards results
        std::map<int32_t, int64_t> results;  // read id -> bytes read, or -1
    };

    // REQUIRES: max_threads >= 1 (std::invalid_argument otherwise).
    gds_file_reader(int32_t max_threads, bool use_cuda, int32_t device_id);
    ~gds_file_reader();
    gds_file_reader(const gds_file_reader &) = delete;
    gds_file_reader &operator=(const gds_file_reader &) = delete;

    // Starts reading up to `length` bytes at `offset` of `fh` into `dst` at
    // `ptr_off`, stopping once the file position reaches `file_length`;
    // returns the read id. Joins the slot's earlier read first.
    int32_t submit_read(const gds_file_handle &fh, const gds_device_buffer &dst, uint64_t offset,
                        uint64_t length, uint64_t ptr_off, uint64_t file_length);
    // Joins the read's slot and returns its byte count (-1 after a read
    // error). Throws std::out_of_range("map::at") when there is no result.
    int64_t wait_read(int32_t thread_id);

private:
    size_t slot_of(int32_t id) const;

    thread_states states_;
    int32_t max_threads_;
    ext_funcs *funcs_;
    int32_t device_id_;
    int32_t next_id_ = 1;
    std::unique_ptr<thread_slots> threads_;  // joined before states_ goes
    // Held for each submit_read and wait_read, so that callers on several
    // threads take turns instead of racing for ids and slots.
    std::mutex call_mutex_;
};

}  // namespace zarkload
