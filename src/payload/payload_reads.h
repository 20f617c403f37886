// Reading stored payloads straight into memory the caller owns: raw tensors
// (alone, or several adjacent ones as one range) and checksummed raw tensors,
// whose digest is taken over each block as it arrives, so that the bytes are
// read once and never copied again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/vocabulary.h"

namespace zarkload {

// One range of the file and where its bytes go.
struct payload_read {
    std::string name;  // the tensor named in messages
    uint64_t file_offset = 0;
    uint64_t nbytes = 0;
    uint32_t checksum_type = checksum_none;
    checksum_field checksum{};
    uint8_t *destination = nullptr;  // nbytes writable bytes
};

// Reads every range of `reads` in order from `fd` (never closed or moved).
// The first failure ends the call: a failed or short read with path + ":
// failed to read ZARK tensor payload", a wrong digest with path + ": tensor "
// + name + " payload checksum mismatch". Destinations of that range and the
// ones before it may have been written.
void read_payloads(int32_t fd, const std::string &path, const std::vector<payload_read> &reads);

// Checks the digest of every range of `ranges` whose bytes are already in
// memory at its `destination` (a mapping of the file), with the messages of
// read_payloads; file_offset is not used.
void verify_payloads(const std::string &path, const std::vector<payload_read> &ranges);

}  // namespace zarkload
