// Each range goes through the digesting read of the decode core, which reads
// in cache-sized blocks only when there is a digest to take.
#include "payload/payload_reads.h"

#include "payload/decoder.h"

namespace zarkload {

void read_payloads(int32_t fd, const std::string &path, const std::vector<payload_read> &reads) {
    static const std::string label = "payload";
    for (const payload_read &r : reads) {
        stored_payload p;
        p.file_offset = r.file_offset;
        p.stored_nbytes = r.nbytes;
        p.logical_nbytes = r.nbytes;
        p.checksum_type = r.checksum_type;
        p.checksum = r.checksum;
        read_verified_into(fd, path, r.name, p, label, r.destination);
    }
}

}  // namespace zarkload
