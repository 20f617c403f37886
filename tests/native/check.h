// The native tests' small harness: CHECK counts a failed condition and goes
// on; run_tests runs each case, reports it and turns any failure (or any
// exception a case lets out) into a non-zero exit status.
#pragma once

#include <zarkload/error.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <utility>

namespace native_test {

inline int failures = 0;

#define CHECK(condition)                                                            \
    do {                                                                            \
        if (!(condition)) {                                                         \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                         #condition);                                               \
            ++native_test::failures;                                                \
        }                                                                           \
    } while (0)

// The kind of the zarkload::error `call` throws, with its message in `what`;
// a call that throws none fails the check.
inline zarkload::error_kind kind_thrown(const std::function<void()> &call,
                                        std::string *what = nullptr) {
    try {
        call();
    } catch (const zarkload::error &e) {
        if (what) *what = e.what();
        return e.kind();
    } catch (...) {
    }
    CHECK(!"a zarkload::error");
    return zarkload::error_kind::not_found;
}

template <size_t N>
int run_tests(const std::pair<const char *, void (*)()> (&tests)[N]) {
    for (const auto &[name, test] : tests) {
        int before = failures;
        try {
            test();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s: unexpected exception: %s\n", name, e.what());
            ++failures;
        }
        std::printf("%s %s\n", failures == before ? "ok  " : "FAIL", name);
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace native_test
