// Owned references: the one place where module code meets reference counting.
#pragma once

#include "compat.hpp"

#include <utility>

namespace tw {

// Owns one strong reference (or none). Releasing happens in the destructor, so every
// early return on an error path gives back what it held.
class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ~Ref() { Py_XDECREF(p_); }

    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }

    // Takes over a new reference, as returned by most C-API calls (NULL allowed).
    static Ref steal(PyObject* p) noexcept {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Adds a reference to a borrowed pointer.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return steal(p);
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Hands the reference to the caller (for return values and stealing APIs).
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    // A new reference for APIs that steal but where we keep ours.
    PyObject* new_ref() const noexcept {
        Py_XINCREF(p_);
        return p_;
    }
    void reset() noexcept { Py_CLEAR(p_); }

private:
    PyObject* p_ = nullptr;
};

// A raised exception held while other code runs, then re-raised unchanged. It is held as
// Python's `except` holds it: normalised, with its traceback attached.
class PendingError {
public:
    PendingError() noexcept : exception_(compat::take_raised_exception()) {}
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;
    ~PendingError() { Py_XDECREF(exception_); }
    PyObject* value() const noexcept { return exception_; }
    PyObject* type() const noexcept { return reinterpret_cast<PyObject*>(Py_TYPE(exception_)); }
    // Raises the held exception again, the very same object.
    void restore() noexcept {
        if (exception_ != nullptr) {
            compat::raise_exception(exception_);
            exception_ = nullptr;
        }
    }

private:
    PyObject* exception_;
};

// Marks an exception as "being handled" for the lifetime of the scope, as an `except`
// block does: anything raised inside gets it as its __context__.
class HandlingScope {
public:
    explicit HandlingScope(const PendingError& error) noexcept : saved_(compat::begin_handling(error.value())) {}
    HandlingScope(const HandlingScope&) = delete;
    HandlingScope& operator=(const HandlingScope&) = delete;
    ~HandlingScope() { compat::end_handling(saved_); }

private:
    compat::HandledException saved_;
};

}  // namespace tw
