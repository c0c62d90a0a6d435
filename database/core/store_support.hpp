// Behaviour the two store classes share beyond thin C-API wrappers: the
// type test of a returned record, `close`, removing a key when it is
// there, and `**mapping` unpacking.
#pragma once

#include "calls.hpp"

namespace core {

/// TypeError unless `record` is exactly a dict: a record handed back to the
/// caller is a plain dict. False with the error set when it is not.
[[nodiscard]] inline bool require_exact_dict(PyObject* record)
{
    if (PyDict_CheckExact(record))
        return true;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict",
                 Py_TYPE(record)->tp_name);
    return false;
}

/// `close` of a store: when `self.<attribute>` is set, calls its `close()`
/// and then clears the attribute; nothing when it is unset. Returns None.
inline Ref close_and_clear(PyObject* self, const StaticStr& attribute,
                           PyObject* close_name)
{
    if (const Truth set = truth(get_attr(self, attribute.get())); !set)
        return set.failed() ? Ref() : none();
    // Read again, as `self.<attribute>.close()` does after the test.
    if (!call_method(get_attr(self, attribute.get()), close_name) ||
        !set_attr(self, attribute, Py_None))
        return Ref();
    return none();
}

/// `if key in container: del container[key]`
[[nodiscard]] inline bool discard_item(PyObject* container, PyObject* key)
{
    const Truth found = contains(container, key);
    return !found.failed() && (!found || del_item(container, key));
}

/// The keyword arguments `**mapping` would pass: an exact dict as it is,
/// anything else converted as `dict(mapping)` converts it.
inline Ref as_keywords(PyObject* mapping)
{
    if (PyDict_CheckExact(mapping))
        return Ref::borrow(mapping);
    return call(reinterpret_cast<PyObject*>(&PyDict_Type), mapping);
}

} // namespace core
