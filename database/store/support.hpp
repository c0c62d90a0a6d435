// Behaviour the two store classes share beyond thin C-API wrappers: the
// type test of a returned record and `close`.
#pragma once

#include "core/calls.hpp"

namespace store {

using core::Ref;
using core::StaticStr;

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
    if (const core::Truth set =
            core::truth(core::get_attr(self, attribute.get()));
        !set)
        return set.failed() ? Ref() : core::none();
    // Read again, as `self.<attribute>.close()` does after the test.
    if (!core::call_method(core::get_attr(self, attribute.get()),
                           close_name) ||
        !core::set_attr(self, attribute, Py_None))
        return Ref();
    return core::none();
}

} // namespace store
