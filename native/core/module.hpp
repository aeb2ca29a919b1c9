// Module lifecycle shared by both extension modules: one module object per process,
// one interpreter per process, one successful run of the module body.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "compat.hpp"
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

// The create slot, the slot table and the PyModuleDef of a module: the create step hands out the
// module that `record` (a tw::ModuleRecord) keeps, `exec` is the exec step, and there are no
// module-level methods. Used inside the module's own anonymous namespace.
#define TW_MODULE_DEFINITION(short_name, record, exec)                                                  \
    PyObject* module_create(PyObject* spec, PyModuleDef*) { return (record).create(spec); }            \
    PyModuleDef_Slot module_slots[] = {                                                                \
        {Py_mod_create, reinterpret_cast<void*>(module_create)},                                       \
        {Py_mod_exec, reinterpret_cast<void*>(exec)},                                                  \
        {0, nullptr},                                                                                  \
    };                                                                                                 \
    PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};                                   \
    PyModuleDef module_def = {                                                                         \
        PyModuleDef_HEAD_INIT, short_name, nullptr, 0, module_methods, module_slots, nullptr, nullptr, \
        nullptr,                                                                                       \
    };

namespace tw {

Ref lookup_builtin_name(PyObject* builtins, PyObject* name);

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
    // NameError. Inline: the body's every use of a module's own name goes through here.
    Ref global(PyObject* name) const {
        PyObject* value = nullptr;
        const int found = compat::dict_get_item_ref(globals_, name, &value);
        return found == 0 ? lookup_builtin_name(builtins_, name) : Ref::steal(value);
    }

    // `name.attr` for a module-level name, both looked up at the moment of use.
    Ref global_attr(PyObject* name, PyObject* attr) const {
        Ref owner = global(name);
        return owner ? Ref::steal(PyObject_GetAttr(owner.get(), attr)) : nullptr;
    }

    // Whether `assert` statements run: sys.flags.optimize as exec found it.
    bool assertions_enabled() const { return assertions_enabled_; }

    PyObject* globals() const { return globals_; }
    PyObject* builtins() const { return builtins_; }
    const char* full_name() const { return full_name_; }
    FunctionHome home() const { return FunctionHome{full_name_, source_file_, globals_}; }

private:
    int read_optimize_flag();

    const char* short_name_;
    const char* full_name_;
    const char* source_file_;
    PyObject* module_ = nullptr;    // strong reference while recorded
    PyObject* globals_ = nullptr;   // the module's dict, borrowed from module_
    PyObject* builtins_ = nullptr;  // the builtins module's dict, a strong reference
    int64_t interpreter_id_ = -1;
    bool assertions_enabled_ = true;
};

// Looks `name` up in `globals`, then in `builtins`; NameError when neither has it.
Ref lookup_global(PyObject* globals, PyObject* builtins, PyObject* name);

// The second half of that: `name` in `builtins`, else NameError.
Ref lookup_builtin_name(PyObject* builtins, PyObject* name);

// A built-in name, resolved once at exec; NameError when missing, any other error as raised.
Ref lookup_builtin(PyObject* builtins, const char* name);

// `import name` (level 0) or a relative `from name import ...` (level > 0).
Ref import_module(PyObject* name, PyObject* globals, PyObject* fromlist, int level);

// The `from module import name` read: the attribute, else sys.modules["<module>.<name>"],
// else ImportError "cannot import name ...".
Ref import_from(PyObject* module, PyObject* name);

// Interns a text made once at exec and kept for the life of the process.
PyObject* intern(const char* text);

// ---- the constants of a module's state, each checked as it is made ----

// Stores a constant in its slot, replacing one left by an earlier, failed exec. False when
// making it failed (the error is set).
inline bool keep(PyObject*& slot, PyObject* made) {
    Py_XSETREF(slot, made);
    return made != nullptr;
}

template <typename Value>
struct ConstantSlot {
    PyObject** slot;
    Value value;
};

// Texts made by `make` (tw::intern or PyUnicode_FromString). Returns 0 or -1.
int make_texts(PyObject* (*make)(const char*), std::initializer_list<ConstantSlot<const char*>> texts);

// Ints. Returns 0 or -1.
int make_numbers(std::initializer_list<ConstantSlot<long>> numbers);

// The built-ins named by the slots, taken from `builtins`. Returns 0 or -1.
int take_builtins(PyObject* builtins, std::initializer_list<ConstantSlot<const char*>> names);

// A tuple of interned names, such as the keyword names of a vectorcall. A new reference.
PyObject* tuple_of_names(std::initializer_list<const char*> names);

}  // namespace tw
