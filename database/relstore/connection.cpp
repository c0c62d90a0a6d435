// Configuration and connection of MySQLDatabase: __init__, connect,
// _ensure_table, close (the shared one, but for a connection inherited
// across a fork) and the reopening of a lost connection.
#include "core/context.hpp"
#include "relstore/callers.hpp"
#include "relstore/store.hpp"
#include "store/failure_log.hpp"
#include "store/support.hpp"

namespace relstore {

namespace {

using core::call_method;
using core::get_attr;
using core::set_attr;

/// `self.config.get(key)`; `config` is read anew for each key, as
/// `self.config.get("database") or self.config.get("db")` reads it.
Ref config_value(PyObject* self, const StaticStr& key)
{
    return call_method(get_attr(self, names::config.get()), names::get.get(),
                       key.get());
}

/// `self.config.get("database") or self.config.get("db")`
Ref database_name(PyObject* self)
{
    return core::either(config_value(self, names::database),
                        [&] { return config_value(self, names::db); });
}

/// The ValueError of a configuration that names no database.
Ref no_database_name()
{
    return core::raise(PyExc_ValueError,
                       "Database name ('database' or 'db') must be "
                       "provided in config.");
}

/// A copy of the configuration without the database-name keys.
Ref server_config(PyObject* self)
{
    Ref copy =
        call_method(get_attr(self, names::config.get()), names::copy.get());
    if (!copy || !core::discard_item(copy.get(), names::database.get()) ||
        !core::discard_item(copy.get(), names::db.get()))
        return Ref();
    return copy;
}

/// `pymysql.connect(**keywords)`
Ref open_connection(const Arguments& args, PyObject* keywords)
{
    Ref connect = get_attr(args.global(names::pymysql), names::connect.get());
    if (!connect)
        return Ref();
    Ref unpacked = core::as_keywords(keywords);
    if (!unpacked)
        return Ref();
    return core::call_with_keywords(connect, core::tuple_of(), unpacked);
}

/// `with conn.cursor() as cursor: cursor.execute(<make_sql()>)`: the
/// statement is made inside the block, so that `__exit__` sees a failure
/// to make it.
template <class MakeSql>
[[nodiscard]] bool execute_schema_statement(PyObject* conn, MakeSql&& make_sql)
{
    Ref manager = call_method(conn, names::cursor.get());
    return core::with_block(manager, [&](PyObject* cursor) {
        return static_cast<bool>(
            call_method(cursor, names::execute.get(), make_sql()));
    });
}

/// Creates the database on a temporary connection, closed in every case.
[[nodiscard]] bool create_database(PyObject* conn, PyObject* db_name)
{
    return core::run_finally(
        [&] {
            return execute_schema_statement(
                       conn, [&] { return database_statement(db_name); }) &&
                   call_method(conn, names::commit.get());
        },
        [&] {
            return static_cast<bool>(call_method(conn, names::close.get()));
        });
}

/// `{"database": db_name, **server}`
Ref lasting_keywords(PyObject* db_name, PyObject* server)
{
    Ref keywords = core::dict_of(names::database.get(), db_name);
    if (!keywords || !core::ok(PyDict_Merge(keywords.get(), server, 1)))
        return Ref();
    return keywords;
}

/// Puts `conn`, which the store opened, in `self.connection`. A connection
/// it replaces that the store opened in the process this one was forked
/// from is kept, unclosed, so that nothing is sent on the parent's session.
[[nodiscard]] bool replace_connection(PyObject* self, PyObject* conn)
{
    if (may_hold_inherited(self)) {
        Ref old = get_attr(self, names::connection.get());
        if (!old || (inherited_connection(self, old.get()) &&
                     !keep_inherited(old.get())))
            return false;
    }
    if (!set_attr(self, names::connection, conn))
        return false;
    remember_opened(self, conn);
    return true;
}

/// Opens the lasting connection and stores it in `self.connection`.
[[nodiscard]] bool open_lasting(const Arguments& args, PyObject* db_name,
                                PyObject* server)
{
    Ref keywords = lasting_keywords(db_name, server);
    if (!keywords)
        return false;
    Ref conn = open_connection(args, keywords.get());
    return conn && replace_connection(args.self(), conn.get());
}

/// The configured database name; ValueError when there is none.
Ref configured_database_name(PyObject* self)
{
    Ref db_name = database_name(self);
    if (const core::Truth named = core::truth(db_name); !named)
        return named.failed() ? Ref() : no_database_name();
    return db_name;
}

} // namespace

bool reopen_connection(const Arguments& args)
{
    PyObject* self = args.self();
    Ref db_name = configured_database_name(self);
    if (!db_name)
        return false;
    Ref server = server_config(self);
    return server && open_lasting(args, db_name.get(), server.get());
}

Ref init(const Arguments& args)
{
    PyObject* self = args.self();
    if (!set_attr(self, names::config, args.var_keyword()) ||
        !set_attr(self, names::connection, Py_None))
        return Ref();
    return core::none();
}

Ref connect(const Arguments& args)
{
    PyObject* self = args.self();
    Ref db_name = configured_database_name(self);
    if (!db_name)
        return Ref();
    Ref server = server_config(self);
    if (!server)
        return Ref();
    Ref conn = open_connection(args, server.get());
    if (!conn || !create_database(conn.get(), db_name.get()))
        return Ref();
    conn = Ref(); // released before the lasting connection opens
    if (!open_lasting(args, db_name.get(), server.get()) ||
        !call_method(self, names::ensure_table.get()))
        return Ref();
    return core::none();
}

Ref ensure_table(const Arguments& args)
{
    PyObject* self = args.self();
    Ref conn = get_attr(self, names::connection.get());
    // A parent's connection is replaced first, as a record operation does.
    if (conn && may_hold_inherited(self) &&
        inherited_connection(self, conn.get())) {
        if (!reopen_connection(args) ||
            !store::log_event(logger, core::LogLevel::info, args, nullptr,
                              reopened_after_fork))
            return Ref();
        conn = get_attr(self, names::connection.get());
    }
    if (!conn || !execute_schema_statement(conn.get(), table_statement))
        return Ref();
    // Read again for the commit, as `self.connection.commit()` reads it.
    conn = get_attr(self, names::connection.get());
    if (!call_method(conn, names::commit.get()))
        return Ref();
    return core::none();
}

Ref close(const Arguments& args)
{
    PyObject* self = args.self();
    if (!may_hold_inherited(self))
        return store::close_and_clear(self, names::connection,
                                      names::close.get());
    Ref conn = get_attr(self, names::connection.get());
    if (!conn)
        return Ref();
    // In a forked child the parent's connection is dropped, not closed:
    // closing would end the parent's session.
    if (!inherited_connection(self, conn.get()))
        return store::close_and_clear(self, names::connection,
                                      names::close.get());
    if (!keep_inherited(conn.get()) ||
        !set_attr(self, names::connection, Py_None))
        return Ref();
    return core::none();
}

} // namespace relstore
