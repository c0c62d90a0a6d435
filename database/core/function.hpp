// The function type of the store classes: function objects that behave like
// plain Python functions defined in a class body (method binding, signature
// introspection), called through vectorcall and bound by one data-driven
// binder from a static record per function.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>

#include "ref.hpp"

namespace core {

/// The exact type an argument must have.
enum class ArgType : unsigned char { any, str, dict };

/// One named parameter of a function record.
struct Param {
    const char* name;
    ArgType type = ArgType::any;
    const char* annotation = nullptr; // nullptr: not annotated
};

/// The most named parameters (`self` included) a function may have.
inline constexpr std::size_t max_params = 4;

class Arguments;
using Body = Ref (*)(const Arguments&);

/// The static record of one function.
struct FunctionSpec {
    const char* name;
    std::span<const Param> params;       // named parameters, `self` first
    const char* return_annotation;       // nullptr: none
    const char* gathered;                // name of `**parameter`, or nullptr
    std::span<const char* const> defaults; // texts of the last parameters
    Body body;

    /// The number of leading parameters without a default.
    std::size_t required() const { return params.size() - defaults.size(); }
};

/// A function object; its fields are set once at creation.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* param_names; // tuple of interned names, in parameter order
    PyObject* defaults;    // tuple for the trailing optional parameters, or NULL
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* globals;
    PyObject* builtins;
    PyObject* annotations;
    PyObject* code;
    PyObject* dict;
    PyObject* weakrefs;
};

/// The bound arguments of one call, as the body sees them.
class Arguments {
public:
    explicit Arguments(FunctionObject* function) noexcept
        : function_(function)
    {
    }

    /// Binds a vectorcall's arguments; false with the binding TypeError
    /// set.
    [[nodiscard]] bool bind(PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);

    /// The argument of parameter `index` (borrowed; `self` is 0).
    PyObject* operator[](std::size_t index) const { return values_[index]; }
    PyObject* self() const { return values_[0]; }
    /// The new dict of gathered keyword arguments (gathering functions only).
    PyObject* gathered() const { return gathered_.get(); }
    /// A module global, else a builtin; empty with NameError when neither.
    Ref global(StaticStr& name) const;

private:
    [[nodiscard]] bool bind_positional(PyObject* const* args,
                                       Py_ssize_t nargs);
    [[nodiscard]] bool bind_keywords(PyObject* const* values,
                                     Py_ssize_t nargs, PyObject* kwnames);
    [[nodiscard]] bool require_filled(Py_ssize_t nargs) const;
    void fill_defaults();
    [[nodiscard]] bool check_types() const;

    FunctionObject* function_;
    std::array<PyObject*, max_params> values_{};
    Ref gathered_;
};

/// Where the functions of one class live.
struct FunctionContext {
    const char* type_name;  // qualified name of the function type
    PyObject* module_name;  // e.g. "ridadov.database.relstore"
    PyObject* class_name;   // prefix of the qualified names
    PyObject* globals;      // the module namespace
};

/// Creates the function object for `spec`.
Ref make_function(const FunctionSpec& spec, const FunctionContext& context);

// Built by signature.cpp: the introspection objects of a function.

/// `__annotations__`: parameter annotations in order, then `return`.
Ref make_annotations(const FunctionSpec& spec);
/// A code object that describes the parameter list for `inspect`.
Ref make_code(const FunctionSpec& spec, PyObject* qualname, PyObject* filename);

} // namespace core
