// The diagnostic lines every layer writes.
//
// Debug lines go to stdout only while the debug-log switch is on; init-log
// lines go to stderr only while ZARKLOAD_ENABLE_INIT_LOG exists; error lines
// are always written.
#pragma once

#include <chrono>

namespace zarkload {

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
