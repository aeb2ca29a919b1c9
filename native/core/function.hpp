// The function object type that carries every native function and method: vectorcall
// entry, argument binding, admission, Python-level metadata and traceback entries.
#pragma once

#include "admission.hpp"
#include "ref.hpp"

namespace tw {

// Per-call context of a function body. A body that fails returns call.fail(LINE), which
// names the statement for the traceback entry; success paths never touch it.
struct Call {
    int line = 0;
    PyObject* fail(int failing_line) noexcept {
        line = failing_line;
        return nullptr;
    }
};

// A body receives its parameters bound in order, every entry a borrowed reference.
using Body = PyObject* (*)(Call& call, PyObject* const* args);

struct Annotation {
    const char* name;  // parameter name or "return"
    const char* text;  // the annotation, kept as a string
};

// Everything static about one function. Lives as long as the module (a constant).
struct FunctionDef {
    const char* name;       // short name, as in error messages
    const char* qualname;   // e.g. "ModelEnlarger.get"
    const char* doc;
    int first_line;         // definition line: binding failures are reported here
    const char* const* params;      // positional-or-keyword parameters, "self" first for methods
    int nparams;
    const char* const* varnames;    // all local names of __code__, parameters first
    int nvarnames;
    const Annotation* annotations;
    int nannotations;
    const Admission* admissions;    // one rule per parameter, or nullptr for none at all
    Body body;
    int last_line = 0;      // last line of the body: entries for first_line..last_line are made with the function
};

constexpr int kMaxParams = 8;

// Where a module's functions live: the names that make up their metadata.
struct FunctionHome {
    const char* module_name;   // "tarnwell.upscale.model_enlarger"
    const char* source_file;   // "upscale/model_enlarger"
    PyObject* globals;         // borrowed: the module dict
};

// Readies the function type; called from a module's exec step. Each module carries its own copy
// of this layer and so its own type, named after the module ("<module>.native_function").
int ready_function_type(const char* type_name);

// Creates a function object. `defaults` (a tuple or nullptr) fills the last parameters.
Ref make_function(const FunctionDef& def, const FunctionHome& home, PyObject* defaults);

}  // namespace tw
