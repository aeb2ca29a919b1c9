#include "instance.hpp"

namespace tw {

bool InstanceAccess::check(PyTypeObject* type) {
    type_ = nullptr;
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_setattro != PyObject_GenericSetAttr ||
        nmethods_ > kMaxMethods || nattributes_ > kMaxAttributes) {
        return false;
    }
    for (int i = 0; i < nattributes_; ++i) {
        if (_PyType_Lookup(type, *attributes_[i]) != nullptr) {
            return false;
        }
    }
    for (int i = 0; i < nmethods_; ++i) {
        PyObject* method = _PyType_Lookup(type, *methods_[i]);
        // Only a descriptor that binds like a plain function may be called with self in front.
        resolved_[i] = method != nullptr && PyType_HasFeature(Py_TYPE(method), Py_TPFLAGS_METHOD_DESCRIPTOR)
                           ? method
                           : nullptr;
    }
    version_ = type_version(type);  // the lookups above assign one where they can
    if (version_ == 0) {
        return false;
    }
    type_ = type;
    return true;
}

InstanceAccess::View InstanceAccess::open(PyObject* self) {
    View view;
    view.self_ = self;
    view.access_ = this;
    if (usable(Py_TYPE(self))) {
        PyObject** slot = _PyObject_GetDictPtr(self);
        if (slot != nullptr && *slot == nullptr) {
            Ref made = Ref::steal(PyObject_GenericGetDict(self, nullptr));  // fills the slot
        }
        if (PyErr_Occurred()) {
            PyErr_Clear();  // the generic path reports whatever is wrong
            slot = nullptr;
        }
        view.dict_slot_ = slot;
    }
    return view;
}

Ref InstanceAccess::View::call(int index, PyObject* const* args, size_t nargs) const {
    PyObject* name = *access_->methods_[index];
    if (Ref dict = fast_dict()) {
        Ref method = Ref::borrow(access_->resolved_[index]);  // held: the call may change the class
        if (method) {
            PyObject* shadow = access_->lookup(dict.get(), access_->nattributes_ + index, name);
            if (shadow == nullptr && !PyErr_Occurred()) {
                dict.reset();
                return Ref::steal(PyObject_Vectorcall(method.get(), args, nargs, nullptr));
            }
            if (shadow == nullptr) {
                return nullptr;
            }
        }
    }
    return Ref::steal(PyObject_VectorcallMethod(name, args, nargs, nullptr));
}

}  // namespace tw
