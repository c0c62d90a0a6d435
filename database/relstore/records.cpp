// Record operations of MySQLDatabase. Each runs its database work as a
// guarded part that always ends its transaction: an `Exception` gives the
// operation's failure value after a rollback, and any other exception
// (KeyboardInterrupt, SystemExit) propagates after one, so that no way out
// leaves locks behind. Reads commit too, so that a long-lived store sees
// other writers' later changes. A connection that reports itself closed is
// replaced through `self.connect()` before the work, and a read that failed
// on a lost connection runs once more on a new one; a write never does, as
// the server may have applied it.
#include "store.hpp"

namespace relstore {

namespace {

using core::call;
using core::call_method;
using core::get_attr;
using core::is_true;
using core::take;

Ref connection(PyObject* self)
{
    return get_attr(self, names::connection.get());
}

void commit(PyObject* self)
{
    call_method(connection(self).get(), names::commit.get());
}

/// Ends the transaction by a rollback; an `Exception` from it, or from
/// finding the connection, is ignored.
void rollback_quietly(PyObject* self)
{
    core::run_guarded(
        [&] { call_method(connection(self).get(), names::rollback.get()); });
}

/// Runs `work` as a guarded part that ends its transaction on every way
/// out: after an `Exception` it rolls back and returns false; any other
/// exception propagates unchanged after the rollback.
template <class Work>
bool run_guarded_part(PyObject* self, Work&& work)
{
    bool completed = false;
    core::run_on_error([&] { completed = core::run_guarded(work); },
                       [&] { rollback_quietly(self); });
    if (!completed)
        rollback_quietly(self);
    return completed;
}

/// Commits, as a guarded part; true when the commit succeeded.
bool commit_quietly(PyObject* self)
{
    return run_guarded_part(self, [&] { commit(self); });
}

/// True when `self.connection` reports `open` as false, as the client does
/// once its socket has failed. An object without `open` counts as open, so
/// the None of a closed store is never replaced.
bool connection_closed(PyObject* self)
{
    Ref conn = connection(self);
    PyObject* open = nullptr;
    if (core::check(PyObject_GetOptionalAttr(conn.get(), names::open.get(),
                                             &open)) == 0)
        return false;
    return !is_true(Ref::steal(open).get());
}

/// `connection_closed`, with an `Exception` from asking counting as open.
bool connection_lost(PyObject* self)
{
    bool closed = false;
    core::run_guarded([&] { closed = connection_closed(self); });
    return closed;
}

/// Opens a new connection through `self.connect()`, looked up on the
/// instance so that a subclass's own is the one used.
void reconnect(PyObject* self)
{
    call_method(self, names::connect.get());
}

/// The first step of an operation's first guarded part: a connection that
/// reports itself closed is replaced. `connect_failed` is left true when
/// that reconnection raises.
void reopen_if_closed(PyObject* self, bool& connect_failed)
{
    if (!connection_closed(self))
        return;
    connect_failed = true;
    reconnect(self);
    connect_failed = false;
}

/// The first guarded part of a write: a failure, including one of the
/// reconnection, gives false. A write never runs twice, as the server may
/// have applied it.
template <class Work>
bool run_write(PyObject* self, Work&& work)
{
    bool connect_failed = false;
    return run_guarded_part(self, [&] {
        reopen_if_closed(self, connect_failed);
        work();
    });
}

/// The guarded part of a read, as `run_write`; when the read fails and the
/// rollback finds the connection lost, it reconnects and runs the read once
/// more from its start. A failed reconnection ends the read at once.
template <class Read>
bool run_read(PyObject* self, Read&& read)
{
    bool connect_failed = false;
    auto attempt = [&] {
        reopen_if_closed(self, connect_failed);
        read();
    };
    if (run_guarded_part(self, attempt))
        return true;
    if (connect_failed || !connection_lost(self))
        return false;
    return run_guarded_part(self, [&] {
        reconnect(self);
        attempt();
    });
}

/// `pymysql.cursors.DictCursor`, looked up at each call.
Ref dict_cursor_class(const Arguments& args)
{
    Ref client = args.global(names::pymysql);
    Ref cursors = get_attr(client.get(), names::cursors.get());
    return get_attr(cursors.get(), names::dict_cursor.get());
}

/// `self.connection.cursor()`, or with `DictCursor` for rows as dicts:
/// the context manager of a cursor block.
Ref open_cursor(const Arguments& args, bool dict_rows)
{
    Ref conn = connection(args.self());
    if (!dict_rows)
        return call_method(conn.get(), names::cursor.get());
    Ref cursor_class = dict_cursor_class(args);
    return call_method(conn.get(), names::cursor.get(), cursor_class.get());
}

Ref json_function(const Arguments& args, StaticStr& name)
{
    Ref json = args.global(names::json);
    return get_attr(json.get(), name.get());
}

/// `used_hwids` as the JSON text of a list, for a write.
Ref encode_hwids(const Arguments& args, PyObject* hwids)
{
    return call(json_function(args, names::dumps).get(), hwids);
}

/// Replaces the stored JSON text of `used_hwids` in `row` by its decoded
/// value; an empty or undecodable value becomes a new empty list.
void decode_hwids(const Arguments& args, PyObject* row)
{
    PyObject* key = names::used_hwids.get();
    const bool decoded = core::run_guarded([&] {
        Ref stored = core::get_item(row, key);
        Ref value = is_true(stored.get())
                        ? call(json_function(args, names::loads).get(),
                               stored.get())
                        : core::new_list();
        core::set_item(row, key, value.get());
    });
    if (!decoded)
        core::set_item(row, key, core::new_list().get());
}

/// Reads the record of `key` through a dict cursor: the decoded row, or an
/// empty Ref when there is none.
Ref read_record(const Arguments& args, PyObject* key, bool locking)
{
    Ref manager = open_cursor(args, true);
    Ref record;
    core::with_block(manager.get(), [&](PyObject* cursor) {
        Ref params = take(PyTuple_Pack(1, key));
        call_method(cursor, names::execute.get(),
                    select_one_statement(locking), params.get());
        Ref row = call_method(cursor, names::fetchone.get());
        if (!is_true(row.get()))
            return;
        decode_hwids(args, row.get());
        core::require_exact_dict(row.get());
        record = std::move(row);
    });
    return record;
}

/// Runs one write statement and commits it; the operation's result.
Ref write(const Arguments& args, PyObject* sql, PyObject* params)
{
    PyObject* self = args.self();
    return core::boolean(run_write(self, [&] {
        Ref manager = open_cursor(args, false);
        core::with_block(manager.get(), [&](PyObject* cursor) {
            call_method(cursor, names::execute.get(), sql, params);
        });
        commit(self);
    }));
}

/// In `data`: `used_hwids` as JSON text when it is a list; for an insert,
/// anything else (or nothing) becomes the text of an empty list.
void prepare_hwids(const Arguments& args, PyObject* data, bool inserting)
{
    PyObject* key = names::used_hwids.get();
    Ref current = core::dict_get(data, key);
    if (current && PyList_Check(current.get())) {
        core::set_item(data, key, encode_hwids(args, current.get()).get());
    }
    else if (inserting) {
        Ref empty = core::new_list();
        core::set_item(data, key, encode_hwids(args, empty.get()).get());
    }
}

/// Appends `hwid` to the record's identifiers and writes the list through
/// `self.update_license`, returning its result; an empty Ref, and nothing
/// written, when the record already holds `hwid`.
Ref write_added_hwid(PyObject* self, PyObject* record, PyObject* key,
                     PyObject* hwid)
{
    Ref fallback = core::new_list();
    Ref hwids = call_method(record, names::get.get(), names::used_hwids.get(),
                            fallback.get());
    if (core::contains(hwids.get(), hwid))
        return Ref();
    call_method(hwids.get(), names::append.get(), hwid);
    Ref update = core::dict_of(names::used_hwids.get(), hwids.get());
    return call_method(self, names::update_license.get(), key, update.get());
}

} // namespace

Ref create_license(const Arguments& args)
{
    Ref data = take(PyDict_Copy(args[1]));
    prepare_hwids(args, data.get(), true);
    Ref sql = insert_statement(data.get());
    Ref values = take(PyDict_Values(data.get()));
    return write(args, sql.get(), values.get());
}

Ref get_license(const Arguments& args)
{
    PyObject* self = args.self();
    Ref record;
    const bool read = run_read(self, [&] {
        record = read_record(args, args[1], false);
        commit(self);
    });
    if (!read || !record)
        return core::none();
    return record;
}

Ref update_license(const Arguments& args)
{
    if (PyDict_GET_SIZE(args[2]) == 0)
        return core::boolean(false);
    Ref data = take(PyDict_Copy(args[2]));
    prepare_hwids(args, data.get(), false);
    Ref sql = update_statement(data.get());
    Ref values = take(PyDict_Values(data.get()));
    core::append(values.get(), args[1]);
    return write(args, sql.get(), values.get());
}

Ref delete_license(const Arguments& args)
{
    Ref params = take(PyTuple_Pack(1, args[1]));
    return write(args, delete_statement(), params.get());
}

Ref add_hwid(const Arguments& args)
{
    PyObject* self = args.self();
    PyObject* key = args[1];
    PyObject* hwid = args[2];
    Ref record;
    // The locking read holds the row until the update commits, so that
    // concurrent additions to one record are serialised, not lost. The
    // explicit begin keeps that lock past the read under autocommit too.
    if (!run_read(self, [&] {
            call_method(connection(self).get(), names::begin.get());
            record = read_record(args, key, true);
        }))
        return core::boolean(false);
    if (!record) {
        commit_quietly(self);
        return core::boolean(false);
    }
    Ref written;
    core::run_on_error(
        [&] { written = write_added_hwid(self, record.get(), key, hwid); },
        [&] { rollback_quietly(self); });
    if (written)
        return written;
    // Already there: the commit only ends the read, so the record holds the
    // identifier whether or not it succeeds.
    commit_quietly(self);
    return core::boolean(true);
}

Ref list_licenses(const Arguments& args)
{
    PyObject* self = args.self();
    Ref licenses = core::new_list();
    run_read(self, [&] {
        licenses = core::new_list(); // a second run lists from scratch
        Ref manager = open_cursor(args, true);
        core::with_block(manager.get(), [&](PyObject* cursor) {
            call_method(cursor, names::execute.get(), select_all_statement());
            Ref rows = call_method(cursor, names::fetchall.get());
            core::for_each(rows.get(), [&](PyObject* row) {
                decode_hwids(args, row);
                core::append(licenses.get(), row);
            });
        });
        commit(self);
    });
    return licenses;
}

} // namespace relstore
