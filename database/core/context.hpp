// What the interpreter does around a block of statements: `try`/`except
// Exception` (a guarded part), `except: ...; raise` and `finally` (cleanup),
// and the `with` statement, whose `__exit__` and `__enter__` are looked up
// on the manager's type, as special methods are, and whose `__exit__` sees
// the exception that ended the block and may suppress it.
//
// Blocks report by the convention of error.hpp: `false` (or an empty Ref)
// with the Python error set.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "core/ref.hpp"

namespace core {

/// After a failed step of a guarded part: true when the error is an
/// `Exception`, which is discarded; false, leaving it set, for anything
/// else (KeyboardInterrupt, SystemExit), which keeps propagating.
[[nodiscard]] inline bool discard_exception() noexcept
{
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        return false;
    PyErr_Clear();
    return true;
}

/// The error set now replaces `exception`, which becomes its context, as
/// when an `except` block that handles `exception` raises.
inline void chain_onto(Ref exception) noexcept
{
    Ref newer = Ref::steal(PyErr_GetRaisedException());
    PyException_SetContext(newer.get(), exception.release());
    PyErr_SetRaisedException(newer.release());
}

/// While alive, makes `exception` the one being handled, as inside an
/// `except` or `finally` block: an exception raised meanwhile gets it as
/// its `__context__`.
class HandlingScope {
public:
    explicit HandlingScope(PyObject* exception) noexcept
        : previous_(Ref::steal(PyErr_GetHandledException()))
    {
        PyErr_SetHandledException(exception);
    }
    HandlingScope(const HandlingScope&) = delete;
    HandlingScope& operator=(const HandlingScope&) = delete;
    ~HandlingScope() { PyErr_SetHandledException(previous_.get()); }

private:
    Ref previous_;
};

/// With a failure pending: runs `cleanup` while that error is being
/// handled, as in an `except` block that re-raises, then restores it. An
/// error of the cleanup's own (it returned false) replaces the first, which
/// becomes its context.
template <class Cleanup> void clean_up_after_error(Cleanup&& cleanup)
{
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    bool cleaned;
    {
        HandlingScope scope(pending.get());
        cleaned = cleanup();
    }
    if (cleaned)
        PyErr_SetRaisedException(pending.release());
}

/// Runs `work`; when it fails, `clean_up_after_error(cleanup)`. Both return
/// false after a failure; so does this, when `work` failed.
template <class Work, class Cleanup>
[[nodiscard]] bool run_on_error(Work&& work, Cleanup&& cleanup)
{
    if (work())
        return true;
    clean_up_after_error(cleanup);
    return false;
}

/// Runs `cleanup` after `work` in every case, like a `finally` block.
template <class Work, class Cleanup>
[[nodiscard]] bool run_finally(Work&& work, Cleanup&& cleanup)
{
    return run_on_error(work, cleanup) && cleanup();
}

/// A special method looked up on an object's type, kept unbound together
/// with the object so that calling it builds no bound-method object when
/// the descriptor is a plain method.
class SpecialMethod {
public:
    /// Looks `name` up on the type of `object`; false, with AttributeError
    /// naming it, when the type has no such attribute.
    [[nodiscard]] bool find(PyObject* object, PyObject* name);

    /// Calls the method with the given arguments after the object; the
    /// argument count is part of the type, so the stack cannot overflow.
    template <std::size_t N>
    Ref call(const std::array<PyObject*, N>& args) const
    {
        if (!self_)
            return Ref::steal(
                PyObject_Vectorcall(callable_.get(), args.data(), N, nullptr));
        std::array<PyObject*, N + 1> stack;
        stack[0] = self_;
        std::copy(args.begin(), args.end(), stack.begin() + 1);
        return Ref::steal(PyObject_Vectorcall(callable_.get(), stack.data(),
                                              N + 1, nullptr));
    }

private:
    Ref callable_;
    PyObject* self_ = nullptr; // set when `callable_` still needs the object
};

/// The state of one `with` block between its entry and its exit.
class EnteredContext {
public:
    /// Looks up `__exit__`, then `__enter__`, and calls `__enter__`.
    [[nodiscard]] bool enter(PyObject* manager);
    /// The value of `as`, the result of `__enter__`.
    PyObject* value() const noexcept { return value_.get(); }
    /// Leaves the block normally: `__exit__(None, None, None)`.
    [[nodiscard]] bool exit_normally();
    /// Leaves the block by the pending exception; true when `__exit__`
    /// suppressed it, else false with it (or `__exit__`'s own) set.
    [[nodiscard]] bool exit_with_pending_error();

private:
    SpecialMethod exit_;
    Ref value_;
};

/// `with manager as value: body(value)`, where `body` returns false after
/// a failure. An exception that `__exit__` suppresses ends the block and
/// execution continues after it: true is returned.
template <class Manager, class Body>
[[nodiscard]] bool with_block(const Manager& manager, Body&& body)
{
    EnteredContext context;
    if (any_failed(manager) || !context.enter(raw(manager)))
        return false;
    if (!body(context.value()))
        return context.exit_with_pending_error();
    return context.exit_normally();
}

} // namespace core
