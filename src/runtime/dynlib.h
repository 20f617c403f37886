// Opening run-time libraries by name. Every library is opened with lazy
// binding, global visibility and RTLD_NODELETE; the handle is closed as soon
// as its symbols are resolved, which leaves the library mapped for the life of
// the process so that resolved entries stay valid.
#pragma once

#include <dlfcn.h>

namespace zarkload {

class dynlib {
public:
    explicit dynlib(const char *name)
        : handle_(dlopen(name, RTLD_LAZY | RTLD_GLOBAL | RTLD_NODELETE)) {}
    ~dynlib() { close(); }
    dynlib(const dynlib &) = delete;
    dynlib &operator=(const dynlib &) = delete;

    bool is_open() const { return handle_ != nullptr; }
    void close() {
        if (handle_) dlclose(handle_);
        handle_ = nullptr;
    }

    // Resolves `symbol` into `entry` (null when absent) and tells whether it resolved.
    template <typename Fn>
    bool resolve(Fn &entry, const char *symbol) const {
        entry = handle_ ? reinterpret_cast<Fn>(dlsym(handle_, symbol)) : nullptr;
        return entry != nullptr;
    }

private:
    void *handle_;
};

}  // namespace zarkload
