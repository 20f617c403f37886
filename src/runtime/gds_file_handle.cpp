#include "runtime/gds_file_handle.h"

#include <fcntl.h>

#include <cerrno>

#include "base/error.h"
#include "base/log.h"
#include "runtime/driver.h"

namespace zarkload {

raw_gds_file_handle::raw_gds_file_handle(const std::string &filename, bool o_direct,
                                         bool use_cuda)
    : funcs_(select_funcs(use_cuda)) {
    stopwatch clock;
    // Close-on-exec: a child process must not inherit the file.
    int flags = O_RDONLY | O_CLOEXEC | (o_direct ? O_DIRECT : 0);
    fd_.reset(::open(filename.c_str(), flags, 0644));
    if (!fd_.valid()) {
        const int open_error = errno;
        throw_os_error("raw_gds_file_handle: open returned an error = " +
                           std::to_string(open_error),
                       open_error);
    }
    if (funcs_->cuFileHandleRegister == nullptr || funcs_->cuFileHandleDeregister == nullptr)
        throw error(error_kind::unsupported,
                    "raw_gds_file_handle: cuFileHandleRegister is not loaded");

    driver_file_descriptor descriptor{};
    descriptor.handle_type = driver_handle_type_posix_fd;
    descriptor.handle.fd = fd_.get();
    descriptor.fs_ops = nullptr;
    driver_status status = funcs_->cuFileHandleRegister(&cf_handle_, &descriptor);
    if (status.err != 0)
        throw error(error_kind::io,
                    "raw_gds_file_handle: cuFileHandleRegister returned an error = " +
                        std::to_string(status.err));
    deregister_ = funcs_->cuFileHandleDeregister;
    debug_line("[DEBUG] raw_gds_file_handle: fd=%d, cf_handle=%p, elapsed=%ld us\n", fd_.get(),
               cf_handle_, clock.elapsed_us());
}

raw_gds_file_handle::~raw_gds_file_handle() {
    if (cf_handle_ != nullptr && deregister_ != nullptr) {
        deregister_(cf_handle_);
        debug_line("[DEBUG] ~raw_gds_file_handle: cuFileHandleDeregister: cf_handle=%p\n",
                   cf_handle_);
    }
    if (fd_.valid()) {
        int fd = fd_.get();
        fd_.reset();
        debug_line("[DEBUG] ~raw_gds_file_handle: close: fd=%d\n", fd);
    }
}

}  // namespace zarkload
