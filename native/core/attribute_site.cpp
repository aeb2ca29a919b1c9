#include "attribute_site.hpp"

namespace tw {

PyObject* AttributeSite::plain_dict(PyObject* owner, PyObject* name) {
    PyTypeObject* type = Py_TYPE(owner);
    const bool module = type == &PyModule_Type;  // its getattro is the generic one, then __getattr__
    if (!module && type->tp_getattro != PyObject_GenericGetAttr) {
        return nullptr;
    }
    const bool known = type == type_ && type->tp_version_tag == type_version_ &&
                       (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0;
    if (!known) {
        type_ = nullptr;
        if (_PyType_Lookup(type, name) != nullptr || (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) == 0 ||
            type->tp_version_tag == 0) {
            return nullptr;
        }
        type_ = type;
        type_version_ = type->tp_version_tag;
    }
    PyObject* dict;
    if (module) {
        dict = PyModule_GetDict(owner);
    } else {
        PyObject** slot = _PyObject_GetDictPtr(owner);
        dict = slot != nullptr ? *slot : nullptr;
    }
    return dict != nullptr && PyDict_CheckExact(dict) ? dict : nullptr;
}

}  // namespace tw
