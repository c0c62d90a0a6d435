// Declarations shared by the sources of the relational store module.
#pragma once

#include "core/calls.hpp"
#include "core/context.hpp"
#include "core/function.hpp"
#include "core/logging.hpp"

namespace relstore {

using core::Arguments;
using core::Ref;
using core::StaticStr;

/// Names and texts made once per process.
namespace names {
inline StaticStr config("config");
inline StaticStr connection("connection");
inline StaticStr database("database");
inline StaticStr db("db");
inline StaticStr get("get");
inline StaticStr copy("copy");
inline StaticStr pymysql("pymysql");
inline StaticStr json("json");
inline StaticStr connect("connect");
inline StaticStr cursor("cursor");
inline StaticStr cursors("cursors");
inline StaticStr dict_cursor("DictCursor");
inline StaticStr execute("execute");
inline StaticStr fetchone("fetchone");
inline StaticStr fetchall("fetchall");
inline StaticStr commit("commit");
inline StaticStr rollback("rollback");
inline StaticStr begin("begin");
inline StaticStr get_autocommit("get_autocommit");
inline StaticStr operational_error("OperationalError");
inline StaticStr mysql_error("MySQLError");
inline StaticStr show_licenses_table("SHOW TABLES LIKE 'licenses'");
inline StaticStr license_key("license_key");
inline StaticStr open("open");
inline StaticStr close("close");
inline StaticStr ensure_table("_ensure_table");
inline StaticStr update_license("update_license");
inline StaticStr used_hwids("used_hwids");
inline StaticStr max_hwids("max_hwids");
inline StaticStr dumps("dumps");
inline StaticStr loads("loads");
inline StaticStr append("append");
inline StaticStr sleep("sleep");
} // namespace names

/// The module's logger, "ridadov.database.relstore", made by module
/// execution (module.cpp).
inline core::ModuleLogger logger;

/// Bodies of the class's own functions and of `close` (connection.cpp).
core::BodyFunction init, connect, ensure_table, close;

/// Opens a new lasting connection as `connect` does, into
/// `self.connection`, without its temporary connection and schema
/// statements: what healing a lost connection needs. A configuration
/// without a database name fails with connect's ValueError before any
/// client call. False after a failure.
[[nodiscard]] bool reopen_connection(const Arguments& args);

// TLS (tls.cpp).

/// Whether the keywords given to `pymysql.connect` ask for the server's
/// certificate to be verified, as pymysql reads them: a true
/// `ssl_verify_cert` or `ssl_verify_identity`; else, unless `ssl_ca`,
/// `ssl_cert` or `ssl_key` is given (pymysql then ignores `ssl`), an `ssl`
/// that is an `ssl.SSLContext` with a `verify_mode` other than CERT_NONE,
/// or a mapping whose `verify_mode` (or, absent, a named CA) asks for it.
core::Truth asks_verification(PyObject* keywords);

/// After `conn` was opened with `keywords`: true when the keywords do not
/// ask for verification or the session is encrypted. Otherwise closes
/// `conn` and raises the client's OperationalError (2026), and a store
/// never uses the session.
[[nodiscard]] bool refuse_plain_text(const Arguments& args, PyObject* conn,
                                     PyObject* keywords);

/// Bodies of the shared record operations (records.cpp), under the names
/// `store::record_operations` expects.
struct Records {
    static core::BodyFunction create_license, get_license, update_license,
        delete_license, add_hwid, add_hwid_within_limit, list_licenses;
};

// SQL texts (sql.cpp). Each `Ref` result is empty after a failure, with
// the Python error set.

/// What a quoted identifier escapes besides its backticks: nothing, or
/// every "%" doubled as well, for a statement that goes through the
/// client's %-formatting with parameters.
enum class Escape : unsigned char { backticks, for_format };
/// Whether a read of one record locks its row until the transaction ends.
enum class Lock : unsigned char { none, for_update };

/// `name` quoted as a MySQL identifier: in backticks, inner ones doubled.
Ref quote_identifier(PyObject* name, Escape escape);
/// "CREATE DATABASE IF NOT EXISTS `name`" for the formatted `db_name`.
Ref database_statement(PyObject* db_name);
/// The statement that creates the `licenses` table when it is missing.
PyObject* table_statement();
/// The INSERT for the keys of `data`; TypeError for a key that is no str.
Ref insert_statement(PyObject* data);
/// The UPDATE by license key, setting the keys of `data`.
Ref update_statement(PyObject* data);
/// The SELECT of one record by key, locking its row or not.
PyObject* select_one_statement(Lock lock);
PyObject* select_all_statement();
PyObject* delete_statement();
/// The UPDATE of `used_hwids` alone by license key, as update_license
/// writes it: the new JSON text, then the key.
PyObject* update_hwids_statement();

} // namespace relstore
