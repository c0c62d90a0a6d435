// The function object type: vectorcall, method binding through the
// descriptor protocol, the attributes of a plain function, and GC support
// (a function holds its module's namespace, which holds the class that
// holds the function: a cycle).
#include <cstddef>

#include "core/calls.hpp"
#include "core/function_object.hpp"

namespace core {

namespace {

FunctionObject* as_function(PyObject* self)
{
    return reinterpret_cast<FunctionObject*>(self);
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args,
                              size_t nargsf, PyObject* kwnames) noexcept
{
    FunctionObject* function = as_function(callable);
    if (!function->globals) {
        // Only a function the cyclic collector has already cleared gets
        // here: its globals and defaults, which the binder reads, are gone.
        PyErr_SetString(PyExc_RuntimeError,
                        "function called after it was cleared");
        return nullptr;
    }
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
    Py_VISIT(f->wrong_type_texts);
    Py_VISIT(f->unexpected_keyword_text);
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

/// Clears the references that may lead back to the function (globals,
/// builtins, annotations, `__dict__`) and the defaults; names, parameter
/// names, code and module stay, so that `repr` and introspection never meet
/// NULL. The call refuses a cleared function (see `function_vectorcall`).
int function_clear(PyObject* self) noexcept
{
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->defaults);
    return 0;
}

void function_dealloc(PyObject* self) noexcept
{
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    FunctionObject* f = as_function(self);
    if (f->weakrefs)
        PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->param_names);
    Py_CLEAR(f->wrong_type_texts);
    Py_CLEAR(f->unexpected_keyword_text);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->code);
    type->tp_free(self);
    Py_DECREF(type);
}

/// A getter returning the object in a field, or None when it is NULL.
template <PyObject* FunctionObject::* Field>
PyObject* get_field(PyObject* self, void*) noexcept
{
    PyObject* value = as_function(self)->*Field;
    return Py_NewRef(value ? value : Py_None);
}

PyObject* get_none(PyObject*, void*) noexcept
{
    Py_RETURN_NONE;
}

/// A read-only attribute `name`.
constexpr PyGetSetDef read_only(const char* name, getter get)
{
    return {.name = name,
            .get = get,
            .set = nullptr,
            .doc = nullptr,
            .closure = nullptr};
}

/// A read-only attribute `name` showing a field.
template <PyObject* FunctionObject::* Field>
constexpr PyGetSetDef field(const char* name)
{
    return read_only(name, get_field<Field>);
}

PyGetSetDef function_getset[] = {
    field<&FunctionObject::name>("__name__"),
    field<&FunctionObject::qualname>("__qualname__"),
    field<&FunctionObject::module>("__module__"),
    read_only("__doc__", get_none),
    field<&FunctionObject::defaults>("__defaults__"),
    read_only("__kwdefaults__", get_none),
    field<&FunctionObject::annotations>("__annotations__"),
    field<&FunctionObject::globals>("__globals__"),
    field<&FunctionObject::builtins>("__builtins__"),
    field<&FunctionObject::code>("__code__"),
    {.name = "__dict__",
     .get = PyObject_GenericGetDict,
     .set = PyObject_GenericSetDict,
     .doc = nullptr,
     .closure = nullptr},
    {},
};

/// `__reduce__`: the qualified name, as a plain function reduces, so that
/// pickle stores the function by reference (module and qualified name) and
/// copy and deepcopy give the function itself.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept
{
    return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {.ml_name = "__reduce__",
     .ml_meth = function_reduce,
     .ml_flags = METH_NOARGS,
     .ml_doc = nullptr},
    {},
};

/// A read-only `Py_ssize_t` member at `offset`.
constexpr PyMemberDef offset_member(const char* name, std::size_t offset)
{
    return {.name = name,
            .type = Py_T_PYSSIZET,
            .offset = static_cast<Py_ssize_t>(offset),
            .flags = Py_READONLY,
            .doc = nullptr};
}

PyMemberDef function_members[] = {
    offset_member("__vectorcalloffset__",
                  offsetof(FunctionObject, vectorcall)),
    offset_member("__dictoffset__", offsetof(FunctionObject, dict)),
    offset_member("__weaklistoffset__", offsetof(FunctionObject, weakrefs)),
    {},
};

/// A slot of the type spec.
PyType_Slot slot(int id, auto* value)
{
    return {.slot = id, .pfunc = reinterpret_cast<void*>(value)};
}

PyType_Slot function_slots[] = {
    slot(Py_tp_call, PyVectorcall_Call),
    slot(Py_tp_descr_get, function_descr_get),
    slot(Py_tp_repr, function_repr),
    slot(Py_tp_traverse, function_traverse),
    slot(Py_tp_clear, function_clear),
    slot(Py_tp_dealloc, function_dealloc),
    slot(Py_tp_getset, function_getset),
    slot(Py_tp_members, function_members),
    slot(Py_tp_methods, function_methods),
    {},
};

/// The parameter names as a tuple of interned strings.
Ref make_param_names(const FunctionSpec& spec)
{
    return interned_tuple(param_names(spec));
}

/// `__defaults__`: the default texts as strings, or NULL when there are none.
Ref make_defaults(const FunctionSpec& spec)
{
    if (spec.defaults.empty())
        return Ref();
    return interned_tuple({spec.defaults.begin(), spec.defaults.end()});
}

const char* type_name(ArgType type)
{
    return type == ArgType::str ? "str" : "dict";
}

/// The start of each parameter's wrong-type TypeError, or None.
Ref make_wrong_type_texts(const FunctionSpec& spec)
{
    Ref texts = take(PyTuple_New(static_cast<Py_ssize_t>(spec.params.size())));
    Py_ssize_t i = 0;
    for (const Param& param : spec.params) {
        PyObject* text = param.type == ArgType::any
                             ? Py_NewRef(Py_None)
                             : check(PyUnicode_FromFormat(
                                   "Argument '%.200s' has incorrect "
                                   "type (expected %.200s, got ",
                                   param.name, type_name(param.type)));
        PyTuple_SET_ITEM(texts.get(), i++, text);
    }
    return texts;
}

Ref builtins_namespace()
{
    Ref module = take(PyImport_ImportModule("builtins"));
    return Ref::borrow(PyModule_GetDict(module.get()));
}

} // namespace

Ref make_function_type(const char* name)
{
    PyType_Spec spec = {
        .name = name,
        .basicsize = sizeof(FunctionObject),
        .itemsize = 0,
        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                 Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                 Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        .slots = function_slots,
    };
    return take(PyType_FromSpec(&spec));
}

Ref make_function(const FunctionSpec& spec, const FunctionContext& context)
{
    Ref name = take(PyUnicode_InternFromString(spec.name));
    PyObject* qualified =
        check(PyUnicode_FromFormat("%U.%s", context.class_name, spec.name));
    PyUnicode_InternInPlace(&qualified);
    Ref qualname = Ref::steal(qualified);
    Ref param_names = make_param_names(spec);
    Ref wrong_type_texts = make_wrong_type_texts(spec);
    Ref unexpected_keyword_text = take(PyUnicode_FromFormat(
        "%s() got an unexpected keyword argument '", spec.name));
    Ref defaults = make_defaults(spec);
    Ref annotations = make_annotations(spec);
    Ref code = make_code(spec, qualname.get(), context.module_name);
    Ref builtins = builtins_namespace();

    // The object holds a reference to its type (a heap type): the type
    // lives as long as any function of the module does.
    Ref object = take(reinterpret_cast<PyObject*>(
        PyObject_GC_New(FunctionObject, context.type)));
    FunctionObject* f = as_function(object.get());
    f->vectorcall = function_vectorcall;
    f->spec = &spec;
    f->param_names = param_names.release();
    f->wrong_type_texts = wrong_type_texts.release();
    f->unexpected_keyword_text = unexpected_keyword_text.release();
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
