/*
 * Writes printf-style lines straight to stdout or stderr through one vfprintf helper. debug_line
 * checks the switch on every call, while init_log_line takes its flag from the caller.
 */
#include "base/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/switches.h"

namespace zarkload {
namespace {

void vwrite(FILE *out, const char *fmt, va_list args) { std::vfprintf(out, fmt, args); }

}  // namespace

void debug_line(const char *fmt, ...) {
    if (!debug_log_enabled()) return;
    va_list args;
    va_start(args, fmt);
    vwrite(stdout, fmt, args);
    va_end(args);
}

// Only presence counts: the variable set to any value, even "0", enables the log.
bool init_log_enabled() { return std::getenv("ZARKLOAD_ENABLE_INIT_LOG") != nullptr; }

void init_log_line(bool enabled, const char *fmt, ...) {
    if (!enabled) return;
    va_list args;
    va_start(args, fmt);
    vwrite(stderr, fmt, args);
    va_end(args);
}

void error_line(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vwrite(stderr, fmt, args);
    va_end(args);
}

void error_line_stdout(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vwrite(stdout, fmt, args);
    va_end(args);
}

}  // namespace zarkload
