// Traceback entries: a new frame over the failing statement's code object, put on top of the
// pending exception's traceback.
#include "traceback.hpp"

#include <frameobject.h>

namespace tw {

namespace {

// The raised exception, set aside untouched while the entry's frame is made: making it can
// fail, and no entry is better than losing the exception that is leaving.
class SetAsideError {
public:
    SetAsideError() noexcept {
#if TW_HAS_RAISED_EXCEPTION_OBJECT
        value_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &traceback_);
#endif
    }
    SetAsideError(const SetAsideError&) = delete;
    SetAsideError& operator=(const SetAsideError&) = delete;
    ~SetAsideError() {
        PyErr_Clear();
#if TW_HAS_RAISED_EXCEPTION_OBJECT
        PyErr_SetRaisedException(value_);
#else
        PyErr_Restore(type_, value_, traceback_);
#endif
    }

private:
    PyObject* value_ = nullptr;
#if !TW_HAS_RAISED_EXCEPTION_OBJECT
    PyObject* type_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
};

}  // namespace

Ref make_entry_code(const char* filename, const char* dotted_name, int line) {
    return Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, dotted_name, line)));
}

void add_traceback_entry(PyObject* code, PyObject* globals) {
    if (!PyErr_Occurred()) {
        return;
    }
    Ref frame;
    {
        SetAsideError pending;
        frame = Ref::steal(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr)));
    }
    if (frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
    }
}

void add_traceback_entry(const char* filename, const char* dotted_name, int line, PyObject* globals) {
    if (!PyErr_Occurred()) {
        return;
    }
    Ref code;
    {
        SetAsideError pending;
        code = make_entry_code(filename, dotted_name, line);
    }
    if (code) {
        add_traceback_entry(code.get(), globals);
    }
}

}  // namespace tw
