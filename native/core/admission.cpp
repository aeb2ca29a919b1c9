/*
 * Raises the TypeErrors for values that are not of the exact type required. For arguments the
 * message comes in two stages: make_refusal_start formats what depends on the parameter alone, and
 * raise_argument_type_error appends the given type's name once a value is refused. Subclasses,
 * overlong names and non-ASCII text go through format_message instead, which writes the whole
 * message anew, so the wording of the two routes has to stay the same.
 */
#include "admission.hpp"

#include <cstring>

namespace tw {

namespace {

constexpr const char* kSubclassNote =
    "Subclasses of built-in types are refused here; pass an instance of the exact type";

// Names longer than this are cut, as the message's format cuts them.
constexpr size_t kMaxName = 200;

PyObject* format_message(PyObject* param_name, PyTypeObject* expected, PyTypeObject* given) {
    const bool subclass = PyType_IsSubtype(given, expected) != 0;
    Ref note = Ref::steal(PyUnicode_FromString(subclass ? kSubclassNote : ""));
    if (!note) {
        return nullptr;
    }
    return PyUnicode_FromFormat("Argument '%.200U' has incorrect type (expected %.200s, got %.200s)%s%U", param_name,
                                expected->tp_name, given->tp_name, subclass ? ". " : "", note.get());
}

// The common case, `start` + given name + ")" for an ASCII start and name, in one allocation;
// nullptr without an error when the case is not that one.
PyObject* join_ascii(PyObject* start, const char* given_name) {
    if (!PyUnicode_IS_ASCII(start)) {
        return nullptr;
    }
    size_t name_length = 0;
    for (; given_name[name_length] != '\0'; ++name_length) {
        // A name of exactly 200 bytes still passes; a 201st byte sends it to the general path,
        // which does the cutting.
        if (name_length == kMaxName || static_cast<unsigned char>(given_name[name_length]) > 127) {
            return nullptr;
        }
    }
    const Py_ssize_t start_length = PyUnicode_GET_LENGTH(start);
    // A largest character of 127 gives the one-byte ASCII layout that the two memcpy calls write
    // into.
    PyObject* message = PyUnicode_New(start_length + static_cast<Py_ssize_t>(name_length) + 1, 127);
    if (message == nullptr) {
        PyErr_Clear();  // the general path reports it
        return nullptr;
    }
    char* out = static_cast<char*>(PyUnicode_DATA(message));
    std::memcpy(out, PyUnicode_DATA(start), static_cast<size_t>(start_length));
    std::memcpy(out + start_length, given_name, name_length);
    out[start_length + static_cast<Py_ssize_t>(name_length)] = ')';
    return message;
}

}  // namespace

PyObject* make_refusal_start(PyObject* param_name, PyTypeObject* expected) {
    return PyUnicode_FromFormat("Argument '%.200U' has incorrect type (expected %.200s, got ", param_name,
                                expected->tp_name);
}

int raise_argument_type_error(PyObject* param_name, PyObject* start, PyTypeObject* expected, PyObject* value) {
    PyTypeObject* given = Py_TYPE(value);
    Ref message;
    // A subclass skips the short form, which has no place for the note.
    if (!PyType_IsSubtype(given, expected)) {
        message = Ref::steal(join_ascii(start, given->tp_name));
    }
    if (!message) {
        message = Ref::steal(format_message(param_name, expected, given));
    }
    // If formatting failed as well, the error it set is left as the one raised.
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
