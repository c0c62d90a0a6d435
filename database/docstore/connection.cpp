// Configuration and connection of MongoDatabase: __init__, connect, close.
#include "store.hpp"

namespace docstore {

namespace {

using core::get_attr;
using core::set_attr;

/// The keyword arguments of `MongoClient(uri, **client_kwargs)`.
Ref client_keywords(PyObject* client_kwargs)
{
    if (client_kwargs == Py_None)
        core::raise(PyExc_TypeError,
                    "argument after ** must be a mapping, not NoneType");
    return core::as_keywords(client_kwargs);
}

/// `collection.create_index("license_key", unique=True)`
void ensure_unique_key(PyObject* collection)
{
    static PyObject* keywords = nullptr; // kept for the process's life
    if (!keywords)
        keywords = core::check(PyTuple_Pack(1, names::unique.get()));
    PyObject* stack[] = {collection, names::license_key.get(), Py_True};
    core::take(PyObject_VectorcallMethod(names::create_index.get(), stack, 2,
                                         keywords));
}

} // namespace

Ref init(const Arguments& args)
{
    PyObject* self = args.self();
    set_attr(self, names::uri.get(), args[1]);
    set_attr(self, names::db_name.get(), args[2]);
    set_attr(self, names::client_kwargs.get(), args.gathered());
    set_attr(self, names::client.get(), Py_None);
    set_attr(self, names::db.get(), Py_None);
    set_attr(self, names::collection.get(), Py_None);
    return core::none();
}

Ref connect(const Arguments& args)
{
    PyObject* self = args.self();
    Ref client_class = args.global(names::mongo_client);
    Ref uri = get_attr(self, names::uri.get());
    Ref client_kwargs = get_attr(self, names::client_kwargs.get());
    Ref keywords = client_keywords(client_kwargs.get());
    Ref positional = core::take(PyTuple_Pack(1, uri.get()));
    Ref client = core::call_with_keywords(client_class.get(),
                                          positional.get(), keywords.get());
    set_attr(self, names::client.get(), client.get());

    client = get_attr(self, names::client.get());
    Ref db_name = get_attr(self, names::db_name.get());
    set_attr(self, names::db.get(),
             core::get_item(client.get(), db_name.get()).get());

    Ref db = get_attr(self, names::db.get());
    set_attr(self, names::collection.get(),
             core::get_item(db.get(), names::licenses.get()).get());

    Ref collection = get_attr(self, names::collection.get());
    ensure_unique_key(collection.get());
    return core::none();
}

Ref close(const Arguments& args)
{
    core::close_and_clear(args.self(), names::client.get(),
                          names::close.get());
    return core::none();
}

} // namespace docstore
