// Module lifecycle shared by both extension modules: one module object per process,
// one interpreter per process, one successful run of the module body.
#pragma once

#include <cstdint>

#include "function.hpp"
#include "ref.hpp"

// The version the module claims to be built for. It defaults to the headers it is compiled
// against, so a module built for the running interpreter never warns; one test build fixes it.
#ifndef TW_CLAIMED_PY_MAJOR
#define TW_CLAIMED_PY_MAJOR PY_MAJOR_VERSION
#endif
#ifndef TW_CLAIMED_PY_MINOR
#define TW_CLAIMED_PY_MINOR PY_MINOR_VERSION
#endif

namespace tw {

class ModuleRecord {
public:
    constexpr ModuleRecord(const char* short_name, const char* full_name, const char* source_file)
        : short_name_(short_name), full_name_(full_name), source_file_(source_file) {}

    // Create slot: the interpreter check, then the recorded module or a new one from the spec.
    PyObject* create(PyObject* spec);

    // Exec slot, first steps. Returns 1 when `module` has already run (nothing to do),
    // 0 when the caller goes on with the body (the module is then recorded and its
    // globals and builtins are known), -1 on error.
    int begin_exec(PyObject* module);

    // Releases and forgets the recorded module after a failed exec.
    int abandon();

    // RuntimeWarning when the running interpreter is not the one the module claims.
    int warn_on_version_mismatch();

    // An entry "init <full name>" for the failure of a module-level statement. Returns -1.
    int fail_init(int line);

    // A module-level name, looked up at each use: the module's dict, then the builtins, else
    // NameError. The answer is kept while neither dict has changed (their version tags say so).
    Ref global(PyObject* name);

    PyObject* globals() const { return globals_; }
    PyObject* builtins() const { return builtins_; }
    const char* full_name() const { return full_name_; }
    FunctionHome home() const { return FunctionHome{full_name_, source_file_, globals_}; }

private:
    const char* short_name_;
    const char* full_name_;
    const char* source_file_;
    PyObject* module_ = nullptr;    // strong reference while recorded
    PyObject* globals_ = nullptr;   // the module's dict, borrowed from module_
    PyObject* builtins_ = nullptr;  // the builtins module's dict, borrowed
    int64_t interpreter_id_ = -1;

    struct KnownGlobal {
        PyObject* name = nullptr;   // interned, kept alive by the module's constants
        PyObject* value = nullptr;  // borrowed: the unchanged dict that holds it keeps it alive
        uint64_t globals_version = 0;
        uint64_t builtins_version = 0;
    };
    static constexpr int kKnownGlobals = 8;
    KnownGlobal known_[kKnownGlobals] = {};
};

// Looks `name` up in `globals`, then in `builtins`; NameError when neither has it.
inline Ref lookup_global(PyObject* globals, PyObject* builtins, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(globals, name);
    if (value == nullptr && !PyErr_Occurred()) {
        value = PyDict_GetItemWithError(builtins, name);
        if (value == nullptr && !PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        }
    }
    return Ref::borrow(value);
}

// A built-in name, resolved once at exec; NameError when missing.
Ref lookup_builtin(PyObject* builtins, const char* name);

// `import name` (level 0) or a relative `from name import ...` (level > 0).
Ref import_module(PyObject* name, PyObject* globals, PyObject* fromlist, int level);

// The `from module import name` read: the attribute, else sys.modules["<module>.<name>"],
// else ImportError "cannot import name ...".
Ref import_from(PyObject* module, PyObject* name);

// Interns a text made once at exec and kept for the life of the process.
PyObject* intern(const char* text);

}  // namespace tw
