/*
 * Keeps the process-wide flags and the bounce-buffer byte counter in relaxed atomics, and parses
 * ZARKLOAD_ENABLE_GIL_RELEASE into the GIL-release flag. add and sub adjust the counter, and
 * get_cpp_metrics copies it into a snapshot.
 */
#include "base/switches.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace zarkload {
namespace {

std::atomic<bool> gil_release_switch{false};
std::atomic<bool> debug_log_switch{false};
std::atomic<uint64_t> bounce_buffer_counter{0};

}  // namespace

bool parse_gil_release_value(const char *value) {
    if (value == nullptr) return false;
    char lowered[8] = {0};
    size_t n = std::strlen(value);
    // A value of eight or more characters is refused before copying, which also keeps the
    // terminating zero inside lowered. "TRUE" lowers to "true" and matches; "enabled" fits in
    // seven characters but matches no word.
    if (n >= sizeof(lowered)) return false;  // longer than any accepted word
    for (size_t i = 0; i < n; ++i) {
        char c = value[i];
        lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (const char *word : {"1", "true", "yes", "on"}) {
        if (std::strcmp(lowered, word) == 0) return true;
    }
    return false;
}

void init_gil_release_from_env() {
    // An unset variable gives nullptr and so switches GIL release off, overriding any earlier
    // set_gil_release.
    set_gil_release(parse_gil_release_value(std::getenv("ZARKLOAD_ENABLE_GIL_RELEASE")));
}

void set_gil_release(bool on) { gil_release_switch.store(on, std::memory_order_relaxed); }
bool get_gil_release() { return gil_release_switch.load(std::memory_order_relaxed); }
void set_debug_log(bool on) { debug_log_switch.store(on, std::memory_order_relaxed); }
bool debug_log_enabled() { return debug_log_switch.load(std::memory_order_relaxed); }

cpp_metrics get_cpp_metrics() {
    cpp_metrics m;
    m.bounce_buffer_bytes = bounce_buffer_counter.load(std::memory_order_relaxed);
    return m;
}

void add_bounce_buffer_bytes(uint64_t bytes) {
    bounce_buffer_counter.fetch_add(bytes, std::memory_order_relaxed);
}

void sub_bounce_buffer_bytes(uint64_t bytes) {
    bounce_buffer_counter.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace zarkload
