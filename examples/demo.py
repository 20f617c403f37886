"""Runtime status: load the GPU runtime (or its host substitutes) and report."""

import zarkload.cpp as zc


def main() -> None:
    zc.load_library_functions()
    print("zarkload runtime status")
    print(f"  CUDA runtime found : {zc.is_cuda_found()}")
    print(f"  HIP runtime found  : {zc.is_hip_found()}")
    backend = "GPU" if (zc.is_cuda_found() or zc.is_hip_found()) else "host substitutes"
    print(f"  device memory      : {backend}")
    print(f"  GIL release        : {zc.get_gil_release()}")
    print(f"  bounce buffers     : {zc.get_cpp_metrics().bounce_buffer_bytes} bytes")


if __name__ == "__main__":
    main()
