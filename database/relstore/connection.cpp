// Configuration and connection of MySQLDatabase: __init__, connect,
// _ensure_table and close.
#include "store.hpp"

namespace relstore {

namespace {

using core::call_method;
using core::get_attr;
using core::is_true;
using core::set_attr;

/// `self.config.get("database") or self.config.get("db")`
Ref database_name(PyObject* self)
{
    Ref config = get_attr(self, names::config.get());
    Ref name = call_method(config.get(), names::get.get(),
                           names::database.get());
    if (is_true(name.get()))
        return name;
    config = get_attr(self, names::config.get());
    return call_method(config.get(), names::get.get(), names::db.get());
}

/// A copy of the configuration without the database-name keys.
Ref server_config(PyObject* self)
{
    Ref config = get_attr(self, names::config.get());
    Ref copy = call_method(config.get(), names::copy.get());
    for (StaticStr* key : {&names::database, &names::db}) {
        if (core::contains(copy.get(), key->get()))
            core::del_item(copy.get(), key->get());
    }
    return copy;
}

/// `pymysql.connect(**keywords)`
Ref open_connection(const Arguments& args, PyObject* keywords)
{
    Ref client = args.global(names::pymysql);
    Ref connect = get_attr(client.get(), names::connect.get());
    Ref unpacked = core::as_keywords(keywords);
    Ref no_args = core::take(PyTuple_New(0));
    return core::call_with_keywords(connect.get(), no_args.get(),
                                    unpacked.get());
}

/// Creates the database on a temporary connection, closed in every case.
void create_database(PyObject* conn, PyObject* db_name)
{
    core::run_finally(
        [&] {
            Ref manager = call_method(conn, names::cursor.get());
            core::with_block(manager.get(), [&](PyObject* cursor) {
                Ref sql = database_statement(db_name);
                call_method(cursor, names::execute.get(), sql.get());
            });
            call_method(conn, names::commit.get());
        },
        [&] { call_method(conn, names::close.get()); });
}

/// `{"database": db_name, **server}`
Ref lasting_keywords(PyObject* db_name, PyObject* server)
{
    Ref keywords = core::dict_of(names::database.get(), db_name);
    core::check(PyDict_Merge(keywords.get(), server, 1));
    return keywords;
}

} // namespace

Ref init(const Arguments& args)
{
    set_attr(args.self(), names::config.get(), args.gathered());
    set_attr(args.self(), names::connection.get(), Py_None);
    return core::none();
}

Ref connect(const Arguments& args)
{
    PyObject* self = args.self();
    Ref db_name = database_name(self);
    if (!is_true(db_name.get()))
        core::raise(PyExc_ValueError,
                    "Database name ('database' or 'db') must be provided in "
                    "config.");
    Ref server = server_config(self);
    {
        Ref conn = open_connection(args, server.get());
        create_database(conn.get(), db_name.get());
    }
    Ref keywords = lasting_keywords(db_name.get(), server.get());
    Ref conn = open_connection(args, keywords.get());
    set_attr(self, names::connection.get(), conn.get());
    call_method(self, names::ensure_table.get());
    return core::none();
}

Ref ensure_table(const Arguments& args)
{
    PyObject* self = args.self();
    Ref conn = get_attr(self, names::connection.get());
    Ref manager = call_method(conn.get(), names::cursor.get());
    core::with_block(manager.get(), [&](PyObject* cursor) {
        call_method(cursor, names::execute.get(), table_statement());
    });
    conn = get_attr(self, names::connection.get());
    call_method(conn.get(), names::commit.get());
    return core::none();
}

Ref close(const Arguments& args)
{
    core::close_and_clear(args.self(), names::connection.get(),
                          names::close.get());
    return core::none();
}

} // namespace relstore
