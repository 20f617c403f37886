// Each range goes through the digesting read of the decode core, which reads
// in cache-sized blocks only when there is a digest to take.
#include "payload/payload_reads.h"

#include "payload/decoder.h"

namespace zarkload {
namespace {

const std::string label = "payload";

stored_payload raw_payload(const payload_read &r) {
    stored_payload p;
    p.file_offset = r.file_offset;
    p.stored_nbytes = r.nbytes;
    p.logical_nbytes = r.nbytes;
    p.checksum_type = r.checksum_type;
    p.checksum = r.checksum;
    return p;
}

}  // namespace

void read_payloads(int32_t fd, const std::string &path, const std::vector<payload_read> &reads) {
    for (const payload_read &r : reads) {
        read_verified_into(fd, path, r.name, raw_payload(r), label, r.destination);
    }
}

void verify_payloads(const std::string &path, const std::vector<payload_read> &ranges) {
    for (const payload_read &r : ranges) {
        verify_stored_bytes(r.destination, path, r.name, raw_payload(r), label);
    }
}

}  // namespace zarkload
