// Special-method lookup and the exits of a `with` block.
#include "core/context.hpp"
#include "core/type_lookup.hpp"

namespace core {

namespace {

StaticStr enter_name("__enter__");
StaticStr exit_name("__exit__");

} // namespace

bool SpecialMethod::find(PyObject* object, PyObject* name)
{
    // Special methods come from the type alone, never the instance, as the
    // interpreter's own lookup does.
    PyTypeObject* type = Py_TYPE(object);
    Ref descriptor;
    const int status = type_lookup(type, name, descriptor);
    // A negative status already carries the lookup's own error; only a missing attribute needs the
    // AttributeError set here.
    if (status <= 0) {
        if (status == 0)
            PyErr_SetObject(PyExc_AttributeError, name);
        return false;
    }
    PyTypeObject* kind = Py_TYPE(descriptor.get());
    // A method descriptor is kept unbound, with the object stored as self_, so call() puts the
    // object first and no bound method is built.
    if (PyType_HasFeature(kind, Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        callable_ = std::move(descriptor);
        self_ = object;
    }
    else if (kind->tp_descr_get) {
        callable_ = Ref::steal(kind->tp_descr_get(
            descriptor.get(), object, reinterpret_cast<PyObject*>(type)));
    }
    else {
        callable_ = std::move(descriptor);
    }
    return static_cast<bool>(callable_);
}

bool EnteredContext::enter(PyObject* manager)
{
    SpecialMethod enter;
    // __exit__ is looked up before __enter__, so a manager that lacks __exit__ fails without
    // __enter__ being called.
    if (!exit_.find(manager, exit_name.get()) ||
        !enter.find(manager, enter_name.get()))
        return false;
    value_ = enter.call(std::array<PyObject*, 0>{});
    return static_cast<bool>(value_);
}

bool EnteredContext::exit_normally()
{
    return static_cast<bool>(
        exit_.call(std::array{Py_None, Py_None, Py_None}));
}

bool EnteredContext::exit_with_pending_error()
{
    // The pending exception is taken out so that __exit__ runs with no error set; its traceback
    // becomes None when it has none.
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    Ref traceback = Ref::steal(PyException_GetTraceback(pending.get()));
    const std::array args = {
        reinterpret_cast<PyObject*>(Py_TYPE(pending.get())), pending.get(),
        traceback ? traceback.get() : Py_None};
    int suppressed;
    {
        // While __exit__ runs, pending is the handled exception, so any error __exit__ raises gets
        // it as its context.
        HandlingScope scope(pending.get());
        Ref verdict = exit_.call(args);
        // -1 stands for both a failed call and a failed truth test of its result.
        suppressed = verdict ? PyObject_IsTrue(verdict.get()) : -1;
    }
    if (suppressed < 0)
        return false; // `__exit__`'s own error, with `pending` as context
    if (suppressed)
        return true;
    // When __exit__ did not suppress it, the original exception is set again and the block fails.
    PyErr_SetRaisedException(pending.release());
    return false;
}

} // namespace core
