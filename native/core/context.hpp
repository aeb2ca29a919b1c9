// The `with` statement, run the way Python runs it.
#pragma once

#include "calls.hpp"

namespace tw {

// How a `with` statement run by run_with ended.
enum class WithOutcome {
    kDone,         // the body ran and __exit__ returned
    kSuppressed,   // the body raised and __exit__ swallowed the error
    kEnterFailed,  // reading __enter__ or __exit__, or calling __enter__, raised
    kBodyFailed,   // the body raised (or __exit__ did, while handed the body's error)
    kExitFailed,   // the body ran, then __exit__ raised
};

// `with manager as target: body(target)`. `enter_name` and `exit_name` are the interned
// "__enter__" and "__exit__". `body` returns 0, or -1 with an exception set. __exit__ gets the
// body's exception while that exception is being handled, so whatever __exit__ raises has it as
// its context. Every outcome but kDone and kSuppressed leaves an exception set.
template <typename Body>
WithOutcome run_with(PyObject* manager, PyObject* enter_name, PyObject* exit_name, Body&& body) {
    Ref enter = getattr(manager, enter_name);
    Ref exit = enter ? getattr(manager, exit_name) : nullptr;
    Ref target = exit ? Ref::steal(PyObject_CallNoArgs(enter.get())) : nullptr;
    if (!target) {
        return WithOutcome::kEnterFailed;
    }
    if (body(target.get()) == 0) {
        PyObject* none_args[3] = {Py_None, Py_None, Py_None};
        Ref closed = Ref::steal(PyObject_Vectorcall(exit.get(), none_args, 3, nullptr));
        return closed ? WithOutcome::kDone : WithOutcome::kExitFailed;
    }
    PendingError error;
    int suppress;
    {
        HandlingScope handling(error);
        Ref traceback = Ref::steal(PyException_GetTraceback(error.value()));
        PyObject* exit_args[3] = {error.type(), error.value(), traceback ? traceback.get() : Py_None};
        Ref answer = Ref::steal(PyObject_Vectorcall(exit.get(), exit_args, 3, nullptr));
        suppress = answer ? PyObject_IsTrue(answer.get()) : -1;
    }
    if (suppress == 1) {
        return WithOutcome::kSuppressed;
    }
    if (suppress == 0) {
        error.restore();
    }
    return WithOutcome::kBodyFailed;
}

// `finally: cleanup()`. The error raised before (if any) is held and being handled while
// `cleanup` runs, then raised again. `cleanup` returns 0, or -1 with an exception set, which then
// replaces the held one and has it as its context. Returns what `cleanup` returned.
template <typename Cleanup>
int run_finally(Cleanup&& cleanup) {
    PendingError pending;
    if (pending.value() == nullptr) {
        return cleanup();
    }
    int done;
    {
        HandlingScope handling(pending);
        done = cleanup();
    }
    if (done == 0) {
        pending.restore();
    }
    return done;
}

}  // namespace tw
