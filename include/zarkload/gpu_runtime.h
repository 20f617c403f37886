// The GPU runtime that device reads (container::read_to_device,
// model::read_to_device) copy through. zarkload links no GPU runtime: it finds
// CUDA's or HIP's by name when a program first needs one, so the same program
// runs, reading to host memory, on a machine without a GPU.
//
//     if (zarkload::load_gpu_runtime())   // optional: the first device read loads it
//         m.read_to_device("w", device_pointer, bytes);
#pragma once

#include <string>

namespace zarkload {

// Loads the GPU runtime `library`: a file name the dynamic loader searches
// for ("libcudart.so.12") or a path; a name containing "hip" is taken as HIP,
// any other as CUDA. Empty tries "libcudart.so", then "libamdhip64.so".
// Returns whether a runtime reporting at least one device was found; one that
// is missing, lacks functions zarkload needs or reports no device does not
// count. A runtime once found stays for the life of the process: later calls
// return true and load nothing. A load waits for device reads in flight, and
// device reads started meanwhile wait for it.
//
// A program that loads none gets one at its first device read: the library
// the environment variable ZARKLOAD_GPU_RUNTIME names, or else as for an
// empty `library`. A device read in a process whose load found nothing
// throws zarkload::error (unsupported).
bool load_gpu_runtime(const std::string &library = "");

}  // namespace zarkload
