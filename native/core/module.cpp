#include "module.hpp"

#include <cstdlib>

#include "traceback.hpp"
#include "versions.hpp"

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

int ModuleRecord::begin_exec(PyObject* module) {
    if (module_ != nullptr) {
        if (module_ == module) {
            return 1;
        }
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.", short_name_);
        return -1;
    }
    module_ = Py_NewRef(module);
    globals_ = PyModule_GetDict(module);
    if (globals_ == nullptr) {
        return abandon();
    }
    Ref builtins_module = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins_module || PyObject_SetAttrString(module, "__builtins__", builtins_module.get()) < 0) {
        return abandon();
    }
    builtins_ = PyModule_GetDict(builtins_module.get());  // the builtins module lives as long as the process
    if (builtins_ == nullptr) {
        return abandon();
    }
    return 0;
}

Ref ModuleRecord::global(PyObject* name) {
    const uint64_t globals_version = dict_version(globals_);
    const uint64_t builtins_version = dict_version(builtins_);
    KnownGlobal* slot = nullptr;
    for (KnownGlobal& known : known_) {
        if (known.name == name) {
            if (known.value != nullptr && known.globals_version == globals_version &&
                known.builtins_version == builtins_version) {
                return Ref::borrow(known.value);
            }
            slot = &known;
            break;
        }
        if (known.name == nullptr) {
            slot = &known;
            break;
        }
    }
    Ref value = lookup_global(globals_, builtins_, name);
    if (slot != nullptr) {
        *slot = KnownGlobal{name, value.get(), globals_version, builtins_version};
    }
    return value;
}

int ModuleRecord::abandon() {
    for (KnownGlobal& known : known_) {
        known = KnownGlobal{};
    }
    globals_ = nullptr;
    builtins_ = nullptr;
    Py_CLEAR(module_);
    return -1;
}

int ModuleRecord::warn_on_version_mismatch() {
    const RunningVersion& running = running_version();
    if (running.major == TW_CLAIMED_PY_MAJOR && running.minor == TW_CLAIMED_PY_MINOR) {
        return 0;
    }
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                            TW_CLAIMED_PY_MAJOR, TW_CLAIMED_PY_MINOR, full_name_, "does not match", running.major,
                            running.minor);
}

int ModuleRecord::fail_init(int line) {
    PyObject* globals = globals_;
    Ref keep = Ref::borrow(module_);  // the frame needs the globals while the entry is made
    if (globals != nullptr) {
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

Ref lookup_builtin(PyObject* builtins, const char* name) {
    PyObject* value = PyDict_GetItemString(builtins, name);
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        return nullptr;
    }
    return Ref::borrow(value);
}

Ref import_module(PyObject* name, PyObject* globals, PyObject* fromlist, int level) {
    return Ref::steal(PyImport_ImportModuleLevelObject(name, globals, nullptr, fromlist, level));
}

Ref import_from(PyObject* module, PyObject* name) {
    Ref value = Ref::steal(PyObject_GetAttr(module, name));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    PyErr_Clear();
    Ref module_name = Ref::steal(PyObject_GetAttrString(module, "__name__"));
    if (module_name) {
        Ref full = Ref::steal(PyUnicode_FromFormat("%S.%U", module_name.get(), name));
        PyObject* modules = PyImport_GetModuleDict();
        if (full) {
            PyObject* found = PyDict_GetItemWithError(modules, full.get());
            if (found != nullptr) {
                return Ref::borrow(found);
            }
        }
    }
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return nullptr;
    }
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return nullptr;
}

PyObject* intern(const char* text) { return PyUnicode_InternFromString(text); }

}  // namespace tw
