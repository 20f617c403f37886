// Native tests of device reads through the C++ API, over the stand-in GPU
// runtime of tests/fakes (device memory is host memory there, and its copies
// check that their device side lies in a live device allocation).
//
//     gpu_runtime_tests CASE FAKE_RUNTIME
//
// The GPU runtime is loaded once per process, so CTest runs each case in a
// process of its own, with the environment the case needs (see
// cmake/native_tests.cmake): LD_LIBRARY_PATH holding the stand-in as
// libcudart.so, or ZARKLOAD_GPU_RUNTIME naming it or a missing library.
#include <zarkload/container.h>
#include <zarkload/gpu_runtime.h>
#include <zarkload/model.h>
#include <zarkload/writer.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "check.h"

namespace {

using native_test::kind_thrown;
using native_test::ramp;
using native_test::temp_dir;

constexpr size_t count = 3000;
const std::string missing_runtime = "/nonexistent/libcudart.so";

// The stand-in's device allocator, from the library the loader opens too.
class device_memory {
public:
    explicit device_memory(const std::string &library) {
        handle_ = ::dlopen(library.c_str(), RTLD_NOW);
        CHECK(handle_ != nullptr);
        malloc_ = reinterpret_cast<int (*)(void **, size_t)>(::dlsym(handle_, "cudaMalloc"));
        free_ = reinterpret_cast<int (*)(void *)>(::dlsym(handle_, "cudaFree"));
    }
    ~device_memory() {
        for (void *p : allocated_) free_(p);
        ::dlclose(handle_);
    }
    float *allocate(size_t n) {
        void *p = nullptr;
        CHECK(malloc_(&p, n * sizeof(float)) == 0 && p != nullptr);
        allocated_.push_back(p);
        return static_cast<float *>(p);
    }

private:
    void *handle_ = nullptr;
    int (*malloc_)(void **, size_t) = nullptr;
    int (*free_)(void *) = nullptr;
    std::vector<void *> allocated_;
};

uint64_t address(const float *p) { return reinterpret_cast<uintptr_t>(p); }

// A container holding "w" (compressed) and "raw" (stored as it is).
std::string write_model(const temp_dir &dir) {
    const std::string path = dir.file("model.zark");
    const std::vector<float> w = ramp(count);
    zarkload::writer out(path);
    out.add_tensor("w", "F32", {count}, w.data(), count * sizeof(float),
                   zarkload::compression::zstd);
    out.add_tensor("raw", "F32", {count}, w.data(), count * sizeof(float));
    out.finish();
    return path;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Device reads land through the runtime's copies: by position and by name, of
// a container and of a model, from several threads at once as a process's
// first device reads.
void device_reads_land_through_the_runtime(const std::string &library) {
    temp_dir dir;
    const std::string path = write_model(dir);
    const std::string calls = dir.file("calls.log");
    ::setenv("FAKE_CUDA_CALL_LOG", calls.c_str(), 1);
    ::setenv("FAKE_CUDA_CHECK_POINTERS", "1", 1);
    device_memory device(library);
    const zarkload::container c = zarkload::container::open(path);
    const zarkload::model m = zarkload::model::open(path);

    std::vector<float *> targets;
    for (int i = 0; i < 4; ++i) targets.push_back(device.allocate(count));
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            try {
                const uint64_t to = address(targets[i]), bytes = count * sizeof(float);
                if (i == 0) c.read_to_device(size_t{0}, to, bytes);
                if (i == 1) c.read_to_device("raw", to, bytes);
                if (i == 2) m.read_to_device("w", to, bytes);
                if (i == 3) m.read_to_device("raw", to, bytes);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "device read %d: %s\n", i, e.what());
                ++failed;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    CHECK(failed == 0);
    for (float *t : targets) CHECK(std::vector<float>(t, t + count) == ramp(count));
    CHECK(read_file(calls).find("memcpy count=12000 kind=1") != std::string::npos);
    CHECK(zarkload::load_gpu_runtime(missing_runtime));  // found once, it stays

    // Memory that is no device memory is refused by the runtime's copy: the
    // reads above went through it.
    std::vector<float> host(count);
    std::string what;
    try {
        c.read_to_device("w", address(host.data()), count * 4);
    } catch (const std::exception &e) {
        what = e.what();
    }
    CHECK(what.find("cudaMemcpy HostToDevice failed") != std::string::npos);
}

void first_read_loads_the_runtime_found_by_name(const std::string &library) {
    device_reads_land_through_the_runtime("libcudart.so");  // found through LD_LIBRARY_PATH
    (void)library;
}

void first_read_loads_the_runtime_the_environment_names(const std::string &library) {
    device_reads_land_through_the_runtime(library);
}

void an_explicit_load_names_the_runtime(const std::string &library) {
    temp_dir dir;
    const zarkload::container c = zarkload::container::open(write_model(dir));
    CHECK(!zarkload::load_gpu_runtime(missing_runtime));
    std::vector<float> host(count, -1.0f);
    std::string what;
    // A failed load is not tried again behind the caller's back.
    CHECK(kind_thrown([&] { c.read_to_device("w", address(host.data()), count * 4); }, &what) ==
          zarkload::error_kind::unsupported);
    CHECK(what.find("(searched " + missing_runtime + ";") != std::string::npos);
    CHECK(zarkload::load_gpu_runtime(library));
    device_reads_land_through_the_runtime(library);
}

// Without a runtime a device read throws before anything is read or written;
// host reads go on as before.
void without_a_runtime_device_reads_are_refused(const std::string &library) {
    (void)library;
    temp_dir dir;
    const std::string path = write_model(dir);
    const zarkload::model m = zarkload::model::open(path);
    std::vector<float> host(count, -1.0f);
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string what;
        CHECK(kind_thrown([&] { m.read_to_device("w", address(host.data()), count * 4); },
                          &what) == zarkload::error_kind::unsupported);
        const char *named = std::getenv("ZARKLOAD_GPU_RUNTIME");
        CHECK(what == path + ": cannot read to device memory: no GPU runtime found (searched " +
                          named +
                          "; a library that is missing, lacks required functions or reports no "
                          "device does not count); name the runtime library with "
                          "zarkload::load_gpu_runtime or ZARKLOAD_GPU_RUNTIME");
        CHECK(host == std::vector<float>(count, -1.0f));
    }
    m.read("w", host.data(), count * sizeof(float));
    CHECK(host == ramp(count));
}

}  // namespace

int main(int argc, char **argv) {
    const std::pair<const char *, void (*)(const std::string &)> cases[] = {
        {"found_by_name", first_read_loads_the_runtime_found_by_name},
        {"named_by_environment", first_read_loads_the_runtime_the_environment_names},
        {"explicit_load", an_explicit_load_names_the_runtime},
        {"without_runtime", without_a_runtime_device_reads_are_refused},
    };
    if (argc != 3) {
        std::fprintf(stderr, "usage: gpu_runtime_tests CASE FAKE_RUNTIME\n");
        return 2;
    }
    for (const auto &[name, run] : cases) {
        if (std::strcmp(name, argv[1]) != 0) continue;
        try {
            run(argv[2]);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s: unexpected exception: %s\n", name, e.what());
            ++native_test::failures;
        }
        std::printf("%s %s\n", native_test::failures == 0 ? "ok  " : "FAIL", name);
        return native_test::failures == 0 ? 0 : 1;
    }
    std::fprintf(stderr, "no case %s\n", argv[1]);
    return 2;
}
