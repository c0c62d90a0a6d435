// Owned and process-lifetime references to Python objects.
//
// Rules of use:
//  - A `Ref` owns one strong reference or nothing. It is made only through
//    `Ref::steal` (take over a reference the caller owns), `Ref::borrow`
//    (add a reference to a borrowed pointer). An empty `Ref` returned by a
//    function means that it failed with the Python error set.
//  - `take` and `require` do the same for setup code and throw `PyErrorSet`
//    instead of returning an empty `Ref` (see error.hpp).
//  - Borrowed values travel as plain `PyObject*` parameters. A helper that
//    takes an operand (`raw`, `failed`) takes either, so that the empty
//    Ref of a failed step passes on without a test.
//  - That passing on is sound only while one failure at a time can be
//    pending: an argument list (of a wrapper, a constructor, any call) may
//    hold at most one expression that can fail. C++ evaluates every
//    argument before the call, so a second one would reach the C API with
//    the first one's error still set, which a debug interpreter aborts on.
//    Compute such values in statements of their own, and test each. The
//    wrappers assert that no error is pending when they reach the C API.
//  - `release()` hands the reference back to C code, e.g. as a return value.
//  - `StaticRef` holds an object for the life of the process, and
//    `StaticStr` an interned string made when its module executes. Neither is
//    released by a destructor: a C++ static destructor runs after the
//    interpreter has gone, when a decref would touch freed memory. Both hand
//    out their object through a `const` `get()`, so they travel as `const&`.
#pragma once

#include <Python.h>

#include <cassert>
#include <span>
#include <utility>

#include "core/error.hpp"

namespace core {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept
    {
        Ref old(std::move(*this));
        ptr_ = std::exchange(other.ptr_, nullptr);
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    /// Takes over a reference the caller owns (may be NULL).
    static Ref steal(PyObject* ptr) noexcept { return Ref(ptr); }
    /// Adds a reference to a borrowed pointer (may be NULL).
    static Ref borrow(PyObject* ptr) noexcept
    {
        Py_XINCREF(ptr);
        return Ref(ptr);
    }

    PyObject* get() const noexcept { return ptr_; }
    /// Gives up ownership and returns the pointer.
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

private:
    explicit Ref(PyObject* ptr) noexcept : ptr_(ptr) {}
    PyObject* ptr_ = nullptr;
};

// The operands of the wrappers of calls.hpp and of `with_block`: a borrowed
// `PyObject*`, or the `Ref` a step before returned. An empty `Ref` means that
// step failed with the error set, and a wrapper given one fails at once
// without touching anything, so a chain of steps reads without a test after
// each one. A result that may be empty with no error set (a missing key, say)
// is never a `Ref` operand: `dict_lookup` reports that by its status.

inline PyObject* raw(PyObject* object) noexcept
{
    return object;
}

inline PyObject* raw(const Ref& object) noexcept
{
    return object.get();
}

inline bool failed(PyObject*) noexcept
{
    return false;
}

inline bool failed(const Ref& object) noexcept
{
    if (object)
        return false;
    assert(PyErr_Occurred()); // an empty operand passes a failure on
    return true;
}

/// Asserts, where a wrapper is about to call the C API, that no Python
/// error is pending (see the rules of use above).
inline void assert_no_error_pending() noexcept
{
    assert(!PyErr_Occurred() && "C-API call with an error already set");
}

/// True when any operand is the empty Ref of a failed step; otherwise no
/// error may be pending, as the caller goes on to the C API.
template <class... Operands> bool any_failed(const Operands&... operands)
{
    if ((failed(operands) || ...))
        return true;
    assert_no_error_pending();
    return false;
}

/// Owns the new reference a C-API call returned; throws if it returned NULL.
/// For setup code only.
inline Ref take(PyObject* result)
{
    return Ref::steal(check(result));
}

/// Passes a helper's result through; throws if it failed. For setup code
/// only.
inline Ref require(Ref result)
{
    if (!result)
        throw_error_set();
    return result;
}

/// A tuple of interned strings, one for each text, in order. For setup
/// code only.
inline Ref interned_tuple(std::span<const char* const> texts)
{
    Ref tuple = take(PyTuple_New(static_cast<Py_ssize_t>(texts.size())));
    Py_ssize_t i = 0;
    for (const char* text : texts)
        PyTuple_SET_ITEM(tuple.get(), i++,
                         check(PyUnicode_InternFromString(text)));
    return tuple;
}

/// Returns None as an owned reference.
inline Ref none()
{
    return Ref::borrow(Py_None);
}

/// Returns True or False as an owned reference.
inline Ref boolean(bool value)
{
    return Ref::borrow(value ? Py_True : Py_False);
}

/// A reference kept for the life of the process (or until `clear`): the
/// handle of a process-wide object. It has no destructor that releases.
class StaticRef {
public:
    constexpr StaticRef() noexcept = default;
    StaticRef(const StaticRef&) = delete;
    StaticRef& operator=(const StaticRef&) = delete;

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    /// Keeps `object` from now on, releasing what was kept before.
    void keep(Ref object) noexcept
    {
        Ref old = Ref::steal(std::exchange(ptr_, object.release()));
    }
    /// Releases the object, e.g. when what it belonged to failed to load.
    void clear() noexcept { Py_CLEAR(ptr_); }

private:
    PyObject* ptr_ = nullptr;
};

/// An interned string kept for the life of the process. Every instance
/// links itself into a list when the library is loaded, and module
/// execution interns them all, so that `get()` on a call path can neither
/// fail nor throw.
class StaticStr {
public:
    explicit StaticStr(const char* text) noexcept
        : text_(text), next_(std::exchange(first_, this))
    {
    }
    StaticStr(const StaticStr&) = delete;
    StaticStr& operator=(const StaticStr&) = delete;

    PyObject* get() const noexcept
    {
        assert(object_ && "StaticStr used before intern_all()");
        return object_.get();
    }

    /// Interns every name not yet interned; throws `PyErrorSet` on failure,
    /// so it belongs to module execution.
    static void intern_all()
    {
        for (StaticStr* name = first_; name; name = name->next_) {
            if (!name->object_)
                name->object_.keep(
                    take(PyUnicode_InternFromString(name->text_)));
        }
    }

private:
    const char* text_;
    StaticStr* next_;
    StaticRef object_;
    static inline StaticStr* first_ = nullptr;
};

} // namespace core
