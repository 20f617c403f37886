#include "module/dlpack_capsule.h"

#include <climits>
#include <cstddef>
#include <stdexcept>

namespace py = pybind11;

namespace zarkload {
namespace {

// ---- The DLPack ABI ------------------------------------------------------------
// Our own definitions of the few records DLPack fixes, laid out as its C ABI
// requires; the static_asserts pin the layout on the platforms we build for.

struct dl_device {
    int32_t device_type;
    int32_t device_id;
};

struct dl_tensor {
    void *data;
    dl_device device;
    int32_t ndim;
    dlpack_dtype dtype;
    int64_t *shape;
    int64_t *strides;  // in elements
    uint64_t byte_offset;
};

struct dl_managed_tensor {
    dl_tensor tensor;
    void *manager_ctx;
    void (*deleter)(dl_managed_tensor *);
};

struct dl_version {
    uint32_t major;
    uint32_t minor;
};

struct dl_managed_tensor_versioned {
    dl_version version;
    void *manager_ctx;
    void (*deleter)(dl_managed_tensor_versioned *);
    uint64_t flags;
    dl_tensor tensor;
};

static_assert(sizeof(dlpack_dtype) == 4);
static_assert(sizeof(dl_tensor) == 48 && offsetof(dl_tensor, byte_offset) == 40);
static_assert(sizeof(dl_managed_tensor) == 64 && offsetof(dl_managed_tensor, deleter) == 56);
static_assert(sizeof(dl_managed_tensor_versioned) == 80 &&
              offsetof(dl_managed_tensor_versioned, tensor) == 32);

// ---- One exported tensor ----------------------------------------------------------

// Everything one capsule hands out, in one heap block that manager_ctx points
// to: the managed record, its shape and strides, and the reference that keeps
// the memory alive.
template <typename Managed>
struct exported_tensor {
    Managed managed{};
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
    std::shared_ptr<device_memory> memory;
};

template <typename Managed>
void delete_exported(Managed *managed) noexcept {
    delete static_cast<exported_tensor<Managed> *>(managed->manager_ctx);
}

template <typename Managed>
struct capsule_name;
template <>
struct capsule_name<dl_managed_tensor> {
    static constexpr const char *value = "dltensor";
};
template <>
struct capsule_name<dl_managed_tensor_versioned> {
    static constexpr const char *value = "dltensor_versioned";
};

// Runs when the capsule is garbage collected. A consumer that took the tensor
// renamed the capsule, and the deleter is then its business.
template <typename Managed>
void capsule_destructor(PyObject *capsule) {
    const char *name = capsule_name<Managed>::value;
    if (!PyCapsule_IsValid(capsule, name)) return;
    auto *managed = static_cast<Managed *>(PyCapsule_GetPointer(capsule, name));
    if (managed != nullptr && managed->deleter != nullptr) managed->deleter(managed);
}

std::vector<int64_t> contiguous_strides(const std::vector<int64_t> &shape) {
    std::vector<int64_t> strides(shape.size());
    int64_t step = 1;
    for (size_t i = shape.size(); i-- > 0;) {
        strides[i] = step;
        step *= shape[i];
    }
    return strides;
}

void fill_tensor(dl_tensor &t, const dlpack_export &e, std::vector<int64_t> &shape,
                 std::vector<int64_t> &strides) {
    t.data = reinterpret_cast<void *>(e.memory->address() + e.offset);
    t.device = {e.device_type, e.device_id};
    t.ndim = static_cast<int32_t>(shape.size());
    t.dtype = e.dtype;
    t.shape = shape.empty() ? nullptr : shape.data();
    t.strides = strides.empty() ? nullptr : strides.data();
    t.byte_offset = 0;
}

// The header fields only the versioned record has.
void set_version(dl_managed_tensor &, const dlpack_export &) {}
void set_version(dl_managed_tensor_versioned &m, const dlpack_export &e) {
    m.version = {e.version->first, e.version->second};
    m.flags = e.flags;
}

template <typename Managed>
py::capsule export_as(dlpack_export &e) {
    auto owned = std::make_unique<exported_tensor<Managed>>();
    owned->shape = e.shape;
    owned->strides = contiguous_strides(e.shape);
    Managed &managed = owned->managed;
    fill_tensor(managed.tensor, e, owned->shape, owned->strides);
    set_version(managed, e);
    managed.manager_ctx = owned.get();
    managed.deleter = delete_exported<Managed>;
    owned->memory = std::move(e.memory);
    PyObject *capsule =
        PyCapsule_New(&managed, capsule_name<Managed>::value, capsule_destructor<Managed>);
    if (capsule == nullptr) throw py::error_already_set();
    owned.release();  // the capsule (or whoever takes it) owns the block now
    return py::reinterpret_steal<py::capsule>(capsule);
}

// Whether the tensor `e` describes lies inside its memory.
bool fits(const dlpack_export &e) {
    unsigned __int128 bytes = (static_cast<unsigned>(e.dtype.bits) * e.dtype.lanes + 7) / 8;
    for (int64_t d : e.shape) {
        if (d < 0) return false;
        bytes *= static_cast<uint64_t>(d);
        if (bytes > e.memory->size()) bytes = static_cast<unsigned __int128>(e.memory->size()) + 1;
    }
    return e.offset <= e.memory->size() && bytes <= e.memory->size() - e.offset;
}

}  // namespace

py::capsule make_dlpack_capsule(dlpack_export e) {
    if (!e.memory) throw std::invalid_argument("DLPack export without memory");
    if (e.shape.size() > static_cast<size_t>(INT32_MAX) || !fits(e))
        throw std::invalid_argument("DLPack export does not fit its memory");
    return e.version ? export_as<dl_managed_tensor_versioned>(e) : export_as<dl_managed_tensor>(e);
}

}  // namespace zarkload
