// The function object type: vectorcall, method binding through the
// descriptor protocol, the attributes of a plain function, and GC support
// (a function holds its module's namespace, which holds the class that
// holds the function: a cycle).
#include <cstddef>

#include "calls.hpp"
#include "function.hpp"

namespace core {

namespace {

PyTypeObject* function_type = nullptr; // created once per process

FunctionObject* as_function(PyObject* self)
{
    return reinterpret_cast<FunctionObject*>(self);
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args,
                              size_t nargsf, PyObject* kwnames) noexcept
{
    FunctionObject* function = as_function(callable);
    return entry(
        [&]() -> PyObject* {
            Arguments bound(function);
            if (!bound.bind(args, PyVectorcall_NARGS(nargsf), kwnames))
                return nullptr;
            return function->spec->body(bound).release();
        },
        static_cast<PyObject*>(nullptr));
}

/// Read through an instance: a bound method; through the class: itself.
PyObject* function_descr_get(PyObject* self, PyObject* instance,
                             PyObject*) noexcept
{
    if (!instance || instance == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) noexcept
{
    return PyUnicode_FromFormat("<function %U at %p>",
                                as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept
{
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->param_names);
    Py_VISIT(f->defaults);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->annotations);
    Py_VISIT(f->code);
    Py_VISIT(f->dict);
    return 0;
}

int function_clear(PyObject* self) noexcept
{
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->param_names);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->code);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) noexcept
{
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs)
        PyObject_ClearWeakRefs(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

/// A getter returning the object in a field, or None when it is NULL.
template <PyObject* FunctionObject::*Field>
PyObject* get_field(PyObject* self, void*) noexcept
{
    PyObject* value = as_function(self)->*Field;
    return Py_NewRef(value ? value : Py_None);
}

PyObject* get_none(PyObject*, void*) noexcept
{
    Py_RETURN_NONE;
}

PyGetSetDef function_getset[] = {
    {"__name__", get_field<&FunctionObject::name>, nullptr, nullptr, nullptr},
    {"__qualname__", get_field<&FunctionObject::qualname>, nullptr, nullptr,
     nullptr},
    {"__module__", get_field<&FunctionObject::module>, nullptr, nullptr,
     nullptr},
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__defaults__", get_field<&FunctionObject::defaults>, nullptr, nullptr,
     nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_field<&FunctionObject::annotations>, nullptr,
     nullptr, nullptr},
    {"__globals__", get_field<&FunctionObject::globals>, nullptr, nullptr,
     nullptr},
    {"__builtins__", get_field<&FunctionObject::builtins>, nullptr, nullptr,
     nullptr},
    {"__code__", get_field<&FunctionObject::code>, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET,
     offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict),
     Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs),
     Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

/// The function type, created on first use with the given name.
PyTypeObject* get_function_type(const char* type_name)
{
    if (function_type)
        return function_type;
    static PyType_Spec spec = {
        type_name,
        sizeof(FunctionObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
            Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
            Py_TPFLAGS_DISALLOW_INSTANTIATION,
        function_slots,
    };
    function_type = reinterpret_cast<PyTypeObject*>(
        check(PyType_FromSpec(&spec)));
    return function_type;
}

/// The parameter names as a tuple of interned strings.
Ref make_param_names(const FunctionSpec& spec)
{
    Ref names = take(PyTuple_New(static_cast<Py_ssize_t>(spec.params.size())));
    Py_ssize_t i = 0;
    for (const Param& param : spec.params)
        PyTuple_SET_ITEM(names.get(), i++,
                         check(PyUnicode_InternFromString(param.name)));
    return names;
}

/// `__defaults__`: the default texts as strings, or NULL when there are none.
Ref make_defaults(const FunctionSpec& spec)
{
    if (spec.defaults.empty())
        return Ref();
    Ref defaults =
        take(PyTuple_New(static_cast<Py_ssize_t>(spec.defaults.size())));
    Py_ssize_t i = 0;
    for (const char* text : spec.defaults)
        PyTuple_SET_ITEM(defaults.get(), i++,
                         check(PyUnicode_InternFromString(text)));
    return defaults;
}

Ref builtins_namespace()
{
    Ref module = take(PyImport_ImportModule("builtins"));
    return Ref::borrow(PyModule_GetDict(module.get()));
}

} // namespace

Ref make_function(const FunctionSpec& spec, const FunctionContext& context)
{
    Ref name = take(PyUnicode_InternFromString(spec.name));
    PyObject* qualified =
        check(PyUnicode_FromFormat("%U.%s", context.class_name, spec.name));
    PyUnicode_InternInPlace(&qualified);
    Ref qualname = Ref::steal(qualified);
    Ref param_names = make_param_names(spec);
    Ref defaults = make_defaults(spec);
    Ref annotations = make_annotations(spec);
    Ref code = make_code(spec, qualname.get(), context.module_name);
    Ref builtins = builtins_namespace();

    PyTypeObject* type = get_function_type(context.type_name);
    Ref object = take(reinterpret_cast<PyObject*>(
        PyObject_GC_New(FunctionObject, type)));
    FunctionObject* f = as_function(object.get());
    f->vectorcall = function_vectorcall;
    f->spec = &spec;
    f->param_names = param_names.release();
    f->defaults = defaults.release();
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = Py_NewRef(context.module_name);
    f->globals = Py_NewRef(context.globals);
    f->builtins = builtins.release();
    f->annotations = annotations.release();
    f->code = code.release();
    f->dict = nullptr;
    f->weakrefs = nullptr;
    PyObject_GC_Track(object.get());
    return object;
}

} // namespace core
