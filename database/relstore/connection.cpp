// Configuration and connection of MySQLDatabase: __init__, connect,
// _ensure_table, close (the shared one, but for a connection inherited
// across a fork) and the reopening of a lost connection.
#include <algorithm>
#include <iterator>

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

/// `pymysql.connect(**keywords)`; a plain-text session where the keywords
/// ask for the certificate to be verified is closed and refused.
Ref open_connection(const Arguments& args, PyObject* keywords)
{
    Ref connect = get_attr(args.global(names::pymysql), names::connect.get());
    if (!connect)
        return Ref();
    Ref unpacked = core::as_keywords(keywords);
    if (!unpacked)
        return Ref();
    Ref conn = core::call_with_keywords(connect, core::tuple_of(), unpacked);
    if (!conn || !refuse_plain_text(args, conn.get(), unpacked.get()))
        return Ref();
    return conn;
}

// --- Creation statements refused for lack of privilege ----------------------

/// The server's numbers for a statement refused for lack of a privilege:
/// on a database (1044, CREATE DATABASE), on a table (1142, CREATE TABLE)
/// or a global one (1227).
constexpr long privilege_refusals[] = {1044, 1142, 1227};

/// Whether `exception` is the client's error with one of those numbers.
/// Called with no error pending; an `Exception` while asking counts as no,
/// anything else fails.
core::Truth is_privilege_refusal(const Arguments& args, PyObject* exception)
{
    const std::optional<long> number = store::error_number(exception);
    if (!number ||
        std::find(std::begin(privilege_refusals), std::end(privilege_refusals),
                  *number) == std::end(privilege_refusals))
        return core::Truth(0);
    Ref client_error =
        get_attr(args.global(names::pymysql), names::mysql_error.get());
    const int is_client_error =
        client_error ? PyObject_IsInstance(exception, client_error.get()) : -1;
    if (is_client_error >= 0)
        return core::Truth(is_client_error);
    return core::Truth(core::discard_exception() ? 0 : -1);
}

/// With an error pending: when it is the client's refusal of a statement
/// for lack of privilege, takes it into `refusal` and returns true;
/// otherwise leaves it set (with what asking raised chained onto it, if
/// anything) and returns false.
[[nodiscard]] bool take_privilege_refusal(const Arguments& args, Ref& refusal)
{
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    const core::Truth refused = is_privilege_refusal(args, pending.get());
    if (refused.failed()) {
        core::chain_onto(std::move(pending));
        return false;
    }
    if (!refused) {
        PyErr_SetRaisedException(pending.release());
        return false;
    }
    refusal = std::move(pending);
    return true;
}

/// Raises `refusal` again: what connect() raised before it went on.
void raise_again(Ref refusal)
{
    PyErr_Clear();
    PyErr_SetRaisedException(refusal.release());
}

/// Whether the connection's database holds a table `licenses` that this
/// user can see (any privilege on it shows it).
core::Truth licenses_table_exists(PyObject* conn)
{
    bool exists = false;
    Ref manager = call_method(conn, names::cursor.get());
    const bool read = core::with_block(manager, [&](PyObject* cursor) {
        Ref row;
        if (!call_method(cursor, names::execute.get(),
                         names::show_licenses_table.get()) ||
            !(row = call_method(cursor, names::fetchone.get())))
            return false;
        exists = row.get() != Py_None;
        return true;
    });
    return core::Truth(read ? exists : -1);
}

/// After CREATE TABLE failed on `conn`, with its error pending: true, the
/// error cleared, when it was refused for lack of privilege and the table
/// exists; otherwise false with that error set.
[[nodiscard]] bool table_there_despite_refusal(const Arguments& args,
                                               PyObject* conn)
{
    Ref refusal;
    if (!take_privilege_refusal(args, refusal))
        return false;
    const core::Truth exists = licenses_table_exists(conn);
    if (exists)
        return true;
    if (!exists.failed() || core::discard_exception())
        raise_again(std::move(refusal));
    return false;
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
    if (!conn)
        return Ref();
    // A user without CREATE may still use a database that exists: the
    // lasting connection, which selects it, tells.
    Ref refusal;
    if (!create_database(conn.get(), db_name.get()) &&
        !take_privilege_refusal(args, refusal))
        return Ref();
    conn = Ref(); // released before the lasting connection opens
    if (!open_lasting(args, db_name.get(), server.get())) {
        if (refusal)
            raise_again(std::move(refusal));
        return Ref();
    }
    if (!call_method(self, names::ensure_table.get()))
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
    if (!conn)
        return Ref();
    if (!execute_schema_statement(conn.get(), table_statement) &&
        !table_there_despite_refusal(args, conn.get()))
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
