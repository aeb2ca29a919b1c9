// Exact-type admission of arguments, assigned values and return values.
#pragma once

#include "ref.hpp"

namespace tw {

// What a parameter annotated with a built-in type admits: exactly that type, and None
// where the annotation says "| None". A parameter with no rule has type == nullptr.
struct Admission {
    PyTypeObject* type = nullptr;
    bool allow_none = false;
};

inline bool admits(const Admission& rule, PyObject* value) {
    return rule.type == nullptr || Py_IS_TYPE(value, rule.type) || (rule.allow_none && value == Py_None);
}

// TypeError "Argument 'NAME' has incorrect type (expected T, got U)", with a note when
// the value's type is a subclass of the required one. `start` is what make_refusal_start made
// for the parameter. Returns -1.
int raise_argument_type_error(PyObject* param_name, PyObject* start, PyTypeObject* expected, PyObject* value);

// The start of that message, "Argument 'NAME' has incorrect type (expected T, got ", which
// depends on the parameter alone. A new reference.
PyObject* make_refusal_start(PyObject* param_name, PyTypeObject* expected);

// The test for values assigned to an admitted name and for annotated return values:
// exactly `expected`, or None. Otherwise TypeError "Expected T, got U" and -1.
int check_exact_or_none(PyObject* value, PyTypeObject* expected);

}  // namespace tw
