// The layout of a function object, private to the function type and the
// binder: everything else sees an opaque `FunctionObject`.
#pragma once

#include <Python.h>

#include "core/function.hpp"

namespace core {

/// A function object; its fields are set once at creation.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* param_names; // tuple of interned names, in parameter order
    // The fixed starts of the binder's commonest TypeErrors, made once so
    // that raising one formats no text: per parameter, "Argument '<name>'
    // has incorrect type (expected <type>, got " (None where any type will
    // do), and "<name>() got an unexpected keyword argument '".
    PyObject* wrong_type_texts;
    PyObject* unexpected_keyword_text;
    PyObject* defaults; // tuple for the trailing optional parameters, or NULL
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

} // namespace core
