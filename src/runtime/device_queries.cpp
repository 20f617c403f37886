#include "runtime/device_queries.h"

#include <cstring>

#include "base/log.h"
#include "runtime/driver.h"
#include "runtime/ext_funcs.h"

namespace zarkload {
namespace {

// Device attribute that tells GPUDirect RDMA support.
constexpr int attribute_gpu_direct_rdma = 116;
// CUDA drivers up to this version support direct storage on every device.
constexpr int cuda_version_without_attribute = 11030;
// HIP drivers up to this version cannot do direct storage.
constexpr int hip_last_version_without_gds = 70199999;
// Text buffer the runtime writes the PCI bus id into.
constexpr int pci_bus_id_length = 32;

int32_t hip_gds_support(int version) {
    return (!is_cufile_found() || version <= hip_last_version_without_gds) ? 0 : 1;
}

int32_t cuda_gds_support(int version, int32_t device_id) {
    if (version <= cuda_version_without_attribute) return 1;
    if (gpu_funcs.cudaDeviceGetAttribute == nullptr) return -1;
    int value = 0;
    int status = gpu_funcs.cudaDeviceGetAttribute(&value, attribute_gpu_direct_rdma, device_id);
    if (status != 0) {
        error_line("is_gds_supported: cudaDeviceGetAttribute failed, deviceId=%d, err=%d\n",
                   device_id, status);
        return -1;
    }
    return value;
}

// Opens or closes the driver. An absent entry counts as success: nothing is
// there to open.
int32_t call_driver(driver_status (*entry)(), const char *error_format,
                    const char *debug_format) {
    stopwatch clock;
    if (entry != nullptr) {
        driver_status status = entry();
        if (status.err != 0) {
            error_line(error_format, status.err);
            return -1;
        }
    }
    debug_line(debug_format, clock.elapsed_us());
    return 0;
}

}  // namespace

int32_t get_alignment_size() { return direct_io_alignment; }

int32_t is_gds_supported(int32_t device_id) {
    if (gpu_funcs.cudaDriverGetVersion == nullptr) return -1;
    int version = 0;
    int status = gpu_funcs.cudaDriverGetVersion(&version);
    if (status != 0) {
        error_line("is_gds_supported: %s failed, deviceId=%d, err=%d\n",
                   runtime_is_hip() ? "hipDriverGetVersion" : "cudaDriverGetVersion", device_id,
                   status);
        return -1;
    }
    return runtime_is_hip() ? hip_gds_support(version) : cuda_gds_support(version, device_id);
}

int32_t init_gds() {
    return call_driver(gpu_funcs.cuFileDriverOpen,
                       "init_gds: cuFileDriverOpen returned an error = %d\n",
                       "[DEBUG] init_gds: cuFileDriverOpen=%ld us\n");
}

int32_t close_gds() {
    return call_driver(gpu_funcs.cuFileDriverClose,
                       "close_gds: cuFileDriverClose returned an error = %d\n",
                       "[DEBUG] close_gds: cuFileDriverClose, elapsed=%ld us\n");
}

std::string get_device_pci_bus(int32_t device_id) {
    if (gpu_funcs.cudaDeviceGetPCIBusId == nullptr) return "";
    char text[pci_bus_id_length] = {0};
    int status = gpu_funcs.cudaDeviceGetPCIBusId(text, pci_bus_id_length, device_id);
    if (status != 0) {
        error_line("get_device_pci_bus: cudaDeviceGetPCIBusId failed, deviceId=%d, err=%d\n",
                   device_id, status);
        return "";
    }
    // A runtime that fills all 32 bytes leaves no terminator of its own.
    return std::string(text, strnlen(text, sizeof text));
}

int32_t set_numa_node(int32_t numa_node) {
    if (numa_node < 0) return 0;
    if (cpu_funcs.numa_run_on_node(numa_node) != 0) {
        error_line("set_numa_node: numa_run_on_node(numa_node=%d) failed\n", numa_node);
        return -1;
    }
    return 0;
}

}  // namespace zarkload
