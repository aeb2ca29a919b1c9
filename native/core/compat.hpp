// The one place that knows which CPython it is compiled for: named switches for the APIs that
// not every supported version has, and the few helpers that hide the difference.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// A dict read that hands out a strong reference and reports errors (3.13).
#define TW_HAS_DICT_GETITEMREF (PY_VERSION_HEX >= 0x030D0000)
// The raised exception as one object instead of a (type, value, traceback) triple (3.12).
#define TW_HAS_RAISED_EXCEPTION_OBJECT (PY_VERSION_HEX >= 0x030C0000)
// The exception being handled as one object (3.11).
#define TW_HAS_HANDLED_EXCEPTION_OBJECT (PY_VERSION_HEX >= 0x030B0000)
// Member types declared by Python.h itself, Py_T_OBJECT_EX and Py_READONLY (3.12).
#define TW_HAS_PY_MEMBER_TYPES (PY_VERSION_HEX >= 0x030C0000)
// Code objects carry a qualified name, co_qualname (3.11).
#define TW_HAS_CODE_QUALNAME (PY_VERSION_HEX >= 0x030B0000)

#if TW_HAS_PY_MEMBER_TYPES
#define TW_MEMBER_OBJECT Py_T_OBJECT_EX
#define TW_MEMBER_READONLY Py_READONLY
#else
#include <structmember.h>
#define TW_MEMBER_OBJECT T_OBJECT_EX
#define TW_MEMBER_READONLY READONLY
#endif

namespace tw::compat {

// dict[key] as a new reference in `*value`: 1 found, 0 absent (`*value` NULL), -1 error.
inline int dict_get_item_ref(PyObject* dict, PyObject* key, PyObject** value) {
#if TW_HAS_DICT_GETITEMREF
    return PyDict_GetItemRef(dict, key, value);
#else
    *value = Py_XNewRef(PyDict_GetItemWithError(dict, key));  // nothing runs before the reference is taken
    if (*value != nullptr) {
        return 1;
    }
    return PyErr_Occurred() ? -1 : 0;
#endif
}

// Takes the raised exception, normalised and with its traceback attached to it, as Python's
// `except` sees it. A new reference, or NULL when nothing is raised.
inline PyObject* take_raised_exception() {
#if TW_HAS_RAISED_EXCEPTION_OBJECT
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// Raises `exception` again, with the traceback it carries. Steals the reference.
inline void raise_exception(PyObject* exception) {
#if TW_HAS_RAISED_EXCEPTION_OBJECT
    PyErr_SetRaisedException(exception);
#else
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception)));
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

// The exception being handled on this thread, saved to be put back later.
struct HandledException {
    PyObject* value = nullptr;
#if !TW_HAS_HANDLED_EXCEPTION_OBJECT
    PyObject* type = nullptr;
    PyObject* traceback = nullptr;
#endif
};

// Makes `exception` the one being handled (a borrowed reference) and returns the one before.
inline HandledException begin_handling(PyObject* exception) {
    HandledException saved;
#if TW_HAS_HANDLED_EXCEPTION_OBJECT
    saved.value = PyErr_GetHandledException();
    PyErr_SetHandledException(exception);
#else
    PyErr_GetExcInfo(&saved.type, &saved.value, &saved.traceback);
    PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), Py_NewRef(exception),
                     PyException_GetTraceback(exception));
#endif
    return saved;
}

// Puts back what begin_handling returned.
inline void end_handling(HandledException& saved) {
#if TW_HAS_HANDLED_EXCEPTION_OBJECT
    PyErr_SetHandledException(saved.value);
    Py_CLEAR(saved.value);
#else
    PyErr_SetExcInfo(saved.type, saved.value, saved.traceback);
    saved = HandledException{};
#endif
}

}  // namespace tw::compat
