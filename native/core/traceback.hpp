// Traceback entries for exceptions that leave native code.
#pragma once

#include "ref.hpp"

namespace tw {

// A frame that names a native function in tracebacks: `dotted_name` in `filename` at `line`
// (the line lives in the frame's code object, where tracebacks read it).
Ref make_traceback_frame(const char* filename, const char* dotted_name, int line, PyObject* globals);

// Adds one entry for `frame` on top of the traceback of the pending exception.
void add_traceback_entry(PyObject* frame, int line);

// Same, for a frame made on the spot (module initialisation failures).
void add_traceback_entry(const char* filename, const char* dotted_name, int line, PyObject* globals);

}  // namespace tw
