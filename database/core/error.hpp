// The error model. A step that fails reports by the CPython convention: a
// NULL pointer (an empty `Ref`), a negative status or `false`, always with
// the Python error indicator set, and its caller returns at once, passing
// the failure on. No C++ exception is thrown on a call's path.
//
// Code that hands nothing back to Python until it has finished (module
// execution, the creation of function objects) may instead throw
// `PyErrorSet` through `check`, `take` and `require`, so that a long run of
// setup steps needs no test after each one. `entry`, at the boundary that
// CPython calls, turns such a throw back into NULL or -1.
#pragma once

#include <Python.h>

#include <new>
#include <type_traits>

namespace core {

/// Thrown (during setup only) after a C-API call failed: the Python error
/// indicator is set.
struct PyErrorSet {};

[[noreturn]] inline void throw_error_set()
{
    throw PyErrorSet{};
}

/// Passes a C-API result through, throwing when it signals an error. For
/// setup code only; see the top of this file.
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

/// True when a C-API status says success; false means the error is set.
[[nodiscard]] inline bool ok(int status) noexcept
{
    return status >= 0;
}

/// Sets the Python error for a C++ exception other than `PyErrorSet`.
void set_error_from_current_exception() noexcept;

/// Runs `work` at a boundary CPython calls into. Returns its result, or the
/// error value `failure` with a Python exception set if anything was thrown.
template <class Work, class Result = std::invoke_result_t<Work>>
Result entry(Work&& work, Result failure) noexcept
{
    try {
        return work();
    }
    catch (const PyErrorSet&) {
        return failure; // the Python error is already set
    }
    catch (...) {
        set_error_from_current_exception();
        return failure;
    }
}

} // namespace core
