// Fast access to the attributes and methods of instances of a plain class.
//
// Generic attribute access looks the name up in the type's MRO, then in the instance.
// For a class that defines none of a method's attribute names (checked once per type
// version), the instance dict alone decides, so reads and writes go straight to it, and
// methods the class defines are called without a bound-method lookup. Anything else (a
// property, __getattr__, a class changed since the check) takes the generic path. Every
// access checks the type again, since any call out to Python may change it.
#pragma once

#include "ref.hpp"
#include "versions.hpp"

namespace tw {

class InstanceAccess {
public:
    static constexpr int kMaxAttributes = 16;
    static constexpr int kMaxMethods = 4;

    // `attributes` and `methods` point at interned names that exist by the first open().
    constexpr InstanceAccess(PyObject* const* const* attributes, int nattributes, PyObject* const* const* methods,
                             int nmethods)
        : attributes_(attributes), nattributes_(nattributes), methods_(methods), nmethods_(nmethods) {}

    class View {
    public:
        // self.<attributes[index]>
        Ref get(int index) const {
            PyObject* name = *access_->attributes_[index];
            if (Ref dict = fast_dict()) {
                PyObject* value = access_->lookup(dict.get(), index, name);
                if (value != nullptr) {
                    return Ref::borrow(value);
                }
                if (PyErr_Occurred()) {
                    return nullptr;
                }
            }
            return Ref::steal(PyObject_GetAttr(self_, name));  // also the AttributeError
        }
        // self.<attributes[index]> = value
        int set(int index, PyObject* value) const {
            PyObject* name = *access_->attributes_[index];
            if (Ref dict = fast_dict()) {
                return PyDict_SetItem(dict.get(), name, value);
            }
            return PyObject_SetAttr(self_, name, value);
        }
        // self.<methods[index]>(*args[1:]); args[0] is self.
        Ref call(int index, PyObject* const* args, size_t nargs) const;

    private:
        friend class InstanceAccess;
        // The instance dict while the fast path holds for the instance's type, else nullptr.
        Ref fast_dict() const {
            if (dict_slot_ == nullptr || !access_->usable(Py_TYPE(self_))) {
                return nullptr;
            }
            PyObject* dict = *dict_slot_;  // read again: `self.__dict__ = ...` replaces it
            return dict != nullptr && PyDict_CheckExact(dict) ? Ref::borrow(dict) : nullptr;
        }

        PyObject* self_ = nullptr;
        PyObject** dict_slot_ = nullptr;  // where the instance keeps its dict
        InstanceAccess* access_ = nullptr;
    };

    View open(PyObject* self);

private:
    // Whether `type` defines none of the attributes (and the methods are resolved for it).
    bool usable(PyTypeObject* type) {
        return (type == type_ && type_version(type) == version_) || check(type);
    }
    bool check(PyTypeObject* type);

    // dict[name] (borrowed), or nullptr when absent or on error. The answer for a slot is kept
    // while the same dict is unchanged, which its version tag tells: in the steady state an
    // instance's dict does not change from call to call.
    PyObject* lookup(PyObject* dict, int slot, PyObject* name) {
        const uint64_t version = dict_version(dict);
        Known& known = known_[slot];
        if (known.dict == dict && known.version == version) {
            return known.value;
        }
        PyObject* value = PyDict_GetItemWithError(dict, name);
        if (value != nullptr || !PyErr_Occurred()) {
            known = Known{dict, version, value};
        }
        return value;
    }

    // What a dict answered for one name; valid only while that dict keeps that version.
    struct Known {
        PyObject* dict = nullptr;  // identity only
        uint64_t version = 0;
        PyObject* value = nullptr;  // borrowed from the unchanged dict; nullptr for absent
    };
    Known known_[kMaxAttributes + kMaxMethods] = {};

    PyObject* const* const* attributes_;
    int nattributes_;
    PyObject* const* const* methods_;
    int nmethods_;
    PyTypeObject* type_ = nullptr;  // the type last checked (identity only; its version guards it)
    unsigned int version_ = 0;
    PyObject* resolved_[kMaxMethods] = {};  // the class attribute of each method, borrowed from type_
};

}  // namespace tw
