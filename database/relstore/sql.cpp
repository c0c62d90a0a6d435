// The SQL texts of the relational store. Column and database names are
// written into the text as quoted identifiers; values always travel as
// parameters.
#include "store.hpp"

namespace relstore {

namespace {

using core::check;
using core::take;

StaticStr backtick("`");
StaticStr two_backticks("``");
StaticStr percent("%");
StaticStr two_percents("%%");
StaticStr comma(", ");
StaticStr empty("");
StaticStr create_database("CREATE DATABASE IF NOT EXISTS ");
StaticStr insert_head("INSERT INTO licenses (");
StaticStr insert_middle(") VALUES (");
StaticStr placeholder("%s");
StaticStr next_placeholder(", %s");
StaticStr closing(")");
StaticStr update_head("UPDATE licenses SET ");
StaticStr assignment(" = %s");
StaticStr update_tail(" WHERE license_key = %s");

constexpr const char* table_sql =
    "\n"
    "                CREATE TABLE IF NOT EXISTS licenses (\n"
    "                    license_key VARCHAR(255) PRIMARY KEY,\n"
    "                    client_name VARCHAR(255),\n"
    "                    client_email VARCHAR(255),\n"
    "                    status VARCHAR(50) DEFAULT 'active',\n"
    "                    max_hwids INT DEFAULT 1,\n"
    "                    used_hwids TEXT,\n"
    "                    created_at DATETIME,\n"
    "                    expires_at DATETIME NULL,\n"
    "                    notes TEXT\n"
    "                )\n"
    "            ";

#define RECORD_COLUMNS                                                       \
    "license_key, client_name, client_email, status, max_hwids, "           \
    "used_hwids, created_at, expires_at, notes"

StaticStr table_text(table_sql);
StaticStr select_all_text("SELECT " RECORD_COLUMNS " FROM licenses");
StaticStr select_one_text("SELECT " RECORD_COLUMNS
                          " FROM licenses WHERE license_key = %s");
StaticStr select_for_update_text("SELECT " RECORD_COLUMNS
                                 " FROM licenses WHERE license_key = %s"
                                 " FOR UPDATE");
StaticStr delete_text("DELETE FROM licenses WHERE license_key = %s");

/// Pieces of a statement, joined once at the end.
class Pieces {
public:
    Pieces() : list_(core::new_list()) {}
    void add(PyObject* piece) { core::append(list_.get(), piece); }
    void add(StaticStr& piece) { add(piece.get()); }
    Ref join() const
    {
        return take(PyUnicode_Join(empty.get(), list_.get()));
    }

private:
    Ref list_;
};

/// `text` with every `from` replaced by `to`, skipping the copy when
/// there is nothing to replace.
Ref replace_all(Ref text, StaticStr& from, StaticStr& to)
{
    const Py_ssize_t found = PyUnicode_Find(
        text.get(), from.get(), 0, PyUnicode_GET_LENGTH(text.get()), 1);
    if (found == -2)
        core::throw_error_set();
    if (found == -1)
        return text;
    return take(PyUnicode_Replace(text.get(), from.get(), to.get(), -1));
}

/// The text a column key contributes: a str, of any subclass, gives its
/// own characters (a `str`-mixin Enum member formats as its member name);
/// anything else gives `format(key, "")`.
Ref key_text(PyObject* key)
{
    if (PyUnicode_Check(key))
        return take(PyUnicode_FromObject(key));
    return take(PyObject_Format(key, nullptr));
}

[[noreturn]] void raise_key_not_str(Py_ssize_t index, PyObject* key)
{
    PyErr_Format(PyExc_TypeError,
                 "sequence item %zd: expected str instance, %.80s found",
                 index, Py_TYPE(key)->tp_name);
    core::throw_error_set();
}

} // namespace

Ref quote_identifier(PyObject* name, bool for_format)
{
    Ref text = replace_all(Ref::borrow(name), backtick, two_backticks);
    if (for_format)
        text = replace_all(std::move(text), percent, two_percents);
    return take(PyUnicode_FromFormat("`%U`", text.get()));
}

Ref database_statement(PyObject* db_name)
{
    Ref text = take(PyObject_Format(db_name, nullptr));
    Ref quoted = quote_identifier(text.get(), false);
    return take(PyUnicode_Concat(create_database.get(), quoted.get()));
}

PyObject* table_statement()
{
    return table_text.get();
}

Ref insert_statement(PyObject* data)
{
    Pieces sql;
    sql.add(insert_head);
    Py_ssize_t position = 0;
    Py_ssize_t index = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(data, &position, &key, &value)) {
        if (!PyUnicode_Check(key))
            raise_key_not_str(index, key);
        if (index++ > 0)
            sql.add(comma);
        sql.add(quote_identifier(key, true).get());
    }
    sql.add(insert_middle);
    for (Py_ssize_t i = 0; i < index; ++i)
        sql.add(i == 0 ? placeholder : next_placeholder);
    sql.add(closing);
    return sql.join();
}

Ref update_statement(PyObject* data)
{
    Pieces sql;
    sql.add(update_head);
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    bool first = true;
    while (PyDict_Next(data, &position, &key, &value)) {
        if (!first)
            sql.add(comma);
        first = false;
        Ref text = key_text(key);
        sql.add(quote_identifier(text.get(), true).get());
        sql.add(assignment);
    }
    sql.add(update_tail);
    return sql.join();
}

PyObject* select_one_statement(bool locking)
{
    return locking ? select_for_update_text.get() : select_one_text.get();
}

PyObject* select_all_statement()
{
    return select_all_text.get();
}

PyObject* delete_statement()
{
    return delete_text.get();
}

} // namespace relstore
