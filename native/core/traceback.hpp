// Traceback entries for exceptions that leave native code.
#pragma once

#include "ref.hpp"

namespace tw {

// Adds an entry "`dotted_name` in `filename` at `line`" on top of the traceback of the pending
// exception. The entry's frame is made for this one failure and shared with nothing else, so
// concurrent failures never meet. When the frame cannot be made, the exception leaves without it.
void add_traceback_entry(const char* filename, const char* dotted_name, int line, PyObject* globals);

}  // namespace tw
