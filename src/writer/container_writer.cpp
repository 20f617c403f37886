// The container writer: header block built in memory under the interpreter
// lock, then the file phase (header, padding, payload copies) without it.
#include "writer/container_writer.h"

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "format/binary.h"
#include "format/container.h"
#include "format/metadata.h"
#include "format/record_fields.h"
#include "writer/source_files.h"
#include "writer/tensor_record.h"

namespace zarkload {
namespace {

// Largest single in-kernel copy request (the widest count off_t can carry).
constexpr uint64_t max_sendfile_request = (1ull << 63) - 1;
// Piece size of the buffered copy that takes over when the in-kernel copy
// fails for good.
constexpr uint64_t buffered_copy_piece = 16ull << 20;
// Padding is written from a zero block of at most this size.
constexpr uint64_t zero_block_size = 1ull << 20;

// ---- Header block (interpreter lock held) -----------------------------------

void put_compact_string(byte_appender &out, const std::string &text) {
    if (text.size() > UINT32_MAX) throw std::runtime_error("ZARK compact string too large");
    out.put_u32(static_cast<uint32_t>(text.size()));
    out.put_bytes(text);
}

checksum_field read_checksum(const py::dict &d) {
    checksum_field checksum{};
    if (!d.contains("checksum")) return checksum;
    std::string bytes = field<std::string>(d, "checksum");
    if (bytes.size() != checksum_field_size) {
        throw std::runtime_error("ZARK tensor checksum must be exactly 32 bytes");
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
        throw std::runtime_error("ZARK tensor " + r.name +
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

// An optional field is written, and its directory flag set, exactly when its
// value differs from the default a reader assumes.
uint32_t directory_flags(const tensor_record &r) {
    uint32_t flags = 0;
    if (r.storage_format != storage_raw_dense) flags |= dir_has_storage_format;
    if (r.stored_nbytes != r.logical_nbytes) flags |= dir_has_stored_nbytes;
    if (r.tensor_flags != 0) flags |= dir_has_tensor_flags;
    if (r.compression_codec != codec_none) flags |= dir_has_compression_codec;
    if (r.shuffle_elem_size != 0) flags |= dir_has_shuffle_elem_size;
    if (r.checksum_type != checksum_none) flags |= dir_has_checksum;
    return flags;
}

void append_directory_entry(byte_appender &out, const tensor_record &r) {
    const uint32_t flags = directory_flags(r);
    put_compact_string(out, r.name);
    out.put_u32(flags);
    out.put_u32(static_cast<uint32_t>(r.shape.size()));
    // Dimensions are stored last first.
    for (auto d = r.shape.rbegin(); d != r.shape.rend(); ++d) out.put_u64(*d);
    put_compact_string(out, r.logical_dtype);
    out.put_u64(r.payload_offset);
    if (flags & dir_has_storage_format) put_compact_string(out, r.storage_format);
    if (flags & dir_has_stored_nbytes) out.put_u64(r.stored_nbytes);
    if (flags & dir_has_tensor_flags) out.put_u32(r.tensor_flags);
    if (flags & dir_has_compression_codec) out.put_u32(r.compression_codec);
    if (flags & dir_has_shuffle_elem_size) out.put_u32(r.shuffle_elem_size);
    if (flags & dir_has_checksum) {
        out.put_u32(r.checksum_type);
        out.put_bytes(r.checksum.data(), r.checksum.size());
    }
}

void append_fixed_header(byte_appender &out, uint64_t tensor_count, uint64_t metadata_count) {
    out.put_bytes(zark_magic, sizeof(zark_magic));
    out.put_u32(zark_version);
    out.put_u64(tensor_count);
    out.put_u64(metadata_count);
}

// ---- File phase (interpreter lock released) ---------------------------------

void write_zeros(int fd, uint64_t count, const std::string &path) {
    if (count == 0) return;
    std::vector<uint8_t> zeros(static_cast<size_t>(std::min(count, zero_block_size)), 0);
    for (uint64_t done = 0; done < count;) {
        uint64_t n = std::min<uint64_t>(count - done, zeros.size());
        write_all(fd, zeros.data(), n, path);
        done += n;
    }
}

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
            throw std::runtime_error("source file ended during ZARK payload copy");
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
        write_all(out, buffer.data(), n, path);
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
    write_all(out.get(), header.data(), header.size(), path);
    write_zeros(out.get(), padding, path);
    for (const tensor_record &r : records) copy_payload(out.get(), sources, r, path);
    close_output_file(out, path);
}

}  // namespace

void write_file(const std::string &path, const py::list &tensors, const py::dict &metadata,
                uint64_t alignment) {
    if (alignment == 0) throw std::runtime_error("ZARK alignment must be non-zero");
    // A snapshot fixes the count written in the header even if reading a
    // record runs Python code that changes the list.
    std::vector<py::object> elements;
    for (py::handle element : tensors) {
        elements.push_back(py::reinterpret_borrow<py::object>(element));
    }

    byte_appender header;
    append_fixed_header(header, elements.size(),
                        static_cast<uint64_t>(PyDict_Size(metadata.ptr())));
    append_metadata_entries(header, metadata);
    std::vector<tensor_record> records;
    records.reserve(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) {
        records.push_back(read_record(require_dict(elements[i], "write_file", "tensors", i), path));
        append_directory_entry(header, records.back());
    }
    const uint64_t padding = (alignment - header.size() % alignment) % alignment;
    elements.clear();

    py::gil_scoped_release unlocked;
    write_container(path, header, padding, records);
}

}  // namespace zarkload
