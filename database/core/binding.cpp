// Argument binding of the module functions and the texts of their TypeErrors.
//
// The binder works on borrowed pointers in a fixed array: no argument tuple
// or dict is built for a call (only the dict of a `**` parameter). The
// steps: positional arguments; keywords in call order, each matched by
// identity against the interned parameter names and then by equality; the
// first required parameter left unfilled; defaults; exact-type tests. Each
// error sets its TypeError and makes the step return false.
#include <algorithm>
#include <cstring>

#include "core/function_object.hpp"

namespace core {

namespace {

void set_count_error(const FunctionSpec& spec, Py_ssize_t given)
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
}

void set_multiple_values_error(const FunctionSpec& spec, PyObject* keyword)
{
    PyErr_Format(PyExc_TypeError,
                 "%s() got multiple values for keyword argument '%U'",
                 spec.name, keyword);
}

StaticStr closing_quote("'");
StaticStr closing_parenthesis(")");

/// TypeError(start + middle + end), where `middle` may be a failed step.
void set_joined_type_error(PyObject* start, const Ref& middle,
                           const StaticStr& end)
{
    Ref head =
        Ref::steal(middle ? PyUnicode_Concat(start, middle.get()) : nullptr);
    Ref message =
        Ref::steal(head ? PyUnicode_Concat(head.get(), end.get()) : nullptr);
    if (message)
        PyErr_SetObject(PyExc_TypeError, message.get());
}

void set_unexpected_keyword_error(const FunctionObject& function,
                                  PyObject* keyword)
{
    // The keyword is a str here (find_param refused anything else).
    set_joined_type_error(function.unexpected_keyword_text,
                          Ref::borrow(keyword), closing_quote);
}

void set_keywords_not_strings_error(const FunctionSpec& spec)
{
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings",
                 spec.name);
}

/// "Argument '<name>' has incorrect type (expected <type>, got <type of
/// argument>)", the type name cut at 200 bytes as "%.200s" would cut it.
void set_wrong_type_error(const FunctionObject& function, std::size_t index,
                          PyObject* argument)
{
    const char* name = Py_TYPE(argument)->tp_name;
    const Ref got = Ref::steal(PyUnicode_DecodeUTF8(
        name, static_cast<Py_ssize_t>(strnlen(name, 200)), "replace"));
    set_joined_type_error(PyTuple_GET_ITEM(function.wrong_type_texts,
                                           static_cast<Py_ssize_t>(index)),
                          got, closing_parenthesis);
}

constexpr Py_ssize_t not_found = -1;
constexpr Py_ssize_t lookup_failed = -2;

/// The index of the parameter named `keyword`, `not_found`, or
/// `lookup_failed` with the error set (a name that is no string, or a
/// failing comparison).
Py_ssize_t find_param(const FunctionObject& function, PyObject* keyword)
{
    PyObject* names = function.param_names;
    const Py_ssize_t count = PyTuple_GET_SIZE(names);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyTuple_GET_ITEM(names, i) == keyword)
            return i;
    }
    if (!PyUnicode_Check(keyword)) {
        set_keywords_not_strings_error(*function.spec);
        return lookup_failed;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        const int equal = PyObject_RichCompareBool(PyTuple_GET_ITEM(names, i),
                                                   keyword, Py_EQ);
        if (equal < 0)
            return lookup_failed;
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

bool Arguments::bind(PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames)
{
    const FunctionSpec& spec = *function_->spec;
    const auto count = static_cast<Py_ssize_t>(spec.params.size());
    if (!kwnames && !spec.var_keyword && nargs == count) {
        // The common call: every parameter given by position.
        std::copy(args, args + nargs, values_.begin());
        return check_types();
    }
    if (spec.var_keyword) {
        var_keyword_ = Ref::steal(PyDict_New());
        if (!var_keyword_)
            return false;
    }
    if (!bind_positional(args, nargs))
        return false;
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        if (!bind_keywords(args + nargs, nargs, kwnames) ||
            !require_filled(nargs))
            return false;
    }
    else if (nargs < static_cast<Py_ssize_t>(spec.required())) {
        set_count_error(spec, nargs);
        return false;
    }
    fill_defaults();
    return check_types();
}

bool Arguments::bind_positional(PyObject* const* args, Py_ssize_t nargs)
{
    const FunctionSpec& spec = *function_->spec;
    if (nargs > static_cast<Py_ssize_t>(spec.params.size())) {
        set_count_error(spec, nargs);
        return false;
    }
    std::copy(args, args + nargs, values_.begin());
    return true;
}

bool Arguments::bind_keywords(PyObject* const* values, Py_ssize_t nargs,
                              PyObject* kwnames)
{
    const FunctionSpec& spec = *function_->spec;
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t index = find_param(*function_, keyword);
        if (index == lookup_failed)
            return false;
        if (index == not_found) {
            if (!var_keyword_) {
                set_unexpected_keyword_error(*function_, keyword);
                return false;
            }
            if (!ok(PyDict_SetItem(var_keyword_.get(), keyword, values[k])))
                return false;
        }
        else if (index < nargs || values_[index]) {
            set_multiple_values_error(spec, keyword);
            return false;
        }
        else {
            values_[index] = values[k];
        }
    }
    return true;
}

bool Arguments::require_filled(Py_ssize_t nargs) const
{
    const FunctionSpec& spec = *function_->spec;
    for (std::size_t i = static_cast<std::size_t>(nargs); i < spec.required();
         ++i) {
        if (!values_[i]) {
            set_count_error(spec, static_cast<Py_ssize_t>(i));
            return false;
        }
    }
    return true;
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

bool Arguments::check_types() const
{
    const FunctionSpec& spec = *function_->spec;
    for (std::size_t i = 0; i < spec.params.size(); ++i) {
        if (!has_type(spec.params[i].type, values_[i])) {
            set_wrong_type_error(*function_, i, values_[i]);
            return false;
        }
    }
    return true;
}

Ref Arguments::global(const StaticStr& name) const
{
    PyObject* value = nullptr;
    const int in_globals =
        PyDict_GetItemRef(function_->globals, name.get(), &value);
    if (in_globals)
        return Ref::steal(value); // found, or empty after a failed lookup
    if (PyDict_GetItemRef(function_->builtins, name.get(), &value))
        return Ref::steal(value);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    return Ref();
}

const char* Arguments::function_name() const noexcept
{
    return function_->spec->name;
}

} // namespace core
