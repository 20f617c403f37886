// Reading, verifying, decompressing and un-shuffling one stored payload, and
// delivering the result.
#include "payload/decoder.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "format/binary.h"
#include "payload/digest.h"
#include "runtime/ext_funcs.h"

namespace zarkload {
namespace {

constexpr const char *zstd_failure = "ZARK ZSTD payload decompression failed: ";

// Elements un-shuffled per pass over the planes: the output block they make
// stays in cache while every plane contributes its bytes.
constexpr uint64_t unshuffle_block_elements = 4096;

// Every ZSTD block starts with a 3-byte header and decodes to at most 128 KiB,
// so n stored bytes can never decode to more than (n / 3 + 1) blocks' worth.
constexpr uint64_t zstd_block_header_size = 3;
constexpr uint64_t zstd_block_max_output = 128u << 10;

[[noreturn]] void fail_tensor(const std::string &path, const std::string &name,
                              const char *what) {
    throw std::runtime_error(path + ": tensor " + name + what);
}

void check_description(const std::string &path, const std::string &name,
                       const stored_payload &p) {
    if (p.flags > max_payload_flags) fail_tensor(path, name, " has unknown tensor flags");
    if (!(p.flags & flag_compressed) && p.codec != codec_none) {
        fail_tensor(path, name, " is uncompressed but has a non-NONE codec");
    }
    if ((p.flags & flag_byte_shuffled) && p.shuffle_elem_size == 0) {
        fail_tensor(path, name, " has zero shuffle element size");
    }
}

void verify_checksum(const std::string &path, const std::string &name, const stored_payload &p,
                     const host_buffer &stored, const std::string &label) {
    check_checksum_field(p.checksum_type, p.checksum, path, label);
    bool matches = true;
    if (p.checksum_type == checksum_crc32) {
        uint32_t crc = crc32_extend(0, stored.data(), static_cast<size_t>(stored.size()));
        matches = crc == load_u32_le(p.checksum.data());
    } else if (p.checksum_type == checksum_sha256) {
        sha256_digest digest = sha256_bytes(stored.data(), static_cast<size_t>(stored.size()));
        matches = std::equal(digest.begin(), digest.end(), p.checksum.begin());
    }
    if (!matches) {
        throw std::runtime_error(path + ": tensor " + name + " " + label + " checksum mismatch");
    }
}

uint64_t zstd_output_bound(uint64_t stored_nbytes) {
    uint64_t blocks = stored_nbytes / zstd_block_header_size + 1;
    if (blocks > UINT64_MAX / zstd_block_max_output) return UINT64_MAX;
    return blocks * zstd_block_max_output;
}

// The decoded buffer is never larger than the stored bytes could fill: a
// logical size claimed beyond that reserves no memory, and the frames then
// fail as they would have anyway (a library error or a length mismatch).
host_buffer zstd_decompress(const host_buffer &stored, uint64_t logical_nbytes) {
    // The decode fills every byte, so the buffer is backed up front, as
    // zero-filling it would; lazily faulted pages cost the decompression more.
    host_buffer decoded(std::min(logical_nbytes, zstd_output_bound(stored.size())),
                        host_buffer::backing::populated);
    size_t got = ZSTD_decompress(decoded.data(), static_cast<size_t>(decoded.size()),
                                 stored.data(), static_cast<size_t>(stored.size()));
    if (ZSTD_isError(got)) {
        throw std::runtime_error(std::string(zstd_failure) + ZSTD_getErrorName(got));
    }
    if (got != logical_nbytes) {
        throw std::runtime_error(std::string(zstd_failure) + "decoded length mismatch");
    }
    return decoded;
}

host_buffer decompress(const std::string &path, const std::string &name, const stored_payload &p,
                       host_buffer stored) {
    host_buffer result;
    if (p.codec == codec_zstd) {
        result = zstd_decompress(stored, p.logical_nbytes);
    } else if (p.codec == codec_none) {
        result = std::move(stored);
    } else {
        throw std::runtime_error(
            "ZARK payload uses unknown compression codec; only ZSTD is supported");
    }
    if (result.size() != p.logical_nbytes) {
        fail_tensor(path, name, " decoded size differs from logical size");
    }
    return result;
}

// Plane i holds byte i of every element; element j gathers byte j of each
// plane. Width is a template parameter for the common sizes so the inner loop
// unrolls.
template <uint32_t Width>
void unshuffle_fixed(const uint8_t *in, uint8_t *out, uint64_t elements) {
    for (uint64_t j0 = 0; j0 < elements; j0 += unshuffle_block_elements) {
        uint64_t j1 = std::min(elements, j0 + unshuffle_block_elements);
        for (uint64_t j = j0; j < j1; ++j) {
            for (uint32_t i = 0; i < Width; ++i) out[j * Width + i] = in[i * elements + j];
        }
    }
}

void unshuffle_any(const uint8_t *in, uint8_t *out, uint64_t elements, uint32_t width) {
    for (uint64_t j0 = 0; j0 < elements; j0 += unshuffle_block_elements) {
        uint64_t j1 = std::min(elements, j0 + unshuffle_block_elements);
        for (uint32_t i = 0; i < width; ++i) {
            const uint8_t *plane = in + i * elements;
            for (uint64_t j = j0; j < j1; ++j) out[j * width + i] = plane[j];
        }
    }
}

host_buffer unshuffle(host_buffer shuffled, uint32_t width) {
    const uint64_t n = shuffled.size();
    if (n % width != 0) {
        throw std::runtime_error(
            "ZARK byte-shuffled payload length is not divisible by element size");
    }
    if (width == 1 || n == 0) return shuffled;
    host_buffer out(n, host_buffer::backing::populated);
    const uint64_t elements = n / width;
    switch (width) {
    case 2: unshuffle_fixed<2>(shuffled.data(), out.data(), elements); break;
    case 4: unshuffle_fixed<4>(shuffled.data(), out.data(), elements); break;
    case 8: unshuffle_fixed<8>(shuffled.data(), out.data(), elements); break;
    default: unshuffle_any(shuffled.data(), out.data(), elements, width); break;
    }
    return out;
}

void copy_to_device(uint64_t destination, const host_buffer &buffer) {
    const ext_funcs &gpu = gpu_funcs;
    if (gpu.cudaMemcpy == nullptr || gpu.cudaDeviceSynchronize == nullptr) {
        throw std::runtime_error("ZARK decode destination is GPU but GPU runtime is not loaded");
    }
    void *target = reinterpret_cast<void *>(static_cast<uintptr_t>(destination));
    if (gpu.cudaMemcpy(target, buffer.data(), static_cast<size_t>(buffer.size()),
                       memcpy_host_to_device) != 0) {
        throw std::runtime_error("ZARK decode cudaMemcpy HostToDevice failed");
    }
    if (gpu.cudaDeviceSynchronize() != 0) {
        throw std::runtime_error("ZARK decode cudaDeviceSynchronize failed");
    }
}

}  // namespace

host_buffer decode_stored_payload(int32_t fd, const std::string &path, const std::string &name,
                                  const stored_payload &payload, const std::string &label) {
    check_description(path, name, payload);
    host_buffer buffer = read_file_range(fd, payload.file_offset, payload.stored_nbytes, path);
    // Corrupt bytes are refused before any decompression work is spent.
    verify_checksum(path, name, payload, buffer, label);
    if (payload.flags & flag_compressed) {
        buffer = decompress(path, name, payload, std::move(buffer));
    } else if (payload.stored_nbytes != payload.logical_nbytes) {
        fail_tensor(path, name, " stored size differs from logical size");
    }
    if (payload.flags & flag_byte_shuffled) {
        buffer = unshuffle(std::move(buffer), payload.shuffle_elem_size);
    }
    return buffer;
}

void copy_to_destination(uint64_t destination, bool destination_is_device,
                         const host_buffer &buffer) {
    if (buffer.empty()) return;
    if (destination == 0) throw std::runtime_error("ZARK decode destination pointer is null");
    if (destination_is_device) {
        copy_to_device(destination, buffer);
    } else {
        std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(destination)), buffer.data(),
                    static_cast<size_t>(buffer.size()));
    }
}

}  // namespace zarkload
