// Looking a name up on a type the way the interpreter looks up special
// methods: in the `__dict__` of each class of the type's MRO, in order,
// never on an instance, and without binding what it finds.
#pragma once

#include <Python.h>

#include "core/ref.hpp"

namespace core {

/// `name` from the first class of `type.__mro__` whose `__dict__` holds it,
/// into `found` as a new reference: 1 when found, 0 when no class holds it
/// (`found` empty, no error set), -1 when a lookup failed.
inline int type_lookup(PyTypeObject* type, PyObject* name, Ref& found)
{
    assert_no_error_pending();
    found = Ref();
    // Held for the walk: a key's `__eq__` run by a lookup may assign
    // `__bases__`, which replaces the type's MRO tuple.
    Ref mro = Ref::borrow(type->tp_mro);
    if (!mro)
        return 0; // a type not made ready has no attributes yet
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        auto* base =
            reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i));
        Ref dict = Ref::steal(PyType_GetDict(base));
        if (!dict)
            continue;
        PyObject* value = nullptr;
        const int status = PyDict_GetItemRef(dict.get(), name, &value);
        if (status != 0) {
            found = Ref::steal(value);
            return status;
        }
    }
    return 0;
}

} // namespace core
