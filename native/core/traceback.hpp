// Traceback entries for exceptions that leave native code.
#pragma once

#include "ref.hpp"

namespace tw {

// A code object that names a native function in tracebacks: `dotted_name` in `filename`.
// Made once per function, on its first failure.
Ref make_traceback_code(const char* filename, const char* dotted_name, int first_line);

// Adds one entry (code, line) on top of the traceback of the pending exception.
// Keeps the pending exception whatever happens.
void add_traceback_entry(PyObject* code, PyObject* globals, int line);

// Same, for a code object made on the spot (module initialisation failures).
void add_traceback_entry(const char* filename, const char* dotted_name, int line, PyObject* globals);

}  // namespace tw
