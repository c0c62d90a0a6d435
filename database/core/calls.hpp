// Thin throwing wrappers around the C-API calls the store bodies make, so a
// body reads as the sequence of Python operations it performs.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace core {

inline Ref get_attr(PyObject* object, PyObject* name)
{
    return take(PyObject_GetAttr(object, name));
}

inline void set_attr(PyObject* object, PyObject* name, PyObject* value)
{
    check(PyObject_SetAttr(object, name, value));
}

inline bool is_true(PyObject* object)
{
    return check(PyObject_IsTrue(object)) != 0;
}

/// `item in container`
inline bool contains(PyObject* container, PyObject* item)
{
    return check(PySequence_Contains(container, item)) != 0;
}

inline Ref get_item(PyObject* container, PyObject* key)
{
    return take(PyObject_GetItem(container, key));
}

inline void set_item(PyObject* container, PyObject* key, PyObject* value)
{
    check(PyObject_SetItem(container, key, value));
}

inline void del_item(PyObject* container, PyObject* key)
{
    check(PyObject_DelItem(container, key));
}

/// `callable(*args)`
template <class... Args>
Ref call(PyObject* callable, Args... args)
{
    PyObject* stack[] = {nullptr, args...};
    return take(PyObject_Vectorcall(callable, stack + 1,
                                    sizeof...(args) |
                                        PY_VECTORCALL_ARGUMENTS_OFFSET,
                                    nullptr));
}

/// `object.name(*args)`, without building a bound method.
template <class... Args>
Ref call_method(PyObject* object, PyObject* name, Args... args)
{
    PyObject* stack[] = {object, args...};
    return take(PyObject_VectorcallMethod(name, stack, 1 + sizeof...(args),
                                          nullptr));
}

/// `callable(**kwargs)` with a dict of keyword arguments.
inline Ref call_with_keywords(PyObject* callable, PyObject* positional,
                              PyObject* kwargs)
{
    return take(PyObject_Call(callable, positional, kwargs));
}

/// A `str` object for a UTF-8 literal or buffer.
inline Ref str(const char* text)
{
    return take(PyUnicode_FromString(text));
}

inline Ref new_dict()
{
    return take(PyDict_New());
}

inline Ref new_list()
{
    return take(PyList_New(0));
}

inline void append(PyObject* list, PyObject* item)
{
    check(PyList_Append(list, item));
}

/// A dict holding one entry.
inline Ref dict_of(PyObject* key, PyObject* value)
{
    Ref dict = new_dict();
    check(PyDict_SetItem(dict.get(), key, value));
    return dict;
}

/// `dict[key]` of an exact dict, or an empty Ref when the key is missing.
inline Ref dict_get(PyObject* dict, PyObject* key)
{
    PyObject* value = nullptr;
    check(PyDict_GetItemRef(dict, key, &value));
    return Ref::steal(value);
}

/// `for item in iterable: visit(item)`
template <class Visit>
void for_each(PyObject* iterable, Visit&& visit)
{
    Ref iterator = take(PyObject_GetIter(iterable));
    while (Ref item = Ref::steal(PyIter_Next(iterator.get())))
        visit(item.get());
    if (PyErr_Occurred())
        throw_error_set();
}

/// TypeError unless `record` is exactly a dict: a record handed back to the
/// caller is a plain dict.
inline void require_exact_dict(PyObject* record)
{
    if (PyDict_CheckExact(record))
        return;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict",
                 Py_TYPE(record)->tp_name);
    throw_error_set();
}

/// `close` of a store: when `self.<attribute>` is set, calls its `close()`
/// and then clears the attribute; nothing when it is unset.
inline void close_and_clear(PyObject* self, PyObject* attribute,
                            PyObject* close_name)
{
    Ref resource = get_attr(self, attribute);
    if (!is_true(resource.get()))
        return;
    resource = get_attr(self, attribute);
    call_method(resource.get(), close_name);
    set_attr(self, attribute, Py_None);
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
