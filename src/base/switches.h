// Process-wide switches and the metrics record. One copy exists per process,
// shared by every module that links the core.
//
// Switches are relaxed atomics: worker threads read them while Python may
// flip them, and nothing else is ordered by them.
#pragma once

#include <cstdint>

namespace zarkload {

// Plain snapshot of the process-wide counters, copied by value to Python.
struct cpp_metrics {
    uint64_t bounce_buffer_bytes = 0;
};

// Reads ZARKLOAD_ENABLE_GIL_RELEASE; the body of zarkload.cpp calls it once.
void init_gil_release_from_env();
bool parse_gil_release_value(const char *value);

void set_gil_release(bool on);
bool get_gil_release();
void set_debug_log(bool on);
bool debug_log_enabled();

cpp_metrics get_cpp_metrics();
void add_bounce_buffer_bytes(uint64_t bytes);
void sub_bounce_buffer_bytes(uint64_t bytes);

}  // namespace zarkload
