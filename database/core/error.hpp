// The error model: inside the modules a failed C-API call becomes a throw of
// `PyErrorSet`, which means "the Python error indicator is set". Functions
// that CPython calls are `noexcept` and turn it back into NULL or -1 through
// `entry`; no C++ exception crosses into the interpreter.
#pragma once

#include <Python.h>

#include <new>
#include <type_traits>

namespace core {

/// Thrown after a C-API call failed: the Python error indicator is set.
struct PyErrorSet {};

[[noreturn]] inline void throw_error_set()
{
    throw PyErrorSet{};
}

/// Passes a C-API result through, throwing when it signals an error.
inline PyObject* check(PyObject* result)
{
    if (!result)
        throw_error_set();
    return result;
}

inline int check(int status)
{
    if (status < 0)
        throw_error_set();
    return status;
}

/// Sets a Python exception and throws.
[[noreturn]] void raise(PyObject* type, const char* message);

/// Sets the Python error for a C++ exception that reached an entry point.
void set_error_from_current_exception() noexcept;

/// Runs `work` at a boundary CPython calls into. Returns its result, or the
/// error value `failure` with a Python exception set if anything was thrown.
template <class Work, class Result = std::invoke_result_t<Work>>
Result entry(Work&& work, Result failure) noexcept
{
    try {
        return work();
    }
    catch (...) {
        set_error_from_current_exception();
        return failure;
    }
}

/// Runs `work` as a guarded part: an `Exception` it raises is discarded and
/// false is returned; anything that is not an `Exception` (KeyboardInterrupt,
/// SystemExit) keeps propagating. Returns true when `work` completed.
template <class Work>
bool run_guarded(Work&& work)
{
    try {
        work();
        return true;
    }
    catch (const PyErrorSet&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception))
            throw;
        PyErr_Clear();
        return false;
    }
}

/// While alive, makes `exception` the one being handled, as inside an
/// `except` or `finally` block: an exception raised meanwhile gets it as
/// its `__context__`.
class HandlingScope {
public:
    explicit HandlingScope(PyObject* exception) noexcept
        : previous_(PyErr_GetHandledException())
    {
        PyErr_SetHandledException(exception);
    }
    HandlingScope(const HandlingScope&) = delete;
    HandlingScope& operator=(const HandlingScope&) = delete;
    ~HandlingScope()
    {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }

private:
    PyObject* previous_;
};

/// Runs `work`; when it fails, runs `cleanup` with that error being handled,
/// as in an `except` block that re-raises. An error of the cleanup's own
/// replaces the first (which becomes its context).
template <class Work, class Cleanup>
void run_on_error(Work&& work, Cleanup&& cleanup)
{
    try {
        work();
    }
    catch (const PyErrorSet&) {
        PyObject* pending = PyErr_GetRaisedException();
        {
            HandlingScope scope(pending);
            try {
                cleanup();
            }
            catch (...) {
                Py_DECREF(pending);
                throw;
            }
        }
        PyErr_SetRaisedException(pending);
        throw;
    }
}

/// Runs `cleanup` after `work` in every case, like a `finally` block.
template <class Work, class Cleanup>
void run_finally(Work&& work, Cleanup&& cleanup)
{
    run_on_error(work, cleanup);
    cleanup();
}

} // namespace core
