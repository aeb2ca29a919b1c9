#include "admission.hpp"

namespace tw {

namespace {

constexpr const char* kSubclassNote =
    "Subclasses of built-in types are refused here; pass an instance of the exact type";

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
    Ref message = Ref::steal(format_message(param_name, expected, Py_TYPE(value)));
    if (message) {
        PyErr_SetObject(PyExc_TypeError, message.get());
    }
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
