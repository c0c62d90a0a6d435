// Calling a class of one of these modules, `Cls(...)`, by vectorcall.
//
// Without a vectorcall of its own, a class made by `type(...)` is called
// through `type.__call__`, which packs the arguments into a tuple and a
// dict, and `__init__`'s slot unpacks them again into the vectorcall of
// the function. Here the class takes the arguments as they come and does
// what `type.__call__` does for such a class: `object.__new__(cls)`, then
// `cls.__init__(instance, *args, **kwargs)`, whose result must be None.
// Any other class that reaches it (one with a `__new__` of its own, an
// `__init__` that is no method descriptor, an abstract one) is handed to
// `type.__call__` itself.
#include <algorithm>

#include "core/module.hpp"
#include "core/type_lookup.hpp"

namespace core {

namespace {

StaticStr init_name("__init__");

/// What construction keeps for the life of the process. Every module
/// execution sets it anew (`call_by_vectorcall`), releasing what it
/// replaces.
struct ConstructionState {
    /// The `__init__` slot that `type(...)` gives a class defining
    /// `__init__`, read from the module's class.
    initproc init_slot = nullptr;
    /// The arguments `object.__new__` is given.
    StaticRef no_arguments;
};

ConstructionState state;

/// `type.__call__(cls, *args, **kwargs)` from vectorcall arguments.
PyObject* call_type(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames)
{
    Ref positional = Ref::steal(PyTuple_New(nargs));
    if (!positional)
        return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i)
        PyTuple_SET_ITEM(positional.get(), i, Py_NewRef(args[i]));
    Ref keywords;
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        keywords = Ref::steal(PyDict_New());
        if (!keywords)
            return nullptr;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, k),
                               args[nargs + k]) < 0)
                return nullptr;
        }
    }
    return PyType_Type.tp_call(cls, positional.get(), keywords.get());
}

/// The `__init__` found on `type`, into `init`, when `type.__call__` would
/// make the instance with `object.__new__` and call that `__init__`
/// unbound: 1 then, 0 when the class is not that plain (`init` empty), -1
/// when the lookup failed.
int plain_init(PyTypeObject* type, Ref& init)
{
    if (type->tp_new != PyBaseObject_Type.tp_new ||
        type->tp_init != state.init_slot ||
        PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT))
        return 0;
    // The lookup the `__init__` slot makes (see SpecialMethod::find).
    const int status = type_lookup(type, init_name.get(), init);
    if (status <= 0)
        return status;
    if (!PyType_HasFeature(Py_TYPE(init.get()),
                           Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        init = Ref();
        return 0;
    }
    return 1;
}

/// `cls.__init__(instance, *args, **kwargs)` must give None.
[[nodiscard]] bool run_init(PyObject* init, PyObject* instance,
                            PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames)
{
    const Py_ssize_t total =
        nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0) + 1;
    PyObject* small[8];
    PyObject** stack =
        total <= 8 ? small : PyMem_New(PyObject*, static_cast<size_t>(total));
    if (!stack) {
        PyErr_NoMemory();
        return false;
    }
    stack[0] = instance;
    std::copy(args, args + total - 1, stack + 1);
    Ref result =
        Ref::steal(PyObject_Vectorcall(init, stack, nargs + 1, kwnames));
    if (stack != small)
        PyMem_Free(stack);
    if (!result)
        return false;
    if (result.get() != Py_None) {
        PyErr_Format(PyExc_TypeError,
                     "__init__() should return None, not '%.200s'",
                     Py_TYPE(result.get())->tp_name);
        return false;
    }
    return true;
}

PyObject* construct(PyObject* cls, PyObject* const* args, size_t nargsf,
                    PyObject* kwnames) noexcept
{
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    Ref init;
    const int plain = plain_init(type, init);
    if (plain < 0)
        return nullptr;
    if (plain == 0)
        return call_type(cls, args, nargs, kwnames);
    // `object.__new__` ignores the arguments of a class with its own
    // `__init__`, so none are passed.
    Ref instance =
        Ref::steal(type->tp_new(type, state.no_arguments.get(), nullptr));
    if (!instance ||
        !run_init(init.get(), instance.get(), args, nargs, kwnames))
        return nullptr;
    return instance.release();
}

} // namespace

void call_by_vectorcall(PyObject* cls)
{
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    state.no_arguments.keep(take(PyTuple_New(0)));
    state.init_slot = type->tp_init;
    type->tp_vectorcall = construct;
}

} // namespace core
