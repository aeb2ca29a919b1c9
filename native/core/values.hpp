// Generic value helpers: comparisons, indexing and small containers, with fast paths for the
// exact built-in types and the generic protocol otherwise.
#pragma once

#include <initializer_list>

#include "ref.hpp"

namespace tw {

// Truth value of `a OP b`; -1 on error.
inline int compare(PyObject* a, PyObject* b, int op) {
    Ref result = Ref::steal(PyObject_RichCompare(a, b, op));
    return result ? PyObject_IsTrue(result.get()) : -1;
}

// Truth value of `a OP n` where `n_object` is the int n; exact ints are compared here.
inline int compare_int(PyObject* a, PyObject* n_object, long n, int op) {
    if (PyLong_CheckExact(a)) {
        int overflow = 0;
        const long value = PyLong_AsLongAndOverflow(a, &overflow);
        if (!overflow) {
            switch (op) {
                case Py_LT: return value < n;
                case Py_LE: return value <= n;
                case Py_EQ: return value == n;
                case Py_NE: return value != n;
                case Py_GT: return value > n;
                default: return value >= n;
            }
        }
    }
    return compare(a, n_object, op);
}

// Truth value of `a != b` for shapes. Tuples of small exact ints, the usual case, are
// compared here; the answer is the one tuple comparison would give.
inline int shapes_differ(PyObject* a, PyObject* b) {
    if (PyTuple_CheckExact(a) && PyTuple_CheckExact(b)) {
        const Py_ssize_t n = PyTuple_GET_SIZE(a);
        if (n != PyTuple_GET_SIZE(b)) {
            return 1;
        }
        bool plain = true;
        for (Py_ssize_t i = 0; i < n && plain; ++i) {
            PyObject* x = PyTuple_GET_ITEM(a, i);
            PyObject* y = PyTuple_GET_ITEM(b, i);
            if (x == y) {
                continue;
            }
            if (!PyLong_CheckExact(x) || !PyLong_CheckExact(y)) {
                plain = false;
                break;
            }
            int overflow_x = 0, overflow_y = 0;
            const long vx = PyLong_AsLongAndOverflow(x, &overflow_x);
            const long vy = PyLong_AsLongAndOverflow(y, &overflow_y);
            if (overflow_x || overflow_y) {
                plain = false;
                break;
            }
            if (vx != vy) {
                return 1;
            }
        }
        if (plain) {
            return 0;
        }
    }
    return compare(a, b, Py_NE);
}

// `seq[index]`, straight from an exact tuple; `index_object` is the same index as an int.
inline Ref item(PyObject* seq, Py_ssize_t index, PyObject* index_object) {
    if (PyTuple_CheckExact(seq)) {
        const Py_ssize_t n = PyTuple_GET_SIZE(seq);
        const Py_ssize_t at = index < 0 ? index + n : index;
        if (at >= 0 && at < n) {
            return Ref::borrow(PyTuple_GET_ITEM(seq, at));
        }
    }
    return Ref::steal(PyObject_GetItem(seq, index_object));
}

// A list of `items`, new references each (stolen, NULL allowed: then the list is not made).
inline Ref new_list(std::initializer_list<PyObject*> items) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) {
        return nullptr;
    }
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        PyList_SET_ITEM(list.get(), i++, item);  // steals; items are new references or NULL
        if (item == nullptr) {
            return nullptr;
        }
    }
    return list;
}

}  // namespace tw
