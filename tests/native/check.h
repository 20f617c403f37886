// The native tests' small harness: CHECK counts a failed condition and goes
// on; temp_dir gives a case a directory of its own, ramp and noise its data;
// run_tests runs each case, reports it and turns any failure (or any
// exception a case lets out) into a non-zero exit status.
#pragma once

#include <zarkload/error.h>

#include <dirent.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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

// A fresh directory, removed with everything in it when the test ends.
class temp_dir {
public:
    temp_dir() {
        if (mkdtemp(path_) == nullptr) {
            std::perror("temp_dir");
            std::exit(2);
        }
    }
    // Removes everything under the directory, links themselves and never
    // what they lead to.
    ~temp_dir() {
        nftw(
            path_,
            [](const char *path, const struct stat *, int type, struct FTW *) {
                return type == FTW_DP ? rmdir(path) : unlink(path);
            },
            16, FTW_DEPTH | FTW_PHYS);
    }
    std::string file(const char *name) const { return std::string(path_) + "/" + name; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        DIR *d = opendir(path_);
        while (dirent *e = d ? readdir(d) : nullptr) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                out.push_back(e->d_name);
            }
        }
        if (d) closedir(d);
        return out;
    }

private:
    char path_[40] = "/tmp/zarkload-native-test-XXXXXX";
};

// Test data: floats that compress well, and bytes that do not compress.
inline std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 13) * 0.5f;
    return v;
}

inline std::vector<uint8_t> noise(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 2463534242u;
    for (uint8_t &b : v) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return v;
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
