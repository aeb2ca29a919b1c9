#include "admission.hpp"

namespace tw {

namespace {

constexpr const char* kSubclassNote =
    "Subclasses of built-in types are refused here; pass an instance of the exact type";

// The messages of recent refusals, so that a caller who keeps passing the same wrong type
// does not pay for formatting each time. An entry holds what its key points at, so no key
// address can be reused by another object while it is cached.
struct CachedMessage {
    PyObject* param_name = nullptr;  // strong reference, for the same reason
    PyTypeObject* expected = nullptr;
    PyObject* given = nullptr;  // strong reference to the given type
    PyObject* message = nullptr;
};
constexpr int kCachedMessages = 8;
CachedMessage cached_messages[kCachedMessages];
int next_cached_message = 0;

PyObject* format_message(PyObject* param_name, PyTypeObject* expected, PyTypeObject* given) {
    const bool subclass = PyType_IsSubtype(given, expected) != 0;
    Ref note = Ref::steal(PyUnicode_FromString(subclass ? kSubclassNote : ""));
    if (!note) {
        return nullptr;
    }
    return PyUnicode_FromFormat("Argument '%.200U' has incorrect type (expected %.200s, got %.200s)%s%U", param_name,
                                expected->tp_name, given->tp_name, subclass ? ". " : "", note.get());
}

}  // namespace

int raise_argument_type_error(PyObject* param_name, PyTypeObject* expected, PyObject* value) {
    PyTypeObject* given = Py_TYPE(value);
    for (const CachedMessage& entry : cached_messages) {
        if (entry.given == reinterpret_cast<PyObject*>(given) && entry.param_name == param_name &&
            entry.expected == expected) {
            PyErr_SetObject(PyExc_TypeError, entry.message);
            return -1;
        }
    }
    Ref message = Ref::steal(format_message(param_name, expected, given));
    if (!message) {
        return -1;
    }
    CachedMessage& slot = cached_messages[next_cached_message];
    next_cached_message = (next_cached_message + 1) % kCachedMessages;
    Py_XDECREF(slot.param_name);
    Py_XDECREF(slot.given);
    Py_XDECREF(slot.message);
    slot = CachedMessage{Py_NewRef(param_name), expected, Py_NewRef(reinterpret_cast<PyObject*>(given)),
                         message.new_ref()};
    PyErr_SetObject(PyExc_TypeError, message.get());
    return -1;
}

int check_exact_or_none(PyObject* value, PyTypeObject* expected) {
    if (value == Py_None || Py_IS_TYPE(value, expected)) {
        return 0;
    }
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected->tp_name, Py_TYPE(value)->tp_name);
    return -1;
}

}  // namespace tw
