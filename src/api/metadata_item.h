// Building the C++ API's metadata items (include/zarkload/metadata.h) from the
// format's own metadata values.
#pragma once

#include <zarkload/metadata.h>

#include "format/metadata.h"

namespace zarkload {

struct metadata_item_builder {
    // A copy of `value` as an item, built without recursion however deep
    // its arrays nest.
    static metadata_item build(const metadata_value &value);
};

}  // namespace zarkload
