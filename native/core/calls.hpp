// Calls by vectorcall, for the shapes the modules make over and over.
#pragma once

#include "ref.hpp"

namespace tw {

// obj.name. `name` is always an interned str here, so where the type keeps the generic lookup
// it is called straight away, as PyObject_GetAttr would after its checks.
inline Ref getattr(PyObject* obj, PyObject* name) {
    return Ref::steal(Py_TYPE(obj)->tp_getattro == PyObject_GenericGetAttr ? PyObject_GenericGetAttr(obj, name)
                                                                           : PyObject_GetAttr(obj, name));
}

// obj.name = value, the same way: the generic store without interning a name that already is.
inline int setattr(PyObject* obj, PyObject* name, PyObject* value) {
    return Py_TYPE(obj)->tp_setattro == PyObject_GenericSetAttr ? PyObject_GenericSetAttr(obj, name, value)
                                                                : PyObject_SetAttr(obj, name, value);
}

// A vectorcall straight through the callable's own entry when it has one, as the interpreter's
// specialised calls make it; PyObject_Vectorcall otherwise.
inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const vectorcallfunc entry = PyVectorcall_Function(callable);
    return entry != nullptr ? entry(callable, args, nargsf, kwnames)
                            : PyObject_Vectorcall(callable, args, nargsf, kwnames);
}

// callable(arg)
inline Ref call1(PyObject* callable, PyObject* arg) {
    PyObject* args[2] = {nullptr, arg};
    return Ref::steal(vectorcall(callable, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// self.name()
inline Ref call_method0(PyObject* self, PyObject* name) {
    return Ref::steal(PyObject_VectorcallMethod(name, &self, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// self.name(arg)
inline Ref call_method1(PyObject* self, PyObject* name, PyObject* arg) {
    PyObject* args[2] = {self, arg};
    return Ref::steal(PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `raise exc_type(message)`, for an exception type taken from the built-ins, whatever it is
// by now. Inside a handling scope the handled exception becomes the new one's context.
inline void raise_new(PyObject* exc_type, PyObject* message) {
    Ref error = call1(exc_type, message);
    if (!error) {
        return;
    }
    if (!PyExceptionInstance_Check(error.get())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
}

// The number of entries of a constant table.
template <typename T, size_t N>
constexpr int count(const T (&)[N]) {
    return static_cast<int>(N);
}

}  // namespace tw
