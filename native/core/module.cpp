/*
 * Builds an extension module in two steps and supplies the lookups, imports and constants its body
 * needs. The create step ties the record to one interpreter and returns the recorded module or a
 * fresh one filled from the spec. Recording happens later, in begin_exec, which also sets the
 * globals and builtins that the lookups read, so it has to succeed before the body uses them. A
 * failing body goes through fail_init, which adds a traceback entry and then drops the record
 * through abandon, so a later exec can start over. Errors travel as a pending Python exception
 * plus -1 or an empty result.
 */
#include "module.hpp"

#include <cstdlib>

#include "traceback.hpp"

namespace tw {

namespace {

// Copies spec.<attr> into the module dict as <key>. A missing attribute is skipped.
int copy_spec_attribute(PyObject* spec, const char* attr, PyObject* dict, const char* key, bool skip_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, attr));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    // A spec that is not a package has None as its submodule_search_locations. Storing that would
    // give a plain module a __path__, whose presence marks a package.
    if (skip_none && value.get() == Py_None) {
        return 0;
    }
    return PyDict_SetItemString(dict, key, value.get());
}

struct RunningVersion {
    int major = 0;
    int minor = 0;
    int micro = 0;
};

// The leading numbers of the interpreter's version text, read once per process.
const RunningVersion& running_version() {
    // strtol stops at the first non-digit and leaves `end` there, so each part is read only if a
    // dot follows the one before. "3.11.4 (main)" gives 3, 11 and 4; a part that is absent stays
    // 0.
    static const RunningVersion version = [] {
        RunningVersion v;
        const char* text = Py_GetVersion();
        char* end = nullptr;
        v.major = static_cast<int>(std::strtol(text, &end, 10));
        if (end != nullptr && *end == '.') {
            v.minor = static_cast<int>(std::strtol(end + 1, &end, 10));
            if (end != nullptr && *end == '.') {
                v.micro = static_cast<int>(std::strtol(end + 1, &end, 10));
            }
        }
        return v;
    }();
    return version;
}

}  // namespace

PyObject* ModuleRecord::create(PyObject* spec) {
    PyInterpreterState* interp = PyInterpreterState_Get();
    const int64_t id = PyInterpreterState_GetID(interp);
    // -1 alone is not proof of failure, so the pending exception decides. The same value in
    // interpreter_id_ means that no interpreter has claimed the record yet.
    if (id == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (interpreter_id_ == -1) {
        interpreter_id_ = id;
    } else if (interpreter_id_ != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    // The new reference belongs to the caller and the record keeps its own. A module created below
    // is not recorded here, so until begin_exec runs, another create builds a separate object.
    if (module_ != nullptr) {
        return Py_NewRef(module_);
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject* dict = PyModule_GetDict(module.get());
    if (dict == nullptr || copy_spec_attribute(spec, "loader", dict, "__loader__", false) < 0 ||
        copy_spec_attribute(spec, "origin", dict, "__file__", false) < 0 ||
        copy_spec_attribute(spec, "parent", dict, "__package__", false) < 0 ||
        copy_spec_attribute(spec, "submodule_search_locations", dict, "__path__", true) < 0) {
        return nullptr;
    }
    return module.release();
}

int ModuleRecord::read_optimize_flag() {
    Ref sys = Ref::steal(PyImport_ImportModule("sys"));
    Ref flags = sys ? Ref::steal(PyObject_GetAttrString(sys.get(), "flags")) : nullptr;
    if (!flags) {
        return -1;
    }
    Ref optimize = Ref::steal(PyObject_GetAttrString(flags.get(), "optimize"));
    // A failed attribute read also ends up as -1 with its exception pending, so one check covers
    // both failures.
    const long level = optimize ? PyLong_AsLong(optimize.get()) : -1;
    if (level == -1 && PyErr_Occurred()) {
        return -1;
    }
    // Level 0 is a run without -O; -O gives 1 and -OO gives 2, and both turn assertions off.
    assertions_enabled_ = level == 0;
    return 0;
}

int ModuleRecord::begin_exec(PyObject* module) {
    if (module_ != nullptr) {
        if (module_ == module) {
            return 1;
        }
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.", short_name_);
        return -1;
    }
    // Recorded before the body runs, so an import that comes back here during the body gets this
    // same module from create. From here on each failure must go through abandon, or the
    // half-initialised module would stay recorded.
    module_ = Py_NewRef(module);
    globals_ = PyModule_GetDict(module);
    if (globals_ == nullptr) {
        return abandon();
    }
    Ref builtins_module = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins_module || PyObject_SetAttrString(module, "__builtins__", builtins_module.get()) < 0) {
        return abandon();
    }
    // Takes its own reference because PyModule_GetDict returns a borrowed one and the local module
    // reference ends with this call.
    builtins_ = Py_XNewRef(PyModule_GetDict(builtins_module.get()));
    if (builtins_ == nullptr || read_optimize_flag() < 0) {
        return abandon();
    }
    return 0;
}


// globals_ is borrowed from module_, so it is forgotten before the module is released. The
// interpreter id stays: a retry after a failure must still come from the same interpreter. The
// pending exception is left for the caller to report.
int ModuleRecord::abandon() {
    globals_ = nullptr;
    Py_CLEAR(builtins_);
    Py_CLEAR(module_);
    return -1;
}

int ModuleRecord::warn_on_version_mismatch() {
    const RunningVersion& running = running_version();
    if (running.major == TW_CLAIMED_PY_MAJOR && running.minor == TW_CLAIMED_PY_MINOR) {
        return 0;
    }
    // Returns -1 when the warning filters turn the warning into an exception, and the caller must
    // then treat it as a failure.
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                            TW_CLAIMED_PY_MAJOR, TW_CLAIMED_PY_MINOR, full_name_, "does not match", running.major,
                            running.minor);
}

int ModuleRecord::fail_init(int line) {
    PyObject* globals = globals_;
    Ref keep = Ref::borrow(module_);  // the frame needs the globals while the entry is made
    if (globals != nullptr) {
        // The exception is set aside because formatting the name runs Python API calls that must
        // not start with one pending. An error from the formatting itself is cleared, so the
        // original exception is what leaves. It must be restored before add_traceback_entry, which
        // does nothing when no exception is pending.
        PendingError pending;
        Ref dotted = Ref::steal(PyUnicode_FromFormat("init %s", full_name_));
        const char* text = dotted ? PyUnicode_AsUTF8(dotted.get()) : nullptr;
        PyErr_Clear();
        pending.restore();
        if (text != nullptr) {
            add_traceback_entry(source_file_, text, line, globals);
        }
    }
    return abandon();
}

Ref lookup_global(PyObject* globals, PyObject* builtins, PyObject* name) {
    PyObject* value = nullptr;
    const int found = compat::dict_get_item_ref(globals, name, &value);
    // Only 0, meaning absent, moves on to the builtins. A negative result returns an empty Ref
    // with the lookup's own error still set, so it is not masked by a NameError.
    return found == 0 ? lookup_builtin_name(builtins, name) : Ref::steal(value);
}

Ref lookup_builtin_name(PyObject* builtins, PyObject* name) {
    PyObject* value = nullptr;
    if (compat::dict_get_item_ref(builtins, name, &value) == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return Ref::steal(value);
}

Ref lookup_builtin(PyObject* builtins, const char* name) {
    Ref key = Ref::steal(PyUnicode_FromString(name));
    PyObject* value = nullptr;
    if (!key || compat::dict_get_item_ref(builtins, key.get(), &value) < 0) {
        return nullptr;
    }
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    }
    return Ref::steal(value);
}

int ModuleRecord::import_as(PyObject* module_name, PyObject* as_name) const {
    Ref module = import_module(module_name, globals_, nullptr, 0);
    return module ? bind(as_name, module.get()) : -1;
}

// With a null or empty fromlist, importing "a.b" returns the top package `a`; with names in it,
// `a.b` itself. A level above 0 is resolved against the package recorded in `globals`, which
// create copied from the spec's parent.
Ref import_module(PyObject* name, PyObject* globals, PyObject* fromlist, int level) {
    return Ref::steal(PyImport_ImportModuleLevelObject(name, globals, nullptr, fromlist, level));
}

Ref import_from(PyObject* module, PyObject* name) {
    Ref value = Ref::steal(PyObject_GetAttr(module, name));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    // In a circular import a submodule can be in sys.modules before it is set as an attribute of
    // its package. For module "a" and name "b" the key tried is "a.b".
    PyErr_Clear();
    Ref module_name = Ref::steal(PyObject_GetAttrString(module, "__name__"));
    if (module_name) {
        Ref full = Ref::steal(PyUnicode_FromFormat("%S.%U", module_name.get(), name));
        PyObject* modules = PyImport_GetModuleDict();
        PyObject* found = nullptr;
        if (full && compat::dict_get_item_ref(modules, full.get(), &found) > 0) {
            return Ref::steal(found);
        }
    }
    // A module without __name__ leaves an AttributeError, which becomes the ImportError below;
    // other errors leave as they are.
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return nullptr;
    }
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return nullptr;
}

PyObject* intern(const char* text) { return PyUnicode_InternFromString(text); }

int make_texts(PyObject* (*make)(const char*), std::initializer_list<ConstantSlot<const char*>> texts) {
    for (const ConstantSlot<const char*>& text : texts) {
        // Stops at the first failure. Slots already filled keep their objects, and keep() releases
        // those when a later exec fills them again.
        if (!keep(*text.slot, make(text.value))) {
            return -1;
        }
    }
    return 0;
}

int make_numbers(std::initializer_list<ConstantSlot<long>> numbers) {
    for (const ConstantSlot<long>& number : numbers) {
        if (!keep(*number.slot, PyLong_FromLong(number.value))) {
            return -1;
        }
    }
    return 0;
}

int take_builtins(PyObject* builtins, std::initializer_list<ConstantSlot<const char*>> names) {
    for (const ConstantSlot<const char*>& name : names) {
        // release() passes ownership to the slot; for a failed lookup it yields nullptr, which
        // keep() reports as false.
        if (!keep(*name.slot, lookup_builtin(builtins, name.value).release())) {
            return -1;
        }
    }
    return 0;
}

PyObject* tuple_of_names(std::initializer_list<const char*> names) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!tuple) {
        return nullptr;
    }
    Py_ssize_t i = 0;
    for (const char* name : names) {
        PyObject* text = intern(name);
        if (text == nullptr) {
            return nullptr;
        }
        // The tuple takes over the reference to `text`. If a later name fails, destroying the
        // partly filled tuple releases the earlier ones and skips the slots still null.
        PyTuple_SET_ITEM(tuple.get(), i++, text);
    }
    return tuple.release();
}

}  // namespace tw
