// Traceback entries: a new frame over a new empty code object whose first line is the failing
// statement's. A frame that has not run reports its code's first line, which is where every
// supported CPython's traceback reads the entry's line.
#include "traceback.hpp"

#include <frameobject.h>

namespace tw {

void add_traceback_entry(const char* filename, const char* dotted_name, int line, PyObject* globals) {
    if (!PyErr_Occurred()) {
        return;
    }
    PendingError pending;
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, dotted_name, line)));
    Ref frame = code ? Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
                           PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals, nullptr)))
                     : nullptr;
    PyErr_Clear();  // no entry is better than losing the exception that is leaving
    pending.restore();
    if (frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
    }
}

}  // namespace tw
