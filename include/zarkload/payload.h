// zarkload's C++ face for payloads: decode the stored payloads of ZARK
// containers and ZARKKV files into memory the caller owns (host memory, or
// device memory through the GPU runtime the core loads), verify the checksums
// they carry, and take the digests of a payload range. No interpreter is
// involved.
//
// Every failure throws zarkload::error, whose kind() says what went wrong
// (corrupt, io with os_error(), invalid_argument, unsupported, not_found) and
// whose what() names the file and the tensor.
//
// A typical decode:
//
//     zarkload::stored_payload p = zarkload::describe_payload(
//         offset, stored_nbytes, logical_nbytes, zarkload::flag_compressed,
//         zarkload::codec_zstd, 0, zarkload::checksum_none, std::string(32, '\0'),
//         zarkload::tensor_payload_words);
//     zarkload::decode_payload_fd(fd, path, "w", p, "payload",
//                                 reinterpret_cast<uint64_t>(out), false);
#pragma once

#include "base/checksum.h"
#include "base/error.h"
#include "format/container.h"
#include "format/vocabulary.h"
#include "payload/chunk_decoder.h"
#include "payload/payload_decoder.h"
#include "payload/payload_digest.h"
