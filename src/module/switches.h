// Process-wide switches, the metrics record and the helpers every diagnostic
// line of the module goes through.
//
// Switches are relaxed atomics: worker threads read them while Python may
// flip them, and nothing else is ordered by them. Debug lines go to stdout
// only while the debug-log switch is on; init-log lines go to stderr only
// while ZARKLOAD_ENABLE_INIT_LOG exists; error lines are always written.
#pragma once

#include <chrono>
#include <cstdint>

namespace zarkload {

// Plain snapshot of the process-wide counters, copied by value to Python.
struct cpp_metrics {
    uint64_t bounce_buffer_bytes = 0;
};

// Reads ZARKLOAD_ENABLE_GIL_RELEASE; the module body calls it once.
void init_gil_release_from_env();
bool parse_gil_release_value(const char *value);

void set_gil_release(bool on);
bool get_gil_release();
void set_debug_log(bool on);
bool debug_log_enabled();

cpp_metrics get_cpp_metrics();
void add_bounce_buffer_bytes(uint64_t bytes);
void sub_bounce_buffer_bytes(uint64_t bytes);

// "[DEBUG] ..." lines on stdout, written only while the debug-log switch is on.
void debug_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Loader lines on stderr, written only while ZARKLOAD_ENABLE_INIT_LOG exists.
bool init_log_enabled();
void init_log_line(bool enabled, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Unconditional lines on stderr or stdout ("operation: what failed ...").
void error_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void error_line_stdout(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Monotonic stopwatch reporting whole microseconds.
class stopwatch {
public:
    stopwatch() : start_(std::chrono::steady_clock::now()) {}
    long elapsed_us() const {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - start_).count();
        return static_cast<long>(ns / 1000);
    }

private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace zarkload
