// What `inspect.signature` reads from a function: a code object describing
// the parameter list, and the annotations dict. The code object is never
// executed; the function's vectorcall does the work.
#include <vector>

#include "core/calls.hpp"
#include "core/function.hpp"

namespace core {

namespace {

StaticStr replace_name("replace");
StaticStr return_name("return");

/// The parameter names, then the `**` name when the function has one.
Ref make_varnames(const FunctionSpec& spec)
{
    std::vector<const char*> names = param_names(spec);
    if (spec.var_keyword)
        names.push_back(spec.var_keyword);
    return interned_tuple(names);
}

} // namespace

Ref make_annotations(const FunctionSpec& spec)
{
    Ref annotations = require(new_dict());
    for (const Param& param : spec.params) {
        if (!param.annotation)
            continue;
        Ref text = take(PyUnicode_InternFromString(param.annotation));
        check(PyDict_SetItemString(annotations.get(), param.name, text.get()));
    }
    if (spec.return_annotation) {
        Ref text = take(PyUnicode_InternFromString(spec.return_annotation));
        check(
            PyDict_SetItem(annotations.get(), return_name.get(), text.get()));
    }
    return annotations;
}

Ref make_code(const FunctionSpec& spec, PyObject* qualname, PyObject* filename)
{
    const char* file = PyUnicode_AsUTF8(filename);
    if (!file)
        throw_error_set();
    Ref empty =
        take(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, spec.name, 0)));
    Ref varnames = make_varnames(spec);
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    if (spec.var_keyword)
        flags |= CO_VARKEYWORDS;
    Ref argcount = take(PyLong_FromSize_t(spec.params.size()));
    Ref nlocals = take(PyLong_FromSsize_t(PyTuple_GET_SIZE(varnames.get())));
    Ref flag_value = take(PyLong_FromLong(flags));
    Ref keywords =
        take(Py_BuildValue("(sssss)", "co_argcount", "co_varnames",
                           "co_nlocals", "co_flags", "co_qualname"));
    PyObject* stack[] = {empty.get(),   argcount.get(),   varnames.get(),
                         nlocals.get(), flag_value.get(), qualname};
    return take(PyObject_VectorcallMethod(replace_name.get(), stack, 1,
                                          keywords.get()));
}

} // namespace core
