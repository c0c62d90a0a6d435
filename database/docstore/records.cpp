// Record operations of MongoDatabase: each is one call on the collection,
// made as a guarded part that turns an `Exception` into the operation's
// failure value.
#include "store.hpp"

namespace docstore {

namespace {

using core::call_method;
using core::get_attr;
using core::take;

Ref collection(PyObject* self)
{
    return get_attr(self, names::collection.get());
}

/// `{"license_key": key}`
Ref key_filter(PyObject* key)
{
    return core::dict_of(names::license_key.get(), key);
}

/// `count > 0`, the comparison's own result.
Ref positive(PyObject* result, StaticStr& count_name)
{
    Ref count = get_attr(result, count_name.get());
    Ref zero = take(PyLong_FromLong(0));
    return take(PyObject_RichCompare(count.get(), zero.get(), Py_GT));
}

/// The result of an update: modified, else matched.
Ref updated(PyObject* result)
{
    Ref modified = positive(result, names::modified_count);
    if (core::is_true(modified.get()))
        return modified;
    return positive(result, names::matched_count);
}

/// `update_one` of the record with `key`; true when a document was
/// modified or matched.
Ref update_record(PyObject* self, PyObject* key, PyObject* update)
{
    Ref coll = collection(self);
    Ref filter = key_filter(key);
    Ref result = call_method(coll.get(), names::update_one.get(),
                             filter.get(), update);
    return updated(result.get());
}

/// Removes the database's own `_id` from a returned document, in place.
void strip_id(PyObject* document)
{
    if (core::contains(document, names::id.get()))
        core::del_item(document, names::id.get());
}

/// Runs an operation's guarded part; `failure` when it raised an Exception.
template <class Work>
Ref guarded(Work&& work, Ref failure)
{
    Ref result;
    if (core::run_guarded([&] { result = work(); }))
        return result;
    return failure;
}

} // namespace

Ref create_license(const Arguments& args)
{
    Ref data = take(PyDict_Copy(args[1]));
    Ref hwids = core::dict_get(data.get(), names::used_hwids.get());
    if (!hwids || !PyList_Check(hwids.get()))
        core::set_item(data.get(), names::used_hwids.get(),
                       core::new_list().get());
    PyObject* self = args.self();
    return guarded(
        [&] {
            call_method(collection(self).get(), names::insert_one.get(),
                        data.get());
            return core::boolean(true);
        },
        core::boolean(false));
}

Ref get_license(const Arguments& args)
{
    PyObject* self = args.self();
    return guarded(
        [&] {
            Ref filter = key_filter(args[1]);
            Ref result = call_method(collection(self).get(),
                                     names::find_one.get(), filter.get());
            if (!core::is_true(result.get()))
                return core::none();
            strip_id(result.get());
            core::require_exact_dict(result.get());
            return result;
        },
        core::none());
}

Ref update_license(const Arguments& args)
{
    if (PyDict_GET_SIZE(args[2]) == 0)
        return core::boolean(false);
    PyObject* self = args.self();
    return guarded(
        [&] {
            Ref update = core::dict_of(names::set.get(), args[2]);
            return update_record(self, args[1], update.get());
        },
        core::boolean(false));
}

Ref delete_license(const Arguments& args)
{
    PyObject* self = args.self();
    return guarded(
        [&] {
            Ref coll = collection(self);
            Ref filter = key_filter(args[1]);
            Ref result = call_method(coll.get(), names::delete_one.get(),
                                     filter.get());
            return positive(result.get(), names::deleted_count);
        },
        core::boolean(false));
}

Ref add_hwid(const Arguments& args)
{
    PyObject* self = args.self();
    return guarded(
        [&] {
            Ref addition = core::dict_of(names::used_hwids.get(), args[2]);
            Ref update = core::dict_of(names::add_to_set.get(),
                                       addition.get());
            return update_record(self, args[1], update.get());
        },
        core::boolean(false));
}

Ref list_licenses(const Arguments& args)
{
    PyObject* self = args.self();
    Ref licenses = core::new_list();
    core::run_guarded([&] {
        Ref coll = collection(self);
        Ref filter = core::new_dict();
        Ref cursor = call_method(coll.get(), names::find.get(), filter.get());
        core::for_each(cursor.get(), [&](PyObject* result) {
            strip_id(result);
            core::append(licenses.get(), result);
        });
    });
    return licenses;
}

} // namespace docstore
