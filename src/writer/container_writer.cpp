// The container writer: header block built in memory, then the file phase
// (header, padding, payload copies).
#include "writer/container_writer.h"

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/error.h"
#include "format/binary.h"
#include "format/container.h"
#include "format/metadata.h"
#include "writer/directory.h"
#include "writer/source_files.h"
#include "writer/tensor_record.h"

namespace zarkload {
namespace {

// Largest single in-kernel copy request (the widest count off_t can carry).
constexpr uint64_t max_sendfile_request = (1ull << 63) - 1;
// Piece size of the buffered copy that takes over when the in-kernel copy
// fails for good.
constexpr uint64_t buffered_copy_piece = 16ull << 20;

// Copies with sendfile until the record is complete or the kernel refuses for
// a reason other than an interruption; returns the bytes copied.
uint64_t copy_in_kernel(int out, int in, uint64_t src_offset, uint64_t count) {
    uint64_t copied = 0;
    while (copied < count) {
        off_t offset = static_cast<off_t>(src_offset + copied);
        size_t request = static_cast<size_t>(std::min(count - copied, max_sendfile_request));
        ssize_t got = ::sendfile(out, in, &offset, request);
        if (got > 0) {
            copied += static_cast<uint64_t>(got);
        } else if (got == 0) {
            throw error(error_kind::invalid_argument, "source file ended during ZARK payload copy");
        } else if (errno != EINTR && errno != EAGAIN) {
            break;
        }
    }
    return copied;
}

void copy_buffered(int out, int in, const tensor_record &r, uint64_t copied,
                   const std::string &path) {
    const uint64_t size = std::min(r.stored_nbytes, buffered_copy_piece);
    std::vector<uint8_t> buffer(static_cast<size_t>(size), 0);
    while (copied < r.stored_nbytes) {
        uint64_t n = std::min<uint64_t>(r.stored_nbytes - copied, buffer.size());
        read_exact_at(in, r.src_offset + copied, buffer.data(), n, r.src_filename);
        write_all(out, buffer.data(), n, path, zark_container_kind);
        copied += n;
    }
}

void copy_payload(int out, source_files &sources, const tensor_record &r,
                  const std::string &path) {
    int in = sources.get(r.src_filename);
    if (r.stored_nbytes == 0) return;
    uint64_t copied = copy_in_kernel(out, in, r.src_offset, r.stored_nbytes);
    if (copied < r.stored_nbytes) copy_buffered(out, in, r, copied, path);
}

void write_container(const std::string &path, const byte_appender &header, uint64_t padding,
                     const std::vector<tensor_record> &records) {
    // Every source is opened first, so that one that is also the output is
    // refused before the output is touched.
    source_files sources;
    for (const tensor_record &r : records) sources.get(r.src_filename);
    unique_fd out = create_output_file(path, ": failed to open ZARK file for writing", sources);
    write_all(out.get(), header.data(), header.size(), path, zark_container_kind);
    write_zeros(out.get(), padding, path, zark_container_kind);
    for (const tensor_record &r : records) copy_payload(out.get(), sources, r, path);
    close_output_file(out, path, zark_container_kind);
}

}  // namespace

void check_write_alignment(uint64_t alignment) {
    if (alignment == 0) {
        throw error(error_kind::invalid_argument, "ZARK alignment must be non-zero");
    }
}

void check_logical_nbytes(const tensor_record &r) {
    if (tensor_nbytes(r.logical_dtype, r.shape) != r.logical_nbytes) {
        throw error(error_kind::invalid_argument, "ZARK tensor " + r.name +
                                 " logical_nbytes does not match dtype and shape");
    }
}

void write_file(const std::string &path, const std::vector<tensor_record> &records,
                const metadata_list &metadata, uint64_t alignment) {
    check_write_alignment(alignment);
    byte_appender header;
    append_fixed_header(header, records.size(), metadata.size());
    append_metadata_entries(header, metadata);
    for (const tensor_record &r : records) append_directory_entry(header, r);
    write_container(path, header, padding_for(header.size(), alignment), records);
}

}  // namespace zarkload
