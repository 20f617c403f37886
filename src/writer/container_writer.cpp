// The container writer: header block built in memory under the interpreter
// lock, then the file phase (header, padding, payload copies) without it.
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
#include "format/metadata_objects.h"
#include "format/record_fields.h"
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

// ---- Header block (interpreter lock held) -----------------------------------

checksum_field read_checksum(const py::dict &d) {
    checksum_field checksum{};
    if (!d.contains("checksum")) return checksum;
    std::string bytes = field<std::string>(d, "checksum");
    if (bytes.size() != checksum_field_size) {
        throw error(error_kind::invalid_argument, "ZARK tensor checksum must be exactly 32 bytes");
    }
    std::memcpy(checksum.data(), bytes.data(), checksum_field_size);
    return checksum;
}

// The keys are read in this order, so the first fault of a record is the one
// reported.
tensor_record read_record(const py::dict &d, const std::string &path) {
    tensor_record r;
    r.name = field<std::string>(d, "name");
    r.logical_dtype = field<std::string>(d, "logical_dtype");
    r.storage_format = optional_field<std::string>(d, "storage_format", r.storage_format);
    r.shape = field<std::vector<uint64_t>>(d, "shape");
    r.payload_offset = field<uint64_t>(d, "payload_offset");
    r.logical_nbytes = d.contains("logical_nbytes") ? field<uint64_t>(d, "logical_nbytes")
                                                    : tensor_nbytes(r.logical_dtype, r.shape);
    if (tensor_nbytes(r.logical_dtype, r.shape) != r.logical_nbytes) {
        throw error(error_kind::invalid_argument, "ZARK tensor " + r.name +
                                 " logical_nbytes does not match dtype and shape");
    }
    r.stored_nbytes = optional_field<uint64_t>(d, "stored_nbytes", r.logical_nbytes);
    r.tensor_flags = optional_field<uint32_t>(d, "tensor_flags", 0);
    r.compression_codec = optional_field<uint32_t>(d, "compression_codec", codec_none);
    r.shuffle_elem_size = optional_field<uint32_t>(d, "shuffle_elem_size", 0);
    r.checksum_type = optional_field<uint32_t>(d, "checksum_type", checksum_none);
    r.checksum = read_checksum(d);
    check_checksum_field(r.checksum_type, r.checksum, path, "tensor " + r.name);
    r.src_filename = field<std::string>(d, "src_filename");
    r.src_offset = field<uint64_t>(d, "src_offset");
    return r;
}

// ---- File phase (interpreter lock released) ---------------------------------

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

void write_file(const std::string &path, const py::list &tensors, const py::dict &metadata,
                uint64_t alignment) {
    if (alignment == 0) {
        throw error(error_kind::invalid_argument, "ZARK alignment must be non-zero");
    }
    // A snapshot fixes the count written in the header even if reading a
    // record runs Python code that changes the list.
    std::vector<py::object> elements;
    for (py::handle element : tensors) {
        elements.push_back(py::reinterpret_borrow<py::object>(element));
    }

    byte_appender header;
    append_fixed_header(header, elements.size(),
                        static_cast<uint64_t>(PyDict_Size(metadata.ptr())));
    append_metadata_entries(header, metadata_from_dict(metadata, metadata_values::legacy));
    std::vector<tensor_record> records;
    records.reserve(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) {
        records.push_back(read_record(require_dict(elements[i], "write_file", "tensors", i), path));
        append_directory_entry(header, records.back());
    }
    const uint64_t padding = padding_for(header.size(), alignment);
    elements.clear();

    py::gil_scoped_release unlocked;
    write_container(path, header, padding, records);
}

}  // namespace zarkload
