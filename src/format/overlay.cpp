// Footer overlays: not yet read; every file is taken to have none.
#include "format/overlay.h"

namespace zarkload {

footer_overlay probe_footer_overlay(const byte_source &) { return {}; }

bool is_structural_key(std::string_view) { return false; }

void merge_footer_overlay(py::dict &base, const py::dict &overlay) {
    for (auto item : overlay) base[item.first] = item.second;
}

}  // namespace zarkload
