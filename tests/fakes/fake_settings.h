/* What every stand-in library shares: settings read from the environment under
 * the library's PREFIX at each call, a call log, and a delay.
 * REQUIRES: PREFIX is defined before this header is included. */
#ifndef FAKE_SETTINGS_H
#define FAKE_SETTINGS_H

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define EXPORT __attribute__((visibility("default")))

/* The setting PREFIX<name> as a number, or `fallback` when it is unset. */
static long setting(const char *name, long fallback) {
    char key[64];
    snprintf(key, sizeof key, "%s%s", PREFIX, name);
    const char *v = getenv(key);
    return v ? strtol(v, NULL, 0) : fallback;
}

/* Appends one line to the file named by PREFIX CALL_LOG, when it is set. */
static void call_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void call_log(const char *fmt, ...) {
    const char *path = getenv(PREFIX "CALL_LOG");
    if (!path) return;
    FILE *f = fopen(path, "a");
    if (!f) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
    fputc('\n', f);
    fclose(f);
}

/* Sleeps for the milliseconds of setting `name`, if any. */
__attribute__((unused)) static void delay(const char *name) {
    long ms = setting(name, 0);
    if (ms <= 0) return;
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

#endif
