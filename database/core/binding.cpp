// Argument binding of the store functions and the texts of their TypeErrors.
//
// The binder works on borrowed pointers in a fixed array: no argument tuple
// or dict is built for a call (only a gathering function's `**` dict). The
// steps: positional arguments; keywords in call order, each matched by
// identity against the interned parameter names and then by equality; the
// first required parameter left unfilled; defaults; exact-type tests.
#include "function.hpp"

namespace core {

namespace {

[[noreturn]] void raise_count_error(const FunctionSpec& spec,
                                    Py_ssize_t given)
{
    const auto most = static_cast<Py_ssize_t>(spec.params.size());
    const auto least = static_cast<Py_ssize_t>(spec.required());
    const char* bound = "exactly";
    Py_ssize_t shown = most;
    if (least != most) {
        bound = given < least ? "at least" : "at most";
        shown = given < least ? least : most;
    }
    PyErr_Format(PyExc_TypeError,
                 "%.200s() takes %.8s %zd positional argument%.1s "
                 "(%zd given)",
                 spec.name, bound, shown, shown == 1 ? "" : "s", given);
    throw_error_set();
}

[[noreturn]] void raise_multiple_values(const FunctionSpec& spec,
                                        PyObject* keyword)
{
    PyErr_Format(PyExc_TypeError,
                 "%s() got multiple values for keyword argument '%U'",
                 spec.name, keyword);
    throw_error_set();
}

[[noreturn]] void raise_unexpected_keyword(const FunctionSpec& spec,
                                           PyObject* keyword)
{
    PyErr_Format(PyExc_TypeError,
                 "%s() got an unexpected keyword argument '%U'", spec.name,
                 keyword);
    throw_error_set();
}

[[noreturn]] void raise_keywords_not_strings(const FunctionSpec& spec)
{
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings",
                 spec.name);
    throw_error_set();
}

[[noreturn]] void raise_wrong_type(const Param& param, PyObject* argument)
{
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type "
                 "(expected %.200s, got %.200s)",
                 param.name, param.type == ArgType::str ? "str" : "dict",
                 Py_TYPE(argument)->tp_name);
    throw_error_set();
}

constexpr Py_ssize_t not_found = -1;

/// The index of the parameter named `keyword`, or `not_found`; throws the
/// keywords-must-be-strings error for a name that is no string.
Py_ssize_t find_param(const FunctionObject& function, PyObject* keyword)
{
    PyObject* names = function.param_names;
    const Py_ssize_t count = PyTuple_GET_SIZE(names);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyTuple_GET_ITEM(names, i) == keyword)
            return i;
    }
    if (!PyUnicode_Check(keyword))
        raise_keywords_not_strings(*function.spec);
    for (Py_ssize_t i = 0; i < count; ++i) {
        int equal = check(PyObject_RichCompareBool(
            PyTuple_GET_ITEM(names, i), keyword, Py_EQ));
        if (equal)
            return i;
    }
    return not_found;
}

bool has_type(ArgType type, PyObject* argument)
{
    switch (type) {
    case ArgType::str:
        return PyUnicode_CheckExact(argument);
    case ArgType::dict:
        return PyDict_CheckExact(argument);
    case ArgType::any:
        break;
    }
    return true;
}

} // namespace

Arguments::Arguments(FunctionObject* function, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames)
    : function_(function)
{
    const FunctionSpec& spec = *function->spec;
    if (spec.gathered)
        gathered_ = take(PyDict_New());
    bind_positional(args, nargs);
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        bind_keywords(args + nargs, nargs, kwnames);
        require_filled(nargs);
    }
    else if (nargs < static_cast<Py_ssize_t>(spec.required())) {
        raise_count_error(spec, nargs);
    }
    fill_defaults();
    check_types();
}

void Arguments::bind_positional(PyObject* const* args, Py_ssize_t nargs)
{
    const FunctionSpec& spec = *function_->spec;
    if (nargs > static_cast<Py_ssize_t>(spec.params.size()))
        raise_count_error(spec, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i)
        values_[i] = args[i];
}

void Arguments::bind_keywords(PyObject* const* values, Py_ssize_t nargs,
                              PyObject* kwnames)
{
    const FunctionSpec& spec = *function_->spec;
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t index = find_param(*function_, keyword);
        if (index == not_found) {
            if (!gathered_)
                raise_unexpected_keyword(spec, keyword);
            check(PyDict_SetItem(gathered_.get(), keyword, values[k]));
        }
        else if (index < nargs || values_[index]) {
            raise_multiple_values(spec, keyword);
        }
        else {
            values_[index] = values[k];
        }
    }
}

void Arguments::require_filled(Py_ssize_t nargs) const
{
    const FunctionSpec& spec = *function_->spec;
    for (std::size_t i = static_cast<std::size_t>(nargs); i < spec.required();
         ++i) {
        if (!values_[i])
            raise_count_error(spec, static_cast<Py_ssize_t>(i));
    }
}

void Arguments::fill_defaults()
{
    const FunctionSpec& spec = *function_->spec;
    const std::size_t required = spec.required();
    for (std::size_t i = required; i < spec.params.size(); ++i) {
        if (!values_[i])
            values_[i] = PyTuple_GET_ITEM(function_->defaults, i - required);
    }
}

void Arguments::check_types() const
{
    const FunctionSpec& spec = *function_->spec;
    for (std::size_t i = 0; i < spec.params.size(); ++i) {
        if (!has_type(spec.params[i].type, values_[i]))
            raise_wrong_type(spec.params[i], values_[i]);
    }
}

Ref Arguments::global(StaticStr& name) const
{
    PyObject* value = nullptr;
    if (check(PyDict_GetItemRef(function_->globals, name.get(), &value)))
        return Ref::steal(value);
    if (check(PyDict_GetItemRef(function_->builtins, name.get(), &value)))
        return Ref::steal(value);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    throw_error_set();
}

} // namespace core
