// Special-method lookup and the exits of a `with` block.
#include "context.hpp"

namespace core {

namespace {

StaticStr enter_name("__enter__");
StaticStr exit_name("__exit__");

} // namespace

SpecialMethod::SpecialMethod(PyObject* object, PyObject* name)
{
    // Special methods come from the type alone, never the instance; the
    // lookup goes through the type's method cache.
    PyTypeObject* type = Py_TYPE(object);
    Ref descriptor = Ref::steal(_PyType_LookupRef(type, name));
    if (!descriptor) {
        if (!PyErr_Occurred())
            PyErr_SetObject(PyExc_AttributeError, name);
        throw_error_set();
    }
    PyTypeObject* kind = Py_TYPE(descriptor.get());
    if (PyType_HasFeature(kind, Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        callable_ = std::move(descriptor);
        self_ = object;
    }
    else if (kind->tp_descr_get) {
        callable_ = take(kind->tp_descr_get(
            descriptor.get(), object, reinterpret_cast<PyObject*>(type)));
    }
    else {
        callable_ = std::move(descriptor);
    }
}

Ref SpecialMethod::call(PyObject* const* args, size_t count) const
{
    if (!self_)
        return take(PyObject_Vectorcall(callable_.get(), args, count,
                                        nullptr));
    PyObject* stack[4] = {self_};
    for (size_t i = 0; i < count; ++i)
        stack[i + 1] = args[i];
    return take(PyObject_Vectorcall(callable_.get(), stack, count + 1,
                                    nullptr));
}

EnteredContext::EnteredContext(PyObject* manager)
    : exit_(manager, exit_name.get())
{
    SpecialMethod enter(manager, enter_name.get());
    value_ = enter.call(nullptr, 0);
}

void EnteredContext::exit_normally()
{
    PyObject* args[] = {Py_None, Py_None, Py_None};
    exit_.call(args, 3);
}

void EnteredContext::exit_with_pending_error()
{
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    Ref traceback = Ref::steal(PyException_GetTraceback(pending.get()));
    PyObject* args[] = {reinterpret_cast<PyObject*>(Py_TYPE(pending.get())),
                        pending.get(),
                        traceback ? traceback.get() : Py_None};
    bool suppressed;
    {
        HandlingScope scope(pending.get());
        Ref verdict = exit_.call(args, 3);
        suppressed = check(PyObject_IsTrue(verdict.get())) != 0;
    }
    if (suppressed)
        return;
    PyErr_SetRaisedException(pending.release());
    throw_error_set();
}

} // namespace core
