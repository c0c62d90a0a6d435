// The `with` statement: a context manager's `__exit__` and `__enter__` are
// looked up on its type, as special methods are, and `__exit__` sees the
// exception that ended the block and may suppress it.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace core {

/// A special method looked up on an object's type, kept unbound together
/// with the object so that calling it builds no bound-method object when
/// the descriptor is a plain method.
class SpecialMethod {
public:
    /// Looks `name` up on the type of `object`; AttributeError naming it
    /// when the type has no such attribute.
    SpecialMethod(PyObject* object, PyObject* name);

    /// Calls the method with the given arguments after the object.
    Ref call(PyObject* const* args, size_t count) const;

private:
    Ref callable_;
    PyObject* self_ = nullptr; // set when `callable_` still needs the object
};

/// An entered context manager; `exit_*` must be called once.
class EnteredContext {
public:
    explicit EnteredContext(PyObject* manager);
    PyObject* value() const noexcept { return value_.get(); }
    /// Leaves the block normally: `__exit__(None, None, None)`.
    void exit_normally();
    /// Leaves the block by the pending exception; returns when `__exit__`
    /// suppressed it, else throws with it restored.
    void exit_with_pending_error();

private:
    SpecialMethod exit_;
    Ref value_;
};

/// `with manager as value: body(value)`. An exception that `__exit__`
/// suppresses ends the block; execution continues after it.
template <class Body>
void with_block(PyObject* manager, Body&& body)
{
    EnteredContext context(manager);
    try {
        body(context.value());
    }
    catch (const PyErrorSet&) {
        context.exit_with_pending_error();
        return;
    }
    context.exit_normally();
}

} // namespace core
