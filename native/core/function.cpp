// The native function type. Calls come in by vectorcall; method calls through an
// instance come in with `self` in front (Py_TPFLAGS_METHOD_DESCRIPTOR), so no bound
// method is made. Binding follows Python's rules for positional-or-keyword parameters.
#include "function.hpp"

#include <cstddef>
#include <cstring>

#include "compat.hpp"

#include "traceback.hpp"

namespace tw {

namespace {

// Calls read the body and its tables through `def`, while the Python objects beside it are built
// from it once, in make_function. The object owns these references, `weakrefs` apart, so a new
// owned field must also be added to function_traverse and function_clear.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Borrowed, so the definition has to outlive the functions made from it.
    const FunctionDef* def;
    const char* source_file;  // static text, e.g. "upscale/model_enlarger"
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    // Covers the last parameters: with 4 parameters and a tuple of 1, its item 0 belongs to
    // parameter index 3.
    PyObject* defaults;     // tuple or NULL
    PyObject* annotations;  // dict
    PyObject* code;         // __code__
    // A function stored in the same dict it points to forms a reference cycle, hence the garbage
    // collection support below.
    PyObject* globals;
    PyObject* dict;
    PyObject* param_names;  // tuple of interned str
    PyObject* dotted_name;  // "<module>.<qualname>", the name of traceback entries
    PyObject* entry_codes;  // tuple: the entry's code object for each line, first_line..last_line
    PyObject* refusals;     // tuple: per parameter, the fixed start of its type error, or None
    // Head of the list the interpreter keeps through tp_weaklistoffset; not an owned reference.
    PyObject* weakrefs;
    Py_ssize_t nrequired;   // parameters without a default
};

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// `given` must lie outside nmin..nmax, as the second branch takes whatever is not too few to be
// too many. With 2 required of 3, one argument gives "at least 2 positional arguments (1 given)"
// and four give "at most 3"; where both limits are 1 the text is "exactly 1 positional argument".
int raise_count_error(const FunctionObject* f, Py_ssize_t given) {
    const Py_ssize_t nmax = f->def->nparams;
    const Py_ssize_t nmin = f->nrequired;
    const char* more_or_less;
    Py_ssize_t expected;
    if (given < nmin) {
        expected = nmin;
        more_or_less = nmin == nmax ? "exactly" : "at least";
    } else {
        expected = nmax;
        more_or_less = nmin == nmax ? "exactly" : "at most";
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", f->def->name,
                 more_or_less, expected, expected == 1 ? "" : "s", given);
    return -1;
}

// Index of the parameter called `key`, or -1.
Py_ssize_t find_param(const FunctionObject* f, PyObject* key) {
    const Py_ssize_t n = f->def->nparams;
    // The stored names are interned, as are keywords written out in Python source, so comparing
    // pointers usually settles it without touching the text.
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyTuple_GET_ITEM(f->param_names, i) == key) {
            return i;
        }
    }
    // A keyword built at run time, as f(**kwargs) allows, may be an equal string at another
    // address, so the text has to be compared before the name is called unknown.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyTuple_GET_ITEM(f->param_names, i);
        if (PyUnicode_GET_LENGTH(name) == PyUnicode_GET_LENGTH(key) && PyUnicode_Compare(name, key) == 0) {
            return i;
        }
    }
    return -1;
}

// Binds positional and keyword arguments into `bound` (borrowed). Returns -1 with TypeError.
int bind_arguments(const FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** bound) {
    const Py_ssize_t nparams = f->def->nparams;
    // Tested before anything is copied, because `bound` has room for kMaxParams pointers while the
    // caller decides nargs.
    if (nargs > nparams) {
        return raise_count_error(f, nargs);
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        bound[i] = args[i];
    }
    // NULL marks a slot as unfilled; both the duplicate test and the filling in of defaults below
    // depend on it.
    for (Py_ssize_t i = nargs; i < nparams; ++i) {
        bound[i] = nullptr;
    }
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", f->def->name);
                return -1;
            }
            const Py_ssize_t index = find_param(f, key);
            if (index < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", f->def->name, key);
                return -1;
            }
            // Also catches a parameter already given by position, as in f(1, a=2) where `a` comes
            // first.
            if (bound[index] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", f->def->name,
                             key);
                return -1;
            }
            // Vectorcall puts keyword values right after the positional ones, in kwnames order:
            // with 2 positional arguments, the second keyword's value is args[3].
            bound[index] = args[nargs + k];
        }
    }
    const Py_ssize_t ndefaults = nparams - f->nrequired;
    for (Py_ssize_t i = nargs; i < nparams; ++i) {
        if (bound[i] != nullptr) {
            continue;
        }
        // The count reported is of positional arguments alone. With 3 required, f(1, c=3) leaves
        // index 1 empty and reports 1 given, although a keyword filled another slot.
        if (i < f->nrequired) {
            return raise_count_error(f, nargs);
        }
        // The offset equals nrequired: with 4 parameters of which 2 are required, index 3 takes
        // defaults item 1.
        bound[i] = PyTuple_GET_ITEM(f->defaults, i - (nparams - ndefaults));
    }
    return 0;
}

// Needs every slot of `bound` filled, and so runs after binding; default values are tested like
// passed ones. The first parameter refused, in declaration order, decides the error. Its
// `refusals` item is a string and not None there, since a rule without a type admits everything.
int admit_arguments(const FunctionObject* f, PyObject* const* bound) {
    const Admission* rules = f->def->admissions;
    if (rules == nullptr) {
        return 0;
    }
    for (int i = 0; i < f->def->nparams; ++i) {
        if (!admits(rules[i], bound[i])) {
            return raise_argument_type_error(PyTuple_GET_ITEM(f->param_names, i), PyTuple_GET_ITEM(f->refusals, i),
                                             rules[i].type, bound[i]);
        }
    }
    return 0;
}

PyObject* fail_with_entry(FunctionObject* f, int line) {
    const int first = f->def->first_line;
    if (line >= first && line - first < PyTuple_GET_SIZE(f->entry_codes)) {
        add_traceback_entry(PyTuple_GET_ITEM(f->entry_codes, line - first), f->globals);
        return nullptr;
    }
    // Made at creation, so the text is there without allocating now.
    const char* name = PyUnicode_AsUTF8(f->dotted_name);
    if (name != nullptr) {
        add_traceback_entry(f->source_file, name, line, f->globals);
    }
    return nullptr;
}

// Binds the arguments, checks their types, then runs the body inside the recursion count. Each
// failure leaves through fail_with_entry, so the traceback shows an entry for this function even
// when its body never started.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* f = reinterpret_cast<FunctionObject*>(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* bound[kMaxParams];
    // Without keywords and with an acceptable count, binding cannot fail, so the slots are filled
    // here directly; other calls go to bind_arguments, which also words the errors.
    if (kwnames == nullptr && nargs >= f->nrequired && nargs <= f->def->nparams) {
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            bound[i] = args[i];
        }
        // With 5 parameters and 2 defaults this is 3, so index 3 takes item 0 and index 4 takes
        // item 1. Without defaults the loop does not run, because nargs then equals nparams.
        const Py_ssize_t first_default = f->def->nparams - (f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0);
        for (Py_ssize_t i = nargs; i < f->def->nparams; ++i) {
            bound[i] = PyTuple_GET_ITEM(f->defaults, i - first_default);
        }
    } else if (bind_arguments(f, args, nargs, kwnames, bound) < 0) {
        return fail_with_entry(f, f->def->first_line);
    }
    if (admit_arguments(f, bound) < 0) {
        return fail_with_entry(f, f->def->first_line);
    }
    // Our functions call each other through Python (an override can make a cycle), so each
    // call counts towards the recursion limit as CPython's own C functions do.
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        return fail_with_entry(f, f->def->first_line);
    }
    Call call;
    // `bound` holds borrowed references, kept alive by the caller's arguments and by f->defaults.
    PyObject* result = f->def->body(call, bound);
    // Comes before the result is examined, so that success and failure both balance the enter
    // above.
    Py_LeaveRecursiveCall();
    if (result == nullptr) {
        // A line of 0 means that none was recorded, and the entry then points at the function's
        // first line.
        return fail_with_entry(f, call.line != 0 ? call.line : f->def->first_line);
    }
    return result;
}

// Access through a class passes no instance and yields the function itself; access through an
// instance yields a bound method. Direct method calls can skip this because of the method
// descriptor flag.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

// Pickled and copied by reference, as built-in functions are: the qualified name, which pickle
// resolves in the module ("ModelEnlarger.get" included).
PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

PyObject* function_repr(PyObject* self) {
    FunctionObject* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Reports the owned references to the collector. One left out here would make a cycle through it
// look as if it were held from outside, and the cycle would never be freed.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->code);
    Py_VISIT(f->globals);
    Py_VISIT(f->dict);
    Py_VISIT(f->param_names);
    Py_VISIT(f->dotted_name);
    Py_VISIT(f->entry_codes);
    Py_VISIT(f->refusals);
    return 0;
}

// Serves the collector and function_dealloc alike. Py_CLEAR sets the field to NULL before dropping
// the reference, so code run by that drop does not find a dangling pointer.
int function_clear(PyObject* self) {
    FunctionObject* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->code);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->param_names);
    Py_CLEAR(f->dotted_name);
    Py_CLEAR(f->entry_codes);
    Py_CLEAR(f->refusals);
    return 0;
}

// Also runs for objects that make_function gave up on half way, so fields may be NULL and the
// object may never have been tracked.
void function_dealloc(PyObject* self) {
    // Untracked first, so a collection started while the fields are being dropped cannot visit a
    // half-cleared object.
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<FunctionObject*>(self)->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    Py_TYPE(self)->tp_free(self);
}

// A getter and not a member entry, because a NULL object member raises AttributeError, whereas
// Python functions without defaults answer None.
PyObject* get_defaults(PyObject* self, void*) {
    FunctionObject* f = reinterpret_cast<FunctionObject*>(self);
    return Py_NewRef(f->defaults != nullptr ? f->defaults : Py_None);
}

// Bindings here know no keyword-only parameters, so there are no defaults for them to report.
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

#define TW_MEMBER(attr, field) \
    { const_cast<char*>(attr), TW_MEMBER_OBJECT, offsetof(FunctionObject, field), TW_MEMBER_READONLY, nullptr }

// Read-only from Python, though the __annotations__ dict itself can still be changed. pickle reads
// __module__ to find where the name given by function_reduce lives.
PyMemberDef function_members[] = {
    TW_MEMBER("__name__", name),
    TW_MEMBER("__qualname__", qualname),
    TW_MEMBER("__module__", module),
    TW_MEMBER("__doc__", doc),
    TW_MEMBER("__annotations__", annotations),
    TW_MEMBER("__code__", code),
    TW_MEMBER("__globals__", globals),
    {nullptr, 0, 0, 0, nullptr},
};
#undef TW_MEMBER

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The header alone here; ready_function_type fills in the rest, the same way on every version.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject FunctionType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
};
#pragma GCC diagnostic pop

// Builds the __code__ that introspection such as inspect.signature reads. PyCode_NewEmpty supplies
// a valid object with file, name and line, and its `replace` method then fills in the parameters.
// The body is never run from it.
Ref make_code(const FunctionDef& def, const FunctionHome& home) {
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(home.source_file, def.name, def.first_line)));
    if (!code) {
        return nullptr;
    }
    Ref varnames = Ref::steal(PyTuple_New(def.nvarnames));
    if (!varnames) {
        return nullptr;
    }
    for (int i = 0; i < def.nvarnames; ++i) {
        PyObject* name = PyUnicode_InternFromString(def.varnames[i]);
        if (name == nullptr) {
            return nullptr;
        }
        PyTuple_SET_ITEM(varnames.get(), i, name);
    }
    Ref replace = Ref::steal(PyObject_GetAttrString(code.get(), "replace"));
    // The first co_argcount names of co_varnames are taken as the parameters, so def.varnames has
    // to begin with them, and co_nlocals has to match the tuple's length.
    Ref kwargs = Ref::steal(Py_BuildValue("{s:i,s:O,s:i,s:i}", "co_argcount", def.nparams, "co_varnames",
                                          varnames.get(), "co_nlocals", def.nvarnames, "co_flags",
                                          CO_OPTIMIZED | CO_NEWLOCALS));
    if (!replace || !kwargs) {
        return nullptr;
    }
#if TW_HAS_CODE_QUALNAME
    // Passed only where `replace` knows the keyword; an older version would raise TypeError for
    // it.
    Ref qualname = Ref::steal(PyUnicode_FromString(def.qualname));
    if (!qualname || PyDict_SetItemString(kwargs.get(), "co_qualname", qualname.get()) < 0) {
        return nullptr;
    }
#endif
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty) {
        return nullptr;
    }
    return Ref::steal(PyObject_Call(replace.get(), empty.get(), kwargs.get()));
}

// The traceback entries' code objects, one per line of the function, made once: a failure
// then only makes the entry's frame.
Ref make_entry_codes(const FunctionDef& def, const FunctionHome& home, const char* dotted_name) {
    const int n = def.last_line >= def.first_line ? def.last_line - def.first_line + 1 : 1;
    Ref codes = Ref::steal(PyTuple_New(n));
    if (!codes) {
        return nullptr;
    }
    for (int i = 0; i < n; ++i) {
        Ref code = make_entry_code(home.source_file, dotted_name, def.first_line + i);
        if (!code) {
            return nullptr;
        }
        // The tuple takes over the reference, hence release().
        PyTuple_SET_ITEM(codes.get(), i, code.release());
    }
    return codes;
}

// For each parameter with an admission rule, the part of its TypeError that does not depend
// on the value; None for the others.
Ref make_refusals(const FunctionDef& def, PyObject* param_names) {
    Ref refusals = Ref::steal(PyTuple_New(def.nparams));
    if (!refusals) {
        return nullptr;
    }
    for (int i = 0; i < def.nparams; ++i) {
        const Admission* rule = def.admissions != nullptr ? &def.admissions[i] : nullptr;
        // None keeps the tuple index equal to the parameter index for parameters that have no type
        // rule.
        PyObject* start = rule != nullptr && rule->type != nullptr
                              ? make_refusal_start(PyTuple_GET_ITEM(param_names, i), rule->type)
                              : Py_NewRef(Py_None);
        if (start == nullptr) {
            return nullptr;
        }
        PyTuple_SET_ITEM(refusals.get(), i, start);
    }
    return refusals;
}

}  // namespace

// Must succeed before make_function allocates its first object. Later calls change nothing, and
// their type_name is ignored.
int ready_function_type(const char* type_name) {
    if (PyType_HasFeature(&FunctionType, Py_TPFLAGS_READY)) {
        return 0;  // an earlier exec of this module readied it
    }
    // The pointer is kept, not copied, so the text must live as long as the type.
    FunctionType.tp_name = type_name;
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    FunctionType.tp_repr = function_repr;
    // Calls that come through tp_call are passed on to the object's vectorcall entry, so both ways
    // in end at function_vectorcall.
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_getattro = PyObject_GenericGetAttr;
    // The vectorcall flag is what makes tp_vectorcall_offset count. The method descriptor flag
    // promises that calling with `self` in front equals binding first, which function_descr_get
    // upholds.
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_doc = "Function implemented in tarnwell's native core.";
    FunctionType.tp_traverse = function_traverse;
    FunctionType.tp_clear = function_clear;
    FunctionType.tp_members = function_members;
    FunctionType.tp_methods = function_methods;
    FunctionType.tp_getset = function_getset;
    FunctionType.tp_descr_get = function_descr_get;
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
    FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    // With no tp_new set, the type cannot be called from Python to make an instance, which would
    // lack `def`. tp_free is filled in here too, with the counterpart of PyObject_GC_New.
    return PyType_Ready(&FunctionType);
}

// Returns a new function, or an empty Ref with an exception set. `defaults` is a tuple or NULL and
// gains a reference of its own; `def` and the source file text are only pointed to.
Ref make_function(const FunctionDef& def, const FunctionHome& home, PyObject* defaults) {
    // Keeps the fixed `bound` array in function_vectorcall large enough for every function that
    // exists.
    if (def.nparams > kMaxParams) {
        PyErr_SetString(PyExc_SystemError, "too many parameters for a native function");
        return nullptr;
    }
    Ref self = Ref::steal(reinterpret_cast<PyObject*>(PyObject_GC_New(FunctionObject, &FunctionType)));
    if (!self) {
        return nullptr;
    }
    FunctionObject* f = reinterpret_cast<FunctionObject*>(self.get());
    // Everything NULL first, so that an early failure deallocates cleanly.
    std::memset(reinterpret_cast<char*>(f) + offsetof(FunctionObject, vectorcall), 0,
                sizeof(FunctionObject) - offsetof(FunctionObject, vectorcall));
    f->vectorcall = function_vectorcall;
    f->def = &def;
    f->source_file = home.source_file;
    // 3 parameters with a defaults tuple of 1 leave 2 required. The tuple must not be longer than
    // the parameter list, or this would go negative.
    f->nrequired = def.nparams - (defaults != nullptr ? PyTuple_GET_SIZE(defaults) : 0);
    f->defaults = Py_XNewRef(defaults);
    f->globals = Py_NewRef(home.globals);
    // Untracked until every field is set: code run by a collection during the allocations below
    // can reach tracked objects through gc.get_objects() and call them.
    f->name = PyUnicode_InternFromString(def.name);
    f->qualname = PyUnicode_InternFromString(def.qualname);
    f->module = PyUnicode_InternFromString(home.module_name);
    f->doc = PyUnicode_FromString(def.doc);
    f->annotations = PyDict_New();
    f->param_names = PyTuple_New(def.nparams);
    if (!f->name || !f->qualname || !f->module || !f->doc || !f->annotations || !f->param_names) {
        return nullptr;
    }
    f->dotted_name = PyUnicode_FromFormat("%U.%U", f->module, f->qualname);
    // The UTF-8 text stays cached in the string, so once this succeeds the later calls in
    // make_entry_codes' argument and in fail_with_entry have it ready.
    if (f->dotted_name == nullptr || PyUnicode_AsUTF8(f->dotted_name) == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < def.nparams; ++i) {
        // Interning is what lets the pointer comparison in find_param succeed.
        PyObject* name = PyUnicode_InternFromString(def.params[i]);
        if (name == nullptr) {
            return nullptr;
        }
        PyTuple_SET_ITEM(f->param_names, i, name);
    }
    for (int i = 0; i < def.nannotations; ++i) {
        Ref text = Ref::steal(PyUnicode_FromString(def.annotations[i].text));
        if (!text || PyDict_SetItemString(f->annotations, def.annotations[i].name, text.get()) < 0) {
            return nullptr;
        }
    }
    // Each step runs only if the one before it succeeded, so the single test of `refusals` covers
    // all three, and the exception of the step that failed is still set.
    f->code = make_code(def, home).release();
    f->entry_codes = f->code ? make_entry_codes(def, home, PyUnicode_AsUTF8(f->dotted_name)).release() : nullptr;
    f->refusals = f->entry_codes ? make_refusals(def, f->param_names).release() : nullptr;
    if (f->refusals == nullptr) {
        return nullptr;
    }
    PyObject_GC_Track(self.get());
    return self;
}

}  // namespace tw
