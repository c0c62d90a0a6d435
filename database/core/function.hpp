// The function type of the module classes: function objects that behave like
// plain Python functions defined in a class body (method binding, signature
// introspection), called through vectorcall and bound by one data-driven
// binder from a static record per function.
#pragma once

#include <Python.h>

#include <cstddef>

#include "core/function_spec.hpp"
#include "core/ref.hpp"

namespace core {

/// A function object (its layout is private to the function type and the
/// binder: function_object.hpp).
struct FunctionObject;

/// The bound arguments of one call, as the body sees them.
class Arguments {
public:
    explicit Arguments(FunctionObject* function) noexcept : function_(function)
    {
    }

    /// Binds a vectorcall's arguments; false with the binding TypeError
    /// set.
    [[nodiscard]] bool bind(PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);

    /// The argument of parameter `index` (borrowed; `self` is 0).
    PyObject* operator[](std::size_t index) const { return values_[index]; }
    PyObject* self() const { return values_[0]; }
    /// The new dict of the `**` parameter's keyword arguments (functions
    /// with a `**` parameter only).
    PyObject* var_keyword() const { return var_keyword_.get(); }
    /// A module global, else a builtin; empty with NameError when neither.
    Ref global(const StaticStr& name) const;
    /// The name of the function called, as its record gives it.
    const char* function_name() const noexcept;

private:
    [[nodiscard]] bool bind_positional(PyObject* const* args,
                                       Py_ssize_t nargs);
    [[nodiscard]] bool bind_keywords(PyObject* const* values, Py_ssize_t nargs,
                                     PyObject* kwnames);
    [[nodiscard]] bool require_filled(Py_ssize_t nargs) const;
    void fill_defaults();
    [[nodiscard]] bool check_types() const;

    FunctionObject* function_;
    std::array<PyObject*, max_params> values_{};
    Ref var_keyword_;
};

/// Where the functions of one class live.
struct FunctionContext {
    PyTypeObject* type;    // the function type of the module
    PyObject* module_name; // the module's full name
    PyObject* class_name;  // prefix of the qualified names
    PyObject* globals;     // the module namespace
};

/// Creates the function type of a module, named `name` (qualified).
Ref make_function_type(const char* name);

/// Creates the function object for `spec`.
Ref make_function(const FunctionSpec& spec, const FunctionContext& context);

// Built by signature.cpp: the introspection objects of a function.

/// `__annotations__`: parameter annotations in order, then `return`.
Ref make_annotations(const FunctionSpec& spec);
/// A code object that describes the parameter list for `inspect`.
Ref make_code(const FunctionSpec& spec, PyObject* qualname,
              PyObject* filename);

} // namespace core
