// Thin wrappers around the C-API calls the function bodies make, so a body
// reads as the sequence of Python operations it performs. Each returns by
// the CPython convention: an empty `Ref`, `false` or -1 when it failed, with
// the Python error set.
#pragma once

#include <Python.h>

#include <utility>

#include "core/ref.hpp"

namespace core {

/// Sets a Python exception; returns the empty Ref of a failure.
inline Ref raise(PyObject* type, const char* message)
{
    PyErr_SetString(type, message);
    return Ref();
}

// Each wrapper takes its operands as a `PyObject*` or as the `Ref` a step
// before returned, and fails at once when given the empty `Ref` of a
// failed step (see `failed` in ref.hpp).

template <class Object> Ref get_attr(const Object& object, PyObject* name)
{
    if (any_failed(object))
        return Ref();
    return Ref::steal(PyObject_GetAttr(raw(object), name));
}

/// `object.<name> = value`. The name is a `StaticStr`, an interned exact
/// str, so the type's own setattr slot is called directly: all that
/// `PyObject_SetAttr` adds is a test and the interning of an arbitrary name.
template <class Value>
[[nodiscard]] bool set_attr(PyObject* object, const StaticStr& name,
                            const Value& value)
{
    if (any_failed(value))
        return false;
    const setattrofunc setter = Py_TYPE(object)->tp_setattro;
    return ok(setter ? setter(object, name.get(), raw(value))
                     : PyObject_SetAttr(object, name.get(), raw(value)));
}

/// The outcome of a truth test: true, false, or failed with the error set.
class Truth {
public:
    explicit Truth(int status) noexcept : status_(status) {}
    bool failed() const noexcept { return status_ < 0; }
    /// True only when the test said true.
    explicit operator bool() const noexcept { return status_ > 0; }

private:
    int status_;
};

/// `bool(object)`
template <class Object> Truth truth(const Object& object)
{
    return Truth(any_failed(object) ? -1 : PyObject_IsTrue(raw(object)));
}

/// `first or second()`: `first` when it is true, else what `second` makes.
template <class Second> Ref either(Ref first, Second&& second)
{
    const Truth first_true = truth(first);
    if (first_true.failed())
        return Ref();
    return first_true ? std::move(first) : second();
}

/// `item in container`
template <class Container>
Truth contains(const Container& container, PyObject* item)
{
    if (any_failed(container))
        return Truth(-1);
    return Truth(PySequence_Contains(raw(container), item));
}

template <class Container, class Key>
Ref get_item(const Container& container, const Key& key)
{
    if (any_failed(container, key))
        return Ref();
    return Ref::steal(PyObject_GetItem(raw(container), raw(key)));
}

template <class Value>
[[nodiscard]] bool set_item(PyObject* container, PyObject* key,
                            const Value& value)
{
    return !any_failed(value) &&
           ok(PyObject_SetItem(container, key, raw(value)));
}

[[nodiscard]] inline bool del_item(PyObject* container, PyObject* key)
{
    assert_no_error_pending();
    return ok(PyObject_DelItem(container, key));
}

/// `callable(*args)`
template <class Callable, class... Args>
Ref call(const Callable& callable, const Args&... args)
{
    if (any_failed(callable, args...))
        return Ref();
    PyObject* stack[] = {nullptr, raw(args)...};
    return Ref::steal(PyObject_Vectorcall(
        raw(callable), stack + 1,
        sizeof...(args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// `object.name(*args)`, without building a bound method.
template <class Object, class... Args>
Ref call_method(const Object& object, PyObject* name, const Args&... args)
{
    if (any_failed(object, args...))
        return Ref();
    PyObject* stack[] = {raw(object), raw(args)...};
    return Ref::steal(
        PyObject_VectorcallMethod(name, stack, 1 + sizeof...(args), nullptr));
}

/// `callable(*positional, **kwargs)` with a tuple and a dict.
template <class Callable, class Positional, class Keywords>
Ref call_with_keywords(const Callable& callable, const Positional& positional,
                       const Keywords& kwargs)
{
    if (any_failed(callable, positional, kwargs))
        return Ref();
    return Ref::steal(
        PyObject_Call(raw(callable), raw(positional), raw(kwargs)));
}

/// A `str` object for a UTF-8 literal or buffer.
inline Ref str(const char* text)
{
    assert_no_error_pending();
    return Ref::steal(PyUnicode_FromString(text));
}

inline Ref new_dict()
{
    assert_no_error_pending();
    return Ref::steal(PyDict_New());
}

inline Ref new_list()
{
    assert_no_error_pending();
    return Ref::steal(PyList_New(0));
}

/// A new tuple of the given items.
template <class... Items> Ref tuple_of(const Items&... items)
{
    if (any_failed(items...))
        return Ref();
    return Ref::steal(PyTuple_Pack(sizeof...(items), raw(items)...));
}

template <class List, class Item>
[[nodiscard]] bool append(const List& list, const Item& item)
{
    return !any_failed(list, item) && ok(PyList_Append(raw(list), raw(item)));
}

/// A dict holding one entry.
template <class Value> Ref dict_of(PyObject* key, const Value& value)
{
    if (any_failed(value))
        return Ref();
    Ref dict = new_dict();
    if (dict && !ok(PyDict_SetItem(dict.get(), key, raw(value))))
        return Ref();
    return dict;
}

/// `dict[key]` of an exact dict into `value`: 1 when found, 0 when the
/// key is missing (`value` empty, with no error set), -1 when the lookup
/// failed.
inline int dict_lookup(PyObject* dict, PyObject* key, Ref& value)
{
    assert_no_error_pending();
    PyObject* found = nullptr;
    const int status = PyDict_GetItemRef(dict, key, &found);
    value = Ref::steal(found);
    return status;
}

/// `for item in iterable: visit(item)`, where `visit` returns false after
/// a failure. An exact list or tuple is walked by index, as its iterator
/// would walk it.
template <class Iterable, class Visit>
[[nodiscard]] bool for_each(const Iterable& operand, Visit&& visit)
{
    if (any_failed(operand))
        return false;
    PyObject* iterable = raw(operand);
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
