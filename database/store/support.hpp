// Behaviour the two store classes share beyond thin C-API wrappers: the
// type tests of a record given and returned, and `close`.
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

/// Whether `name` is a str (of any class) of the characters "license_key":
/// what a client writes as that field's name.
inline bool names_license_key(PyObject* name)
{
    return PyUnicode_Check(name) &&
           PyUnicode_CompareWithASCIIString(name, "license_key") == 0;
}

/// TypeError unless `value`, given as the license key of a record, is
/// exactly a str: a key of any other type could be stored but never
/// reached again by the operations, which look keys up as str.
[[nodiscard]] inline bool require_str_key_value(PyObject* value)
{
    if (PyUnicode_CheckExact(value))
        return true;
    PyErr_Format(PyExc_TypeError, "license_key must be a str, got %.200s",
                 Py_TYPE(value)->tp_name);
    return false;
}

/// TypeError when a `license_key` entry of the record `data` (a dict) holds
/// anything but exactly a str; a record without one passes.
[[nodiscard]] inline bool require_str_license_key(PyObject* data)
{
    Py_ssize_t position = 0;
    PyObject* name;
    PyObject* value;
    while (PyDict_Next(data, &position, &name, &value)) {
        if (names_license_key(name) && !require_str_key_value(value))
            return false;
    }
    return true;
}

/// TypeError when the record `data` (a dict) holds a `used_hwids` (looked
/// up as `name`) that is neither a list nor None: any other value would be
/// stored as an empty list.
[[nodiscard]] inline bool require_hwid_list_or_none(PyObject* data,
                                                    PyObject* name)
{
    Ref hwids;
    const int found = core::dict_lookup(data, name, hwids);
    if (found <= 0 || hwids.get() == Py_None || PyList_Check(hwids.get()))
        return found >= 0;
    PyErr_Format(PyExc_TypeError,
                 "used_hwids must be a list or None, got %.200s",
                 Py_TYPE(hwids.get())->tp_name);
    return false;
}

/// The checks of the record given to create_license: a `license_key` that
/// is exactly a str, a `used_hwids` that is a list or None.
[[nodiscard]] inline bool check_new_record(PyObject* data,
                                           PyObject* hwids_name)
{
    return require_str_license_key(data) &&
           require_hwid_list_or_none(data, hwids_name);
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
