// Traceback entries: a frame over a code object of our own, with the line written
// into the new traceback record, so that every supported CPython shows the same line.
#include "traceback.hpp"

#include <frameobject.h>

namespace tw {

Ref make_traceback_code(const char* filename, const char* dotted_name, int first_line) {
    return Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, dotted_name, first_line)));
}

void add_traceback_entry(PyObject* code, PyObject* globals, int line) {
    if (code == nullptr || !PyErr_Occurred()) {
        return;
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyFrameObject* frame =
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr);
    if (frame == nullptr) {
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        return;
    }
    PyErr_Restore(type, value, tb);
    if (PyTraceBack_Here(frame) == 0) {
        PyErr_Fetch(&type, &value, &tb);
        if (tb != nullptr) {
            reinterpret_cast<PyTracebackObject*>(tb)->tb_lineno = line;
        }
        PyErr_Restore(type, value, tb);
    }
    Py_DECREF(frame);
}

void add_traceback_entry(const char* filename, const char* dotted_name, int line, PyObject* globals) {
    if (!PyErr_Occurred()) {
        return;
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref code = make_traceback_code(filename, dotted_name, line);
    if (!code) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
    add_traceback_entry(code.get(), globals, line);
}

}  // namespace tw
