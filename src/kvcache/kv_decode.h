// Decoding one ZARKKV entry's payload: the whole-payload decoder, worded for
// ZARKKV entries.
#pragma once

#include "kvcache/kv_layout.h"
#include "payload/payload_decoder.h"

namespace zarkload {

inline constexpr payload_words kv_entry_words = {"ZARKKV checksum field must be 32 bytes",
                                                 kv_entry_label};

}  // namespace zarkload
