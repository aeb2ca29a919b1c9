// Traceback entries: a frame over a code object of our own whose first line is the failing
// statement's, with that line also written into the new traceback record, so that every
// supported CPython shows the same line.
#include "traceback.hpp"

#include <frameobject.h>

namespace tw {

Ref make_traceback_frame(const char* filename, const char* dotted_name, int line, PyObject* globals) {
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, dotted_name, line)));
    if (!code) {
        return nullptr;
    }
    return Ref::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals, nullptr)));
}

void add_traceback_entry(PyObject* frame, int line) {
    if (frame == nullptr || !PyErr_Occurred()) {
        return;
    }
    if (PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame)) == 0) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (tb != nullptr) {
            reinterpret_cast<PyTracebackObject*>(tb)->tb_lineno = line;
        }
        PyErr_Restore(type, value, tb);
    }
}

void add_traceback_entry(const char* filename, const char* dotted_name, int line, PyObject* globals) {
    if (!PyErr_Occurred()) {
        return;
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref frame = make_traceback_frame(filename, dotted_name, line, globals);
    if (!frame) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
    add_traceback_entry(frame.get(), line);
}

}  // namespace tw
