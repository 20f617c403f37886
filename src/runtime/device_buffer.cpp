#include "runtime/device_buffer.h"

#include <cstdio>
#include <stdexcept>

#include "base/log.h"

namespace zarkload {
namespace {

// Longest out-of-range message, without its terminator.
constexpr size_t out_of_bound_message_max = 255;

}  // namespace

gds_device_buffer::gds_device_buffer(uint64_t address, uint64_t length, bool use_cuda)
    : pointer_(std::make_shared<const raw_device_pointer>(
          raw_device_pointer{reinterpret_cast<void *>(address)})),
      length_(length),
      funcs_(select_funcs(use_cuda)) {}

char *gds_device_buffer::range_address(uint64_t offset, uint64_t length) const {
    if (offset <= length_ && length <= length_ - offset) return base() + offset;
    char message[out_of_bound_message_max + 1];
    std::snprintf(message, sizeof message,
                  "out of bound access: 0x%p, length=%lu, request offset=%lu, request length=%lu",
                  static_cast<void *>(base()), length_, offset, length);
    throw std::out_of_range(message);
}

int32_t gds_device_buffer::cufile_register(uint64_t offset, uint64_t length) const {
    char *address = base() + offset;
    stopwatch clock;
    if (funcs_->cuFileBufRegister == nullptr) {
        error_line("gds_device_buffer.cufile_register: cuFileBufRegister is not loaded\n");
        return -1;
    }
    driver_status status = funcs_->cuFileBufRegister(address, length, 0);
    if (status.err != 0) {
        error_line("gds_device_buffer.cufile_register: cuFileBufRegister returned an error = %d\n",
                   status.err);
        return -1;
    }
    debug_line("[DEBUG] gds_device_buffer.cufile_register: addr=%p, offset=%lu, length=%lu, "
               "register=%ld us\n",
               static_cast<void *>(address), offset, length, clock.elapsed_us());
    return 0;
}

int32_t gds_device_buffer::cufile_deregister(uint64_t offset) const {
    char *address = base() + offset;
    stopwatch clock;
    if (funcs_->cuFileBufDeregister == nullptr) {
        error_line("gds_device_buffer.cufile_deregister: cuFileBufDeregister is not loaded\n");
        return -1;
    }
    driver_status status = funcs_->cuFileBufDeregister(address);
    if (status.err != 0) {
        error_line("gds_device_buffer.cufile_deregister: cuFileBufDeregister (%p) returned an "
                   "error=%d\n",
                   static_cast<void *>(address), status.err);
        return -1;
    }
    debug_line("[DEBUG] gds_device_buffer.cufile_deregister: addr=%p, offset=%lu, elapsed=%ld us\n",
               static_cast<void *>(address), offset, clock.elapsed_us());
    return 0;
}

int32_t gds_device_buffer::memmove(uint64_t dst_off, uint64_t src_off,
                                   const gds_device_buffer &tmp, uint64_t length) const {
    if (dst_off > length_) {
        error_line("gds_device_buffer.memmove: length is smaller than request dst_off, "
                   "tmp.length=%lu, _dst_off=%lu\n",
                   tmp.length_, dst_off);
        return -1;
    }
    if (src_off > length_) {
        error_line("gds_device_buffer.memmove: length is smaller than request dst_off, "
                   "tmp.length=%lu, _src_off=%lu\n",
                   tmp.length_, src_off);
        return -1;
    }
    if (length > tmp.length_) {
        error_line("gds_device_buffer.memmove: tmp is smaller than request length, "
                   "tmp.length=%lu, length=%lu\n",
                   tmp.length_, length);
        return -1;
    }
    // The start offsets are inside the buffer; the ends must be too.
    if (length > length_ - dst_off || length > length_ - src_off) {
        error_line("gds_device_buffer.memmove: length is smaller than request range, "
                   "length=%lu, _dst_off=%lu, _src_off=%lu, request length=%lu\n",
                   length_, dst_off, src_off, length);
        return -1;
    }
    if (length == 0) return 0;
    if (funcs_->cudaMemcpy == nullptr) {
        error_line("gds_device_buffer.memmove: cudaMemcpy is not loaded\n");
        return -1;
    }
    char *src = base() + src_off;
    char *dst = base() + dst_off;
    char *staging = tmp.base();
    stopwatch clock;
    int status = funcs_->cudaMemcpy(staging, src, length, memcpy_default);
    if (status != 0) {
        error_line_stdout("gds_device_buffer.memmove: cudaMemcpy[0](tmp=%p, src=%p, length=%lu) "
                          "failed, err=%d\n",
                          static_cast<void *>(staging), static_cast<void *>(src), length, status);
        return -1;
    }
    status = funcs_->cudaMemcpy(dst, staging, length, memcpy_default);
    if (status != 0) {
        error_line_stdout("gds_device_buffer.memmove: cudaMemcpy[1](dst=%p, tmp=%p, length=%lu) "
                          "failed, err=%d\n",
                          static_cast<void *>(dst), static_cast<void *>(staging), length, status);
        return -1;
    }
    debug_line("[DEBUG] gds_device_buffer.memmove: dst=%p, src=%p, tmp=%p, length=%lu, "
               "elapsed=%ld us\n",
               static_cast<void *>(dst), static_cast<void *>(src), static_cast<void *>(staging),
               length, clock.elapsed_us());
    return 0;
}

}  // namespace zarkload
