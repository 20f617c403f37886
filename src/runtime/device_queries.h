// Questions about the device and the direct-storage driver, and opening and
// closing the driver. Failures are answered by result codes (-1 or the empty
// text) with one line on stderr; nothing here throws.
#pragma once

#include <cstdint>
#include <string>

namespace zarkload {

// The alignment in bytes that direct I/O expects of offsets, lengths and buffers.
constexpr int32_t direct_io_alignment = 4096;

int32_t get_alignment_size();
// 1 when direct storage can be used with the device, 0 when not, -1 when the
// runtime cannot be asked (also before any runtime is loaded).
int32_t is_gds_supported(int32_t device_id);
int32_t init_gds();
int32_t close_gds();
// The device's PCI bus id, or "" when unknown.
std::string get_device_pci_bus(int32_t device_id);
// Binds the calling thread to the CPUs of a NUMA node; a negative node does nothing.
int32_t set_numa_node(int32_t numa_node);

}  // namespace zarkload
