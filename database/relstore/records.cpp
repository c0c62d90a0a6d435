// Record operations of MySQLDatabase: the statements each sends, its
// cursor blocks and the `used_hwids` conversions. How each ends its
// transaction, heals its connection and runs again is the policy of
// transaction.hpp.
#include <Python.h>
#include <datetime.h>

#include "relstore/json_codec.hpp"
#include "relstore/store.hpp"
#include "relstore/transaction.hpp"
#include "store/activation.hpp"
#include "store/support.hpp"

namespace relstore {

namespace {

using core::call_method;
using core::failure;
using core::get_attr;
using core::Result;
using core::Truth;

/// Which rows a cursor gives: the connection's own kind, or dicts.
enum class Rows : unsigned char { plain, as_dicts };

/// Whether an insert gives a missing `used_hwids` the text of an empty
/// list, or an update leaves it out.
enum class MissingHwids : unsigned char { left_out, empty_list };

/// `pymysql.cursors.DictCursor`, each name looked up at each call, as the
/// dotted expression is, so that replacing any of the three takes effect.
Ref dict_cursor_class(const Arguments& args)
{
    Ref cursors = get_attr(args.global(names::pymysql), names::cursors.get());
    return get_attr(cursors, names::dict_cursor.get());
}

/// `self.connection.cursor()`, or with `DictCursor` for rows as dicts:
/// the context manager of a cursor block.
Ref open_cursor(const Arguments& args, Rows rows)
{
    Ref conn = connection(args.self());
    if (!conn)
        return Ref();
    if (rows == Rows::plain)
        return call_method(conn, names::cursor.get());
    return call_method(conn, names::cursor.get(), dict_cursor_class(args));
}

/// `json.<name>`: the global and its attribute are both read at each use,
/// as the dotted expression is, so that replacing either takes effect.
Ref json_function(const Arguments& args, const StaticStr& name)
{
    return get_attr(args.global(names::json), name.get());
}

/// `json.dumps(hwids)`, the JSON text of a list for a write.
Ref encode_hwids(const Arguments& args, PyObject* hwids)
{
    Ref dumps = json_function(args, names::dumps);
    return dumps ? json_dumps(dumps.get(), hwids) : Ref();
}

/// The decoded `used_hwids` of a row: `json.loads` of the stored text when
/// it is true, else a new empty list.
Ref decoded_hwids(const Arguments& args, PyObject* row)
{
    Ref stored = core::get_item(row, names::used_hwids.get());
    if (const Truth present = core::truth(stored); !present)
        return present.failed() ? Ref() : core::new_list();
    Ref loads = json_function(args, names::loads);
    return loads ? json_loads(loads.get(), stored.get()) : Ref();
}

/// Replaces the stored JSON text of `used_hwids` in `row` by its decoded
/// value; an empty or undecodable value becomes a new empty list.
[[nodiscard]] bool decode_hwids(const Arguments& args, PyObject* row)
{
    PyObject* key = names::used_hwids.get();
    if (core::set_item(row, key, decoded_hwids(args, row)))
        return true;
    return core::discard_exception() &&
           core::set_item(row, key, core::new_list());
}

/// add_hwid's decoding of `used_hwids` in `row`: as `decode_hwids`, except
/// that a value it cannot use as the list to extend (text that is not
/// valid JSON, or JSON of anything but an array) is reported, not read as
/// an empty list that the update would then write over it. True when
/// decoded, false for such a value.
Truth decode_hwids_for_update(const Arguments& args, PyObject* row)
{
    Ref decoded = decoded_hwids(args, row);
    if (decoded && PyList_Check(decoded.get()))
        return Truth(
            core::set_item(row, names::used_hwids.get(), decoded) ? 1 : -1);
    return Truth(decoded || core::discard_exception() ? 0 : -1);
}

/// In a dict cursor: the decoded row of `key` into `record`, and what was
/// found. The locking read of add_hwid reports a `used_hwids` it cannot
/// extend.
Result<Found> fetch_record(const Arguments& args, PyObject* cursor,
                           PyObject* key, Lock lock, Ref& record)
{
    if (!call_method(cursor, names::execute.get(), select_one_statement(lock),
                     core::tuple_of(key)))
        return failure;
    record = call_method(cursor, names::fetchone.get());
    if (const Truth there = core::truth(record); !there) {
        if (there.failed())
            return failure;
        return Found::none;
    }
    if (lock == Lock::for_update) {
        const Truth decoded = decode_hwids_for_update(args, record.get());
        if (!decoded) {
            if (decoded.failed())
                return failure;
            return Found::not_a_list;
        }
    }
    else if (!decode_hwids(args, record.get()))
        return failure;
    if (!store::require_exact_dict(record.get()))
        return failure;
    return Found::record;
}

/// Reads the record of `key` in a cursor block of its own: `none` too
/// when `__exit__` suppressed a failure. Inline, as the body of every read
/// on the hot path.
inline Result<Found> read_record(const Arguments& args, PyObject* key,
                                 Lock lock, Ref& record)
{
    Found found = Found::none;
    if (!core::with_block(
            open_cursor(args, Rows::as_dicts), [&](PyObject* cursor) {
                return fetch_record(args, cursor, key, lock, record)
                    .into(found);
            }))
        return failure;
    return found;
}

/// `with self.connection.cursor() as cursor: cursor.execute(sql, params)`
[[nodiscard]] bool execute_with_params(const Arguments& args, PyObject* sql,
                                       PyObject* params)
{
    return core::with_block(
        open_cursor(args, Rows::plain), [&](PyObject* cursor) {
            return static_cast<bool>(
                call_method(cursor, names::execute.get(), sql, params));
        });
}

/// Runs one write statement and commits it; the operation's result. An
/// empty statement or parameters is the failure of the step that made it.
template <class Sql, class Params>
Ref write(const Arguments& args, PyObject* key, const Sql& sql,
          const Params& params)
{
    if (core::any_failed(sql, params))
        return Ref();
    Call call(args, key);
    return run_write(call, [&] {
        return execute_with_params(args, core::raw(sql), core::raw(params));
    });
}

/// In `data`: `used_hwids` as JSON text when it is a list; what becomes of
/// any other value (or none) is `missing`'s choice.
[[nodiscard]] bool prepare_hwids(const Arguments& args, PyObject* data,
                                 MissingHwids missing)
{
    PyObject* key = names::used_hwids.get();
    Ref hwids;
    const int found = core::dict_lookup(data, key, hwids);
    if (found < 0)
        return false;
    if (!found || !PyList_Check(hwids.get())) {
        if (missing == MissingHwids::left_out)
            return true;
        hwids = core::new_list();
        if (!hwids)
            return false;
    }
    return core::set_item(data, key, encode_hwids(args, hwids.get()));
}

StaticStr utcoffset_name("utcoffset");
StaticStr astimezone_name("astimezone");
StaticStr replace_name("replace");
StaticStr tzinfo_name("tzinfo");

/// Whether `value` is a datetime that knows its offset from UTC: its
/// tzinfo is set and `utcoffset()` answers other than None.
Truth aware_datetime(PyObject* value)
{
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI)
            return Truth(-1);
    }
    if (!PyDateTime_Check(value) ||
        PyDateTime_DATE_GET_TZINFO(value) == Py_None)
        return Truth(0);
    Ref offset = call_method(Ref::borrow(value), utcoffset_name.get());
    if (!offset)
        return Truth(-1);
    return Truth(offset.get() != Py_None);
}

/// `value.astimezone(timezone.utc).replace(tzinfo=None)`: the same instant
/// as a naive datetime in UTC, which is what the client sends for it. The
/// client would drop the offset and send the wall time.
Ref naive_utc(PyObject* value)
{
    Ref utc = call_method(Ref::borrow(value), astimezone_name.get(),
                          PyDateTime_TimeZone_UTC);
    if (!utc) // an instant outside the range of datetime, say
        return Ref();
    Ref kwnames = core::tuple_of(tzinfo_name.get());
    if (!kwnames)
        return Ref();
    PyObject* stack[] = {utc.get(), Py_None};
    return Ref::steal(PyObject_VectorcallMethod(replace_name.get(), stack, 1,
                                                kwnames.get()));
}

/// In `data`, every aware datetime value replaced by `naive_utc` of it, so
/// that both stores keep the same instant.
[[nodiscard]] bool datetimes_to_utc(PyObject* data)
{
    Py_ssize_t position = 0;
    PyObject* name;
    PyObject* value;
    while (PyDict_Next(data, &position, &name, &value)) {
        const Truth aware = aware_datetime(value);
        if (aware.failed())
            return false;
        // Replacing the value of a key in place leaves the iteration valid.
        if (aware && !core::set_item(data, name, naive_utc(value)))
            return false;
    }
    return true;
}

/// A copy of the caller's `data`, with `used_hwids` prepared for a write
/// and its datetimes in UTC.
Ref prepared_copy(const Arguments& args, PyObject* data, MissingHwids missing)
{
    Ref copy = Ref::steal(PyDict_Copy(data));
    if (!copy || !prepare_hwids(args, copy.get(), missing) ||
        !datetimes_to_utc(copy.get()))
        return Ref();
    return copy;
}

/// Adds `hwid` to the identifiers of `record`, unless it is there
/// already, and writes the list through `self.update_license`.
Result<Addition> add_identifier(PyObject* self, PyObject* record,
                                PyObject* key, PyObject* hwid)
{
    Ref hwids = call_method(record, names::get.get(), names::used_hwids.get(),
                            core::new_list());
    const Truth there = core::contains(hwids, hwid);
    if (there.failed())
        return failure;
    if (there)
        return Addition{.present = true, .update_result = Ref()};
    if (!call_method(hwids, names::append.get(), hwid))
        return failure;
    Ref update_result =
        call_method(self, names::update_license.get(), key,
                    core::dict_of(names::used_hwids.get(), hwids));
    if (!update_result)
        return failure;
    return Addition{.present = false,
                    .update_result = std::move(update_result)};
}

/// Where `hwid` stands in `record`, as its locking read decoded it (its
/// `used_hwids` a list): present, or a free seat under the record's
/// `max_hwids`, or none.
Result<Seat> seat_of(PyObject* record, PyObject* hwid)
{
    Ref hwids = core::get_item(record, names::used_hwids.get());
    const Truth there = core::contains(hwids, hwid);
    if (there.failed())
        return failure;
    if (there)
        return Seat::present;
    Ref max_hwids;
    if (core::dict_lookup(record, names::max_hwids.get(), max_hwids) < 0)
        return failure;
    const bool free = store::seat_free(store::seat_limit(max_hwids.get()),
                                       PyList_GET_SIZE(hwids.get()));
    return free ? Seat::free : Seat::full;
}

/// Appends `hwid` to the decoded identifiers of `record` and writes the
/// list as JSON text by the UPDATE of `used_hwids`, in a cursor block of
/// its own. The statement is update_license's for that one field.
[[nodiscard]] bool bind_hwid(const Arguments& args, PyObject* record,
                             PyObject* key, PyObject* hwid)
{
    Ref hwids = core::get_item(record, names::used_hwids.get());
    if (!core::append(hwids, hwid))
        return false;
    Ref text = encode_hwids(args, hwids.get());
    Ref params = core::new_list();
    if (!core::append(params, text) || !core::append(params, key))
        return false;
    return execute_with_params(args, update_hwids_statement(), params.get());
}

/// Lists every row into `licenses`, each with `used_hwids` decoded.
[[nodiscard]] bool list_into(const Arguments& args, PyObject* licenses)
{
    return core::with_block(
        open_cursor(args, Rows::as_dicts), [&](PyObject* cursor) {
            if (!call_method(cursor, names::execute.get(),
                             select_all_statement()))
                return false;
            Ref rows = call_method(cursor, names::fetchall.get());
            return core::for_each(rows, [&](PyObject* row) {
                return decode_hwids(args, row) && core::append(licenses, row);
            });
        });
}

} // namespace

Ref Records::create_license(const Arguments& args)
{
    PyObject* license_data = args[1];
    if (!store::check_new_record(license_data, names::used_hwids.get()))
        return Ref();
    Ref data = prepared_copy(args, license_data, MissingHwids::empty_list);
    Ref sql = data ? insert_statement(data.get()) : Ref();
    if (!sql)
        return Ref();
    // The key only names the call in log records.
    Ref key;
    if (core::dict_lookup(data.get(), names::license_key.get(), key) < 0)
        return Ref();
    return write(args, key.get(), sql, Ref::steal(PyDict_Values(data.get())));
}

Ref Records::get_license(const Arguments& args)
{
    PyObject* license_key = args[1];
    Call call(args, license_key);
    Ref record;
    Found found = Found::none;
    const Outcome read = run_read(call, [&] {
        return read_record(args, license_key, Lock::none, record).into(found);
    });
    if (read == Outcome::propagating)
        return Ref();
    if (read != Outcome::completed || found != Found::record)
        return core::none();
    return record;
}

Ref Records::update_license(const Arguments& args)
{
    PyObject* license_key = args[1];
    PyObject* update_data = args[2];
    if (!store::require_str_license_key(update_data))
        return Ref();
    if (PyDict_GET_SIZE(update_data) == 0)
        return store::nothing_to_set(logger, args, license_key);
    Ref data = prepared_copy(args, update_data, MissingHwids::left_out);
    Ref sql = data ? update_statement(data.get()) : Ref();
    if (!sql)
        return Ref();
    Ref values = Ref::steal(PyDict_Values(data.get()));
    if (!core::append(values, license_key))
        return Ref();
    return write(args, license_key, sql, values);
}

Ref Records::delete_license(const Arguments& args)
{
    PyObject* license_key = args[1];
    return write(args, license_key, delete_statement(),
                 core::tuple_of(license_key));
}

Ref Records::add_hwid(const Arguments& args)
{
    PyObject* license_key = args[1];
    PyObject* hwid = args[2];
    Call call(args, license_key);
    Ref record;
    // The locking read holds the row until add_hwid's transaction ends, so
    // that concurrent additions to one record are serialised, not lost.
    auto locking_read = [&] {
        return read_record(args, license_key, Lock::for_update, record);
    };
    auto add = [&] {
        return add_identifier(args.self(), record.get(), license_key, hwid);
    };
    return run_add_hwid(call, {.locking_read = locking_read, .add = add});
}

Ref Records::add_hwid_within_limit(const Arguments& args)
{
    PyObject* license_key = args[1];
    PyObject* hwid = args[2];
    Ref activation = store::activation_class(args);
    if (!activation)
        return Ref();
    Call call(args, license_key);
    Ref record;
    // The locking read holds the row until the commit, so that callers on
    // every connection test the seats one after the other.
    auto locking_read = [&] {
        return read_record(args, license_key, Lock::for_update, record);
    };
    auto seat = [&] { return seat_of(record.get(), hwid); };
    auto bind = [&] {
        return bind_hwid(args, record.get(), license_key, hwid);
    };
    const Result<store::Activation> answer = run_add_hwid_within_limit(
        call, {.locking_read = locking_read, .seat = seat, .bind = bind});
    if (answer.failed())
        return Ref();
    return store::activation_member(activation.get(), *answer);
}

Ref Records::list_licenses(const Arguments& args)
{
    Call call(args, nullptr);
    Ref licenses = core::new_list();
    if (!licenses)
        return Ref();
    const Outcome read = run_read(call, [&] {
        Ref fresh = core::new_list(); // a second run lists from scratch
        if (!fresh)
            return false;
        licenses = std::move(fresh);
        return list_into(args, licenses.get());
    });
    if (read == Outcome::propagating)
        return Ref();
    return licenses;
}

} // namespace relstore
