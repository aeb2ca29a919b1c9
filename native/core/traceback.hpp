// Traceback entries for exceptions that leave native code.
#pragma once

#include "ref.hpp"

namespace tw {

// The code object of an entry "`dotted_name` in `filename` at `line`": an empty code object
// whose first line is the failing statement's. A frame that has not run reports its code's
// first line, which is where every supported CPython's traceback reads the entry's line.
// Code objects are immutable, so a function makes those of its lines once and keeps them.
Ref make_entry_code(const char* filename, const char* dotted_name, int line);

// Adds an entry for `code` (made by make_entry_code) on top of the traceback of the pending
// exception. The entry's frame is made for this one failure and shared with nothing else, so
// concurrent failures never meet. When the frame cannot be made, the exception leaves without it.
void add_traceback_entry(PyObject* code, PyObject* globals);

// The same for a line whose code object was not made beforehand.
void add_traceback_entry(const char* filename, const char* dotted_name, int line, PyObject* globals);

}  // namespace tw
