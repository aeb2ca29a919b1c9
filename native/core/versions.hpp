// Version tags of types and dicts: they tell when a kept lookup is still good.
#pragma once

#include <cstdint>

#include "ref.hpp"

namespace tw {

// The type's version tag, or 0 when it has no valid one (then nothing may be kept for it).
inline unsigned int type_version(PyTypeObject* type) {
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0 ? type->tp_version_tag : 0;
}

// The dict's version tag: it changes with every change to the dict, and no two dicts share one.
inline uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

}  // namespace tw
