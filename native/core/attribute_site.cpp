/*
 * Decides whether an owner's dict alone settles an attribute, remembering the last type found to
 * lack the name until that type's version changes.
 */
#include "attribute_site.hpp"

namespace tw {

PyObject* AttributeSite::plain_dict(PyObject* owner, PyObject* name) {
    PyTypeObject* type = Py_TYPE(owner);
    const bool module = type == &PyModule_Type;  // its getattro is the generic one, then __getattr__
    if (!module && type->tp_getattro != PyObject_GenericGetAttr) {
        return nullptr;
    }
    // `name` is not part of the comparison, so one site has to keep to one name.
    if (type != type_ || type_version(type) != type_version_) {
        // Cleared first, so an early return leaves no stale match.
        type_ = nullptr;
        if (_PyType_Lookup(type, name) != nullptr) {
            return nullptr;
        }
        type_version_ = type_version(type);  // the lookup assigns one where it can
        if (type_version_ == 0) {
            return nullptr;
        }
        type_ = type;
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
