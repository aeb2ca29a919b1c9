// One attribute read at one place in the code, `owner.name`, made again at every use.
//
// When the owner keeps the attribute in its dict (a module, or an object of a plain class that
// defines no such attribute), the answer is kept while the same owner's dict is unchanged, which
// its version tag tells. Anything else reads the attribute the generic way.
#pragma once

#include <cstdint>

#include "ref.hpp"
#include "versions.hpp"

namespace tw {

class AttributeSite {
public:
    Ref read(PyObject* owner, PyObject* name) {
        PyObject* dict = plain_dict(owner, name);
        if (dict != nullptr) {
            const uint64_t version = dict_version(dict);
            if (owner == owner_ && dict == dict_ && version == version_) {
                return Ref::borrow(value_);
            }
            Ref held = Ref::borrow(dict);  // a key's __eq__ could drop it during the lookup
            PyObject* value = PyDict_GetItemWithError(dict, name);
            if (value != nullptr) {
                owner_ = owner;
                dict_ = dict;
                version_ = version;
                value_ = value;  // borrowed: the unchanged dict keeps it
                return Ref::borrow(value);
            }
            if (PyErr_Occurred()) {
                return nullptr;
            }
        }
        return Ref::steal(PyObject_GetAttr(owner, name));  // also __getattr__ and the AttributeError
    }

private:
    // The dict that alone decides `owner.name`, or nullptr.
    PyObject* plain_dict(PyObject* owner, PyObject* name);

    PyObject* owner_ = nullptr;  // identity only, as are dict_ and type_
    PyObject* dict_ = nullptr;
    uint64_t version_ = 0;
    PyObject* value_ = nullptr;
    PyTypeObject* type_ = nullptr;  // the owner type last found to define no `name`
    unsigned int type_version_ = 0;
};

}  // namespace tw
