// Configuration and connection of MongoDatabase: __init__ and connect (its
// close is the shared one of store/interface.hpp).
#include "docstore/store.hpp"
#include "store/support.hpp"

namespace docstore {

namespace {

using core::get_attr;
using core::set_attr;

/// The keyword arguments of `MongoClient(uri, **client_kwargs)`.
Ref client_keywords(PyObject* client_kwargs)
{
    if (client_kwargs == Py_None)
        return core::raise(PyExc_TypeError,
                           "argument after ** must be a mapping, not "
                           "NoneType");
    return core::as_keywords(client_kwargs);
}

/// `MongoClient(self.uri, **self.client_kwargs)`, the class looked up as a
/// global at each call.
Ref new_client(const Arguments& args)
{
    Ref client_class = args.global(names::mongo_client);
    if (!client_class)
        return Ref();
    Ref uri = get_attr(args.self(), names::uri.get());
    if (!uri)
        return Ref();
    Ref client_kwargs = get_attr(args.self(), names::client_kwargs.get());
    if (!client_kwargs)
        return Ref();
    Ref keywords = client_keywords(client_kwargs.get());
    if (!keywords)
        return Ref();
    return core::call_with_keywords(client_class, core::tuple_of(uri),
                                    keywords);
}

/// `self.db = self.client[self.db_name]`; like every step of `connect`, it
/// reads back from the instance what the step before it set.
[[nodiscard]] bool select_database(PyObject* self)
{
    Ref client = get_attr(self, names::client.get());
    if (!client)
        return false;
    Ref db_name = get_attr(self, names::db_name.get());
    return set_attr(self, names::db, core::get_item(client, db_name));
}

/// `self.collection = self.db["licenses"]`
[[nodiscard]] bool select_collection(PyObject* self)
{
    Ref db = get_attr(self, names::db.get());
    return set_attr(self, names::collection,
                    core::get_item(db, names::licenses.get()));
}

/// The keyword names of the `create_index` call: ("unique",).
core::StaticRef create_index_keywords;

/// `self.collection.create_index("license_key", unique=True)`
[[nodiscard]] bool ensure_unique_key(PyObject* self)
{
    PyObject* keywords = create_index_keywords.get();
    Ref collection = get_attr(self, names::collection.get());
    if (!collection)
        return false;
    PyObject* stack[] = {collection.get(), names::license_key.get(), Py_True};
    return static_cast<bool>(Ref::steal(PyObject_VectorcallMethod(
        names::create_index.get(), stack, 2, keywords)));
}

} // namespace

void prepare_connect()
{
    static constexpr const char* keywords[] = {"unique"};
    create_index_keywords.keep(core::interned_tuple(keywords));
}

Ref init(const Arguments& args)
{
    PyObject* self = args.self();
    PyObject* uri = args[1];
    PyObject* database = args[2];
    if (!set_attr(self, names::uri, uri) ||
        !set_attr(self, names::db_name, database) ||
        !set_attr(self, names::client_kwargs, args.var_keyword()) ||
        !set_attr(self, names::client, Py_None) ||
        !set_attr(self, names::db, Py_None) ||
        !set_attr(self, names::collection, Py_None))
        return Ref();
    return core::none();
}

Ref connect(const Arguments& args)
{
    PyObject* self = args.self();
    if (!set_attr(self, names::client, new_client(args)) ||
        !select_database(self) || !select_collection(self) ||
        !ensure_unique_key(self))
        return Ref();
    return core::none();
}

} // namespace docstore
