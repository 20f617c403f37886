// A file opened for the direct-storage driver: the descriptor and the
// driver's handle for it, shared by every copy and by the reads in flight.
// The file is deregistered and closed when the last copy goes, which may be
// on a reader's worker thread after Python has dropped its handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/ext_funcs.h"
#include "base/unique_fd.h"

namespace zarkload {

// An open, registered file; immutable once built.
class raw_gds_file_handle {
public:
    // Opens `filename` read-only (with O_DIRECT when asked) and registers it
    // through entry 6 of the chosen table. Throws zarkload::error when
    // either step fails (the open's kind follows its errno; a driver without
    // handle registration is unsupported, a refused one io); the descriptor
    // is then closed again.
    raw_gds_file_handle(const std::string &filename, bool o_direct, bool use_cuda);
    ~raw_gds_file_handle();
    raw_gds_file_handle(const raw_gds_file_handle &) = delete;
    raw_gds_file_handle &operator=(const raw_gds_file_handle &) = delete;

    int fd() const { return fd_.get(); }
    void *cf_handle() const { return cf_handle_; }

private:
    using deregister_entry = void (*)(void *);

    unique_fd fd_;
    void *cf_handle_ = nullptr;
    ext_funcs *funcs_;
    // Kept from the registration, so the handle goes back to the driver (or
    // host substitute) that made it even if the tables are reloaded.
    deregister_entry deregister_ = nullptr;
};

// A copyable reference to one raw_gds_file_handle.
class gds_file_handle {
public:
    gds_file_handle(const std::string &filename, bool o_direct, bool use_cuda)
        : raw_(std::make_shared<const raw_gds_file_handle>(filename, o_direct, use_cuda)) {}

    const raw_gds_file_handle &raw() const { return *raw_; }

private:
    std::shared_ptr<const raw_gds_file_handle> raw_;
};

}  // namespace zarkload
