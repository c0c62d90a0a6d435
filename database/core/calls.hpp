// Thin wrappers around the C-API calls the store bodies make, so a body
// reads as the sequence of Python operations it performs. Each returns by
// the CPython convention: an empty `Ref`, `false` or -1 when it failed, with
// the Python error set.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace core {

/// Sets a Python exception; returns the empty Ref of a failure.
inline Ref raise(PyObject* type, const char* message)
{
    PyErr_SetString(type, message);
    return Ref();
}

inline Ref get_attr(PyObject* object, PyObject* name)
{
    return Ref::steal(PyObject_GetAttr(object, name));
}

[[nodiscard]] inline bool set_attr(PyObject* object, PyObject* name,
                                   PyObject* value)
{
    return ok(PyObject_SetAttr(object, name, value));
}

/// The truth value of `object`: 1, 0, or -1 when the test failed.
inline int is_true(PyObject* object)
{
    return PyObject_IsTrue(object);
}

/// `item in container`: 1, 0, or -1 when the test failed.
inline int contains(PyObject* container, PyObject* item)
{
    return PySequence_Contains(container, item);
}

inline Ref get_item(PyObject* container, PyObject* key)
{
    return Ref::steal(PyObject_GetItem(container, key));
}

[[nodiscard]] inline bool set_item(PyObject* container, PyObject* key,
                                   PyObject* value)
{
    return ok(PyObject_SetItem(container, key, value));
}

[[nodiscard]] inline bool del_item(PyObject* container, PyObject* key)
{
    return ok(PyObject_DelItem(container, key));
}

/// `callable(*args)`
template <class... Args> Ref call(PyObject* callable, Args... args)
{
    PyObject* stack[] = {nullptr, args...};
    return Ref::steal(PyObject_Vectorcall(
        callable, stack + 1, sizeof...(args) | PY_VECTORCALL_ARGUMENTS_OFFSET,
        nullptr));
}

/// `object.name(*args)`, without building a bound method.
template <class... Args>
Ref call_method(PyObject* object, PyObject* name, Args... args)
{
    PyObject* stack[] = {object, args...};
    return Ref::steal(
        PyObject_VectorcallMethod(name, stack, 1 + sizeof...(args), nullptr));
}

/// `callable(*positional, **kwargs)` with a tuple and a dict.
inline Ref call_with_keywords(PyObject* callable, PyObject* positional,
                              PyObject* kwargs)
{
    return Ref::steal(PyObject_Call(callable, positional, kwargs));
}

/// A `str` object for a UTF-8 literal or buffer.
inline Ref str(const char* text)
{
    return Ref::steal(PyUnicode_FromString(text));
}

inline Ref new_dict()
{
    return Ref::steal(PyDict_New());
}

inline Ref new_list()
{
    return Ref::steal(PyList_New(0));
}

/// A new tuple of the given items.
template <class... Items> Ref tuple_of(Items... items)
{
    return Ref::steal(PyTuple_Pack(sizeof...(items), items...));
}

[[nodiscard]] inline bool append(PyObject* list, PyObject* item)
{
    return ok(PyList_Append(list, item));
}

/// A dict holding one entry.
inline Ref dict_of(PyObject* key, PyObject* value)
{
    Ref dict = new_dict();
    if (dict && !ok(PyDict_SetItem(dict.get(), key, value)))
        return Ref();
    return dict;
}

/// `dict[key]` of an exact dict into `value`: 1 when found, 0 when the
/// key is missing (`value` empty), -1 when the lookup failed.
inline int dict_lookup(PyObject* dict, PyObject* key, Ref& value)
{
    PyObject* found = nullptr;
    const int status = PyDict_GetItemRef(dict, key, &found);
    value = Ref::steal(found);
    return status;
}

/// `for item in iterable: visit(item)`, where `visit` returns false after
/// a failure. An exact list or tuple is walked by index, as its iterator
/// would walk it.
template <class Visit>
[[nodiscard]] bool for_each(PyObject* iterable, Visit&& visit)
{
    if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(iterable); ++i) {
            Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(iterable, i));
            if (!visit(item.get()))
                return false;
        }
        return true;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(iterable));
    if (!iterator)
        return false;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!visit(item.get()))
            return false;
    }
    return !PyErr_Occurred();
}

} // namespace core
