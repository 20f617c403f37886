"""The direct-storage driver step of the loader and the device queries.

Every case runs in a fresh interpreter against the stand-in runtime and driver
libraries, found through LD_LIBRARY_PATH (the driver) or an explicit path (the
runtime).
"""

from __future__ import annotations

import pytest

from conftest import clean_env, normalize, run_json

QUERY = """
    import json, os
    import zarkload.cpp as zc
    zc.set_debug_log(True)
    zc.load_library_functions({runtime!r})
    {body}
    print(json.dumps(result))
"""

LOADED = """
    result = {"found": zc.is_cufile_found(), "version": zc.cufile_version(),
              "init": zc.init_gds(), "close": zc.close_gds()}
"""


def run(fakes, runtime: str, *drivers: str, body: str = LOADED, log: bool = True,
        call_log=None, **settings):
    """Loads the stand-in `runtime` with `drivers` on the library path and runs
    `body`; returns its result and the normalized stdout and stderr lines."""
    env = clean_env(**settings)
    if drivers:
        env["LD_LIBRARY_PATH"] = fakes.library_path(*drivers)
    if log:
        env["ZARKLOAD_ENABLE_INIT_LOG"] = ""
    if call_log is not None:
        env["FAKE_CUFILE_CALL_LOG"] = env["FAKE_HIPFILE_CALL_LOG"] = str(call_log)
        env["FAKE_CUDA_CALL_LOG"] = env["FAKE_HIP_CALL_LOG"] = str(call_log)
    path = runtime if runtime.startswith("/") else fakes.path(runtime)
    code = QUERY.format(runtime=path, body=body.strip())
    result, proc = run_json(code, env=env)
    out = normalize(proc.stdout)[:-1]
    return result, out, normalize(proc.stderr)


def logged(calls) -> list[str]:
    return calls.read_text().splitlines() if calls.exists() else []


def driver_lines(err):
    return [line for line in err if "cufile" in line or "hipfile" in line]


# ---- the driver step --------------------------------------------------------

@pytest.mark.parametrize("version,shown", [("1140", "1.14.0"), ("12345", "12.34.5"),
                                           ("999", "0.99.9")])
def test_cufile_loads_with_its_version(fakes, version, shown):
    result, _, err = run(fakes, "cuda", "cufile", FAKE_CUFILE_VERSION=version)
    assert result == {"found": True, "version": int(version), "init": 0, "close": 0}
    assert driver_lines(err) == [f"[DEBUG] loaded: libcufile.so.0 (ver: {shown})"]


@pytest.mark.parametrize("variant,settings", [
    ("cufile_no_version", {}),
    ("cufile", {"FAKE_CUFILE_VERSION_STATUS": "3"}),
], ids=["no-version-function", "version-query-fails"])
def test_cufile_without_a_version_warns_even_with_the_log_off(fakes, variant, settings):
    result, _, err = run(fakes, "cuda", variant, log=False, **settings)
    assert result == {"found": True, "version": 0, "init": 0, "close": 0}
    # The warning has no newline of its own and is the only thing written.
    assert err == ["[WARN] libcufile.so.0 is loaded but its version is unknown"]


def test_cufile_missing_a_required_function_falls_back(fakes, tmp_path):
    calls = tmp_path / "calls"
    result, _, err = run(fakes, "cuda", "cufile_no_read", call_log=calls)
    assert result == {"found": False, "version": 1140, "init": 0, "close": 0}
    assert driver_lines(err) == [
        "[DEBUG] libcufile.so.0 does not contain required GDS functions. fallback"]
    # Open and close went to the host substitutes, not to the library.
    assert "driver_open" not in logged(calls)


def test_cuda_without_cufile(fakes):
    result, out, err = run(fakes, "cuda")
    assert result == {"found": False, "version": 0, "init": 0, "close": 0}
    assert driver_lines(err) == ["[DEBUG] libcufile.so.0 is not installed. fallback"]
    assert "[DEBUG] init_gds: cuFileDriverOpen=N us" in out


def test_hipfile_loads_without_a_version_query(fakes):
    result, _, err = run(fakes, "hip", "hipfile", "cufile")
    assert result == {"found": True, "version": 0, "init": 0, "close": 0}
    assert driver_lines(err) == ["[DEBUG] loaded: libhipfile.so"]
    assert not any("[WARN]" in line for line in err)


def test_hip_ignores_cufile(fakes):
    result, _, err = run(fakes, "hip", "cufile")
    assert result["found"] is False
    assert driver_lines(err) == ["[DEBUG] libhipfile.so is not installed. fallback"]


def test_no_runtime_means_no_driver(fakes, tmp_path):
    result, _, err = run(fakes, str(tmp_path / "missing.so"), "cufile")
    assert result == {"found": False, "version": 0, "init": 0, "close": 0}
    assert driver_lines(err) == []


def test_queries_before_any_load_call_nothing(fakes):
    code = """
        import json, zarkload.cpp as zc
        print(json.dumps([zc.is_gds_supported(0), zc.get_device_pci_bus(0), zc.init_gds(),
                          zc.close_gds(), zc.is_cufile_found(), zc.cufile_version(),
                          zc.get_alignment_size(), zc.set_numa_node(0)]))
    """
    got, proc = run_json(code)
    assert got == [-1, "", 0, 0, False, 0, 4096, 0]
    assert proc.stderr == ""


# ---- opening and closing the driver ----------------------------------------

@pytest.mark.parametrize("setting,body,line", [
    ("FAKE_CUFILE_OPEN_STATUS", "result = zc.init_gds()",
     "init_gds: cuFileDriverOpen returned an error = 5"),
    ("FAKE_CUFILE_CLOSE_STATUS", "result = zc.close_gds()",
     "close_gds: cuFileDriverClose returned an error = 5"),
], ids=["open", "close"])
def test_driver_refusing_to_open_or_close(fakes, setting, body, line):
    result, out, err = run(fakes, "cuda", "cufile", body=body, **{setting: "5"})
    assert result == -1
    assert line in err
    assert not any(l.startswith(("[DEBUG] init_gds", "[DEBUG] close_gds")) for l in out)


def test_open_and_close_reach_the_driver(fakes, tmp_path):
    calls = tmp_path / "calls"
    body = "result = [zc.init_gds(), zc.close_gds()]"
    result, out, _ = run(fakes, "cuda", "cufile", body=body, call_log=calls)
    assert result == [0, 0]
    assert [l for l in logged(calls) if l.startswith("driver_")] == [
        "driver_open", "driver_close"]
    assert out[-2:] == ["[DEBUG] init_gds: cuFileDriverOpen=N us",
                        "[DEBUG] close_gds: cuFileDriverClose, elapsed=N us"]


# ---- is_gds_supported --------------------------------------------------------

@pytest.mark.parametrize("runtime,drivers,settings,expected,attribute_asked", [
    ("cuda", (), {"FAKE_CUDA_DRIVER_VERSION": "11030", "FAKE_CUDA_ATTRIBUTE": "0"}, 1, False),
    ("cuda", (), {"FAKE_CUDA_DRIVER_VERSION": "11040", "FAKE_CUDA_ATTRIBUTE": "0"}, 0, True),
    ("cuda", (), {"FAKE_CUDA_DRIVER_VERSION": "11040", "FAKE_CUDA_ATTRIBUTE": "1"}, 1, True),
    ("hip", ("hipfile",), {"FAKE_HIP_DRIVER_VERSION": "70199999"}, 0, False),
    ("hip", ("hipfile",), {"FAKE_HIP_DRIVER_VERSION": "70200000"}, 1, False),
    ("hip", (), {"FAKE_HIP_DRIVER_VERSION": "70200000"}, 0, False),
], ids=["cuda-old-driver", "cuda-attribute-0", "cuda-attribute-1", "hip-old-driver",
        "hip-new-driver", "hip-without-hipfile"])
def test_is_gds_supported(fakes, tmp_path, runtime, drivers, settings, expected,
                          attribute_asked):
    calls = tmp_path / "calls"
    result, _, _ = run(fakes, runtime, *drivers, body="result = zc.is_gds_supported(3)",
                       call_log=calls, **settings)
    assert result == expected
    asked = [l for l in logged(calls) if l.startswith("attribute")]
    assert asked == (["attribute attr=116 device=3"] if attribute_asked else [])


@pytest.mark.parametrize("runtime,settings,line", [
    ("cuda", {"FAKE_CUDA_VERSION_STATUS": "4"},
     "is_gds_supported: cudaDriverGetVersion failed, deviceId=3, err=4"),
    ("hip", {"FAKE_HIP_VERSION_STATUS": "4"},
     "is_gds_supported: hipDriverGetVersion failed, deviceId=3, err=4"),
    ("cuda", {"FAKE_CUDA_DRIVER_VERSION": "12000", "FAKE_CUDA_ATTRIBUTE_STATUS": "9"},
     "is_gds_supported: cudaDeviceGetAttribute failed, deviceId=3, err=9"),
], ids=["cuda-version", "hip-version", "cuda-attribute"])
def test_is_gds_supported_query_failures(fakes, runtime, settings, line):
    result, _, err = run(fakes, runtime, body="result = zc.is_gds_supported(3)", log=False,
                         **settings)
    assert result == -1
    assert err == [line]


# ---- get_device_pci_bus and set_numa_node ----------------------------------

@pytest.mark.parametrize("settings,expected,line", [
    ({}, "0000:01:00.0", None),
    ({"FAKE_CUDA_PCI_BUS_ID": "x" * 40}, "x" * 31, None),
    ({"FAKE_CUDA_PCI_STATUS": "3"}, "",
     "get_device_pci_bus: cudaDeviceGetPCIBusId failed, deviceId=2, err=3"),
], ids=["id", "long-id-truncated", "query-fails"])
def test_get_device_pci_bus(fakes, tmp_path, settings, expected, line):
    calls = tmp_path / "calls"
    result, _, err = run(fakes, "cuda", body="result = zc.get_device_pci_bus(2)", log=False,
                         call_log=calls, **settings)
    assert result == expected
    assert err == ([line] if line else [])
    assert "pci_bus_id length=32 device=2" in logged(calls)


def test_get_device_pci_bus_with_host_fallback(fakes, tmp_path):
    result, _, err = run(fakes, str(tmp_path / "missing.so"), log=False,
                         body="result = zc.get_device_pci_bus(0)")
    assert result == "" and err == []


@pytest.mark.parametrize("node,numa_result,expected,line", [
    (2, "0", 0, None),
    (2, "-1", -1, "set_numa_node: numa_run_on_node(numa_node=2) failed"),
    (-1, "-1", 0, None),
], ids=["bound", "refused", "negative-does-nothing"])
def test_set_numa_node(fakes, tmp_path, node, numa_result, expected, line):
    calls = tmp_path / "numa_calls"
    env = clean_env(LD_LIBRARY_PATH=fakes.library_path("numa"), FAKE_NUMA_RESULT=numa_result,
                    FAKE_NUMA_CALL_LOG=str(calls))
    code = f"""
        import json, zarkload.cpp as zc
        zc.load_library_functions({str(tmp_path / "missing.so")!r})
        print(json.dumps(zc.set_numa_node({node})))
    """
    got, proc = run_json(code, env=env)
    assert got == expected
    assert normalize(proc.stderr) == ([line] if line else [])
    assert logged(calls) == ([] if node < 0 else [f"numa_run_on_node node={node}"])
