// The SQL texts of the relational store. Column and database names are
// written into the text as quoted identifiers; values always travel as
// parameters.
#include "relstore/store.hpp"
#include "store/support.hpp"

namespace relstore {

namespace {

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

#define RECORD_COLUMNS                                                        \
    "license_key, client_name, client_email, status, max_hwids, "             \
    "used_hwids, created_at, expires_at, notes"

StaticStr table_text(table_sql);
StaticStr select_all_text("SELECT " RECORD_COLUMNS " FROM licenses");
StaticStr select_one_text("SELECT " RECORD_COLUMNS
                          " FROM licenses WHERE license_key = %s");
StaticStr select_for_update_text("SELECT " RECORD_COLUMNS
                                 " FROM licenses WHERE license_key = %s"
                                 " FOR UPDATE");
StaticStr delete_text("DELETE FROM licenses WHERE license_key = %s");
StaticStr update_hwids_text(
    "UPDATE licenses SET `used_hwids` = %s WHERE license_key = %s");

/// Pieces of a statement, joined once at the end. After a failed `add`
/// the pieces are incomplete and must be dropped.
class Pieces {
public:
    Pieces() : list_(core::new_list()) {}
    [[nodiscard]] bool add(PyObject* piece)
    {
        return list_ && core::append(list_.get(), piece);
    }
    [[nodiscard]] bool add(const StaticStr& piece) { return add(piece.get()); }
    /// Adds a piece a helper made; false when it failed to make it.
    [[nodiscard]] bool add(const Ref& piece)
    {
        return piece && add(piece.get());
    }
    Ref join() const
    {
        return Ref::steal(PyUnicode_Join(empty.get(), list_.get()));
    }

private:
    Ref list_;
};

/// `text` with every `from` replaced by `to`, skipping the copy when
/// there is nothing to replace.
Ref replace_all(Ref text, const StaticStr& from, const StaticStr& to)
{
    const Py_ssize_t found = PyUnicode_Find(
        text.get(), from.get(), 0, PyUnicode_GET_LENGTH(text.get()), 1);
    if (found == -2)
        return Ref();
    if (found == -1)
        return text;
    return Ref::steal(PyUnicode_Replace(text.get(), from.get(), to.get(), -1));
}

/// The text a column key contributes: a str, of any subclass, gives its
/// own characters (a `str`-mixin Enum member formats as its member name);
/// anything else gives `format(key, "")`.
Ref key_text(PyObject* key)
{
    if (PyUnicode_Check(key))
        return Ref::steal(PyUnicode_FromObject(key));
    return Ref::steal(PyObject_Format(key, nullptr));
}

void set_key_not_str_error(Py_ssize_t index, PyObject* key)
{
    PyErr_Format(PyExc_TypeError,
                 "sequence item %zd: expected str instance, %.80s found",
                 index, Py_TYPE(key)->tp_name);
}

/// Adds `head`, then for each key of `data`, in order, ", " from the
/// second on and what `add_key(index, key, value)` adds. The number of keys,
/// or -1 after a failure.
template <class AddKey>
Py_ssize_t add_each_key(Pieces& sql, const StaticStr& head, PyObject* data,
                        AddKey&& add_key)
{
    if (!sql.add(head))
        return -1;
    Py_ssize_t position = 0;
    Py_ssize_t index = 0;
    PyObject* key;
    PyObject* value;
    for (; PyDict_Next(data, &position, &key, &value); ++index) {
        if ((index > 0 && !sql.add(comma)) || !add_key(index, key, value))
            return -1;
    }
    return index;
}

} // namespace

Ref quote_identifier(PyObject* name, Escape escape)
{
    Ref text = replace_all(Ref::borrow(name), backtick, two_backticks);
    if (text && escape == Escape::for_format)
        text = replace_all(std::move(text), percent, two_percents);
    if (!text)
        return Ref();
    return Ref::steal(PyUnicode_FromFormat("`%U`", text.get()));
}

Ref database_statement(PyObject* db_name)
{
    Ref text = Ref::steal(PyObject_Format(db_name, nullptr));
    if (!text)
        return Ref();
    Ref quoted = quote_identifier(text.get(), Escape::backticks);
    if (!quoted)
        return Ref();
    return Ref::steal(PyUnicode_Concat(create_database.get(), quoted.get()));
}

PyObject* table_statement()
{
    return table_text.get();
}

Ref insert_statement(PyObject* data)
{
    Pieces sql;
    const Py_ssize_t columns = add_each_key(
        sql, insert_head, data,
        [&](Py_ssize_t index, PyObject* key, PyObject*) {
            if (PyUnicode_Check(key))
                return sql.add(quote_identifier(key, Escape::for_format));
            set_key_not_str_error(index, key);
            return false;
        });
    if (columns < 0 || !sql.add(insert_middle))
        return Ref();
    for (Py_ssize_t i = 0; i < columns; ++i) {
        if (!sql.add(i == 0 ? placeholder : next_placeholder))
            return Ref();
    }
    if (!sql.add(closing))
        return Ref();
    return sql.join();
}

Ref update_statement(PyObject* data)
{
    Pieces sql;
    const Py_ssize_t columns = add_each_key(
        sql, update_head, data,
        [&](Py_ssize_t, PyObject* key, PyObject* value) {
            Ref text = key_text(key);
            // Whatever key writes the column license_key sets a key.
            if (!text || (store::names_license_key(text.get()) &&
                          !store::require_str_key_value(value)))
                return false;
            return sql.add(quote_identifier(text.get(), Escape::for_format)) &&
                   sql.add(assignment);
        });
    if (columns < 0 || !sql.add(update_tail))
        return Ref();
    return sql.join();
}

PyObject* select_one_statement(Lock lock)
{
    return lock == Lock::for_update ? select_for_update_text.get()
                                    : select_one_text.get();
}

PyObject* select_all_statement()
{
    return select_all_text.get();
}

PyObject* delete_statement()
{
    return delete_text.get();
}

PyObject* update_hwids_statement()
{
    return update_hwids_text.get();
}

} // namespace relstore
