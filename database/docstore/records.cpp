// Record operations of MongoDatabase: each is one call on the collection
// (add_hwid_within_limit: a read and a conditional update, repeated while
// the record changes in between), made as a guarded part that turns an
// `Exception` into the operation's failure value.
#include <chrono>
#include <optional>

#include "core/context.hpp"
#include "docstore/store.hpp"
#include "store/activation.hpp"
#include "store/failure_log.hpp"
#include "store/support.hpp"

namespace docstore {

namespace {

using core::call_method;
using core::get_attr;

/// `self.collection`, read anew by every operation: a reassigned or
/// closed collection is the one the next call uses.
Ref collection(PyObject* self)
{
    return get_attr(self, names::collection.get());
}

/// `{"license_key": key}`
Ref key_filter(PyObject* key)
{
    return core::dict_of(names::license_key.get(), key);
}

/// `self.collection.<method>({"license_key": key}, *more)`
template <class... More>
Ref call_by_key(PyObject* self, const StaticStr& method, PyObject* key,
                More... more)
{
    Ref coll = collection(self);
    if (!coll)
        return Ref();
    return call_method(coll, method.get(), key_filter(key), more...);
}

/// `result.<count> > 0`, the comparison's own result.
Ref positive(const Ref& result, const StaticStr& count_name)
{
    Ref count = get_attr(result, count_name.get());
    if (!count)
        return Ref();
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero)
        return Ref();
    return Ref::steal(PyObject_RichCompare(count.get(), zero.get(), Py_GT));
}

/// The result of an update: `modified_count > 0` when true, else
/// `matched_count > 0`. Each count is read when it is compared, as the
/// attribute reads of `result.modified_count > 0 or ...` would be.
Ref updated(const Ref& result)
{
    return core::either(positive(result, names::modified_count), [&] {
        return positive(result, names::matched_count);
    });
}

/// Removes the database's own `_id` from a returned document, in place.
[[nodiscard]] bool strip_id(PyObject* document)
{
    return core::discard_item(document, names::id.get());
}

/// Gives `data` an empty `used_hwids` list unless it holds a list there
/// (it holds a list or None, or nothing).
[[nodiscard]] bool ensure_hwid_list(PyObject* data)
{
    Ref hwids;
    const int found = core::dict_lookup(data, names::used_hwids.get(), hwids);
    if (found < 0)
        return false;
    return (found && PyList_Check(hwids.get())) ||
           core::set_item(data, names::used_hwids.get(), core::new_list());
}

/// `insert_one(data)`; True once it has returned.
Ref insert(PyObject* self, PyObject* data)
{
    if (!call_method(collection(self), names::insert_one.get(), data))
        return Ref();
    return core::boolean(true);
}

/// `find_one` by key: the document without `_id`, or None.
Ref find_record(PyObject* self, PyObject* key)
{
    Ref result = call_by_key(self, names::find_one, key);
    if (const core::Truth found = core::truth(result); !found)
        return found.failed() ? Ref() : core::none();
    if (!strip_id(result.get()) || !store::require_exact_dict(result.get()))
        return Ref();
    return result;
}

/// `delete_one` by key: whether a document was deleted.
Ref remove(PyObject* self, PyObject* key)
{
    return positive(call_by_key(self, names::delete_one, key),
                    names::deleted_count);
}

/// `update_one` by key with the update `{operation: value}`.
template <class Value>
Ref update_by_key(PyObject* self, PyObject* key, const StaticStr& operation,
                  const Value& value)
{
    Ref update = core::dict_of(operation.get(), value);
    if (!update)
        return Ref();
    return updated(call_by_key(self, names::update_one, key, update.get()));
}

/// `update_one` by key adding `hwid` to the set `used_hwids`.
Ref add_to_set(PyObject* self, PyObject* key, PyObject* hwid)
{
    return update_by_key(self, key, names::add_to_set,
                         core::dict_of(names::used_hwids.get(), hwid));
}

// --- add_hwid_within_limit --------------------------------------------------
//
// The seat test and the addition are one update_one whose filter matches
// only while the record has a free seat and the `max_hwids` read before:
// the server applies it to one document atomically, so concurrent callers,
// from any process or client, bind at most the free seats. The filter and
// the update use only what both MongoDB and the in-memory test server
// accept: `$exists` on a field and on an array position, `$addToSet`. (The
// test server refuses `$push`, and `$expr` with `$size`.)

using store::Activation;

/// The most rounds (a read, then a conditional update) one call makes. A
/// round is lost only when another writer changed the record between its
/// read and its update, and each such change fills a seat or changes the
/// limit, so the rounds run out only under a record that keeps changing.
constexpr int max_seat_rounds = 64;
/// And the most time those rounds may take.
constexpr std::chrono::seconds max_seat_time{10};

/// What a round's read found out.
struct SeatRead {
    /// An answer the read gives alone, or `added` when there is a seat to
    /// try for.
    Activation answer = Activation::failed;
    /// The record's `max_hwids` (empty when absent) and its limit.
    Ref max_hwids;
    long long limit = 0;
    /// Why a `failed` answer was given, for its INFO record.
    const char* why = nullptr;
};

/// The identifiers of `document`: `used_hwids` when it is a list, a new
/// empty list when it is absent (an update creates it); nothing when it
/// holds anything else, which an update cannot extend. An empty Ref, with
/// the error set, after a failure.
std::optional<Ref> identifiers_of(PyObject* document)
{
    Ref hwids;
    const int found =
        core::dict_lookup(document, names::used_hwids.get(), hwids);
    if (found == 0)
        return core::new_list();
    if (found > 0 && !PyList_Check(hwids.get()))
        return std::nullopt;
    return hwids;
}

/// Reads the record and tells from it where `hwid` stands. False after a
/// failure.
[[nodiscard]] bool read_seat(PyObject* self, PyObject* key, PyObject* hwid,
                             SeatRead& read)
{
    Ref document = call_by_key(self, names::find_one, key);
    if (const core::Truth found = core::truth(document); !found) {
        read.answer = Activation::not_found;
        return !found.failed();
    }
    if (!store::require_exact_dict(document.get()))
        return false;
    const std::optional<Ref> hwids = identifiers_of(document.get());
    if (!hwids) {
        read.why = "failed: the stored used_hwids is not a list";
        return true;
    }
    const core::Truth there = core::contains(*hwids, hwid);
    if (there.failed())
        return false;
    if (there) {
        read.answer = Activation::present;
        return true;
    }
    if (core::dict_lookup(document.get(), names::max_hwids.get(),
                          read.max_hwids) < 0)
        return false;
    const std::optional<long long> limit =
        store::seat_limit(read.max_hwids.get());
    if (!store::seat_free(limit, PyList_GET_SIZE(hwids->get()))) {
        read.answer = Activation::limit_reached;
        return true;
    }
    read.limit = *limit;
    read.answer = Activation::added;
    return true;
}

/// The filter of the conditional update: the key; `max_hwids` as it was
/// read (or still absent), so that a limit changed since is not used; and
/// no identifier at position limit - 1, that is fewer than `limit` of them
/// (a missing list has none).
Ref seat_filter(PyObject* key, const SeatRead& read)
{
    Ref filter = key_filter(key);
    Ref absent = core::dict_of(names::exists.get(), Py_False);
    Ref last_seat =
        Ref::steal(PyUnicode_FromFormat("used_hwids.%lld", read.limit - 1));
    if (!filter || !absent || !last_seat)
        return Ref();
    PyObject* limit = read.max_hwids ? read.max_hwids.get() : absent.get();
    if (!core::set_item(filter.get(), names::max_hwids.get(), limit) ||
        !core::set_item(filter.get(), last_seat.get(), absent))
        return Ref();
    return filter;
}

/// The conditional update of one round: `added` when it added `hwid`,
/// `present` when the filter matched a record that already held it (added
/// meanwhile by another caller), `failed` when nothing matched, as the
/// record changed since the read.
[[nodiscard]] bool try_seat(PyObject* self, PyObject* key, PyObject* hwid,
                            SeatRead& read)
{
    Ref update = core::dict_of(names::add_to_set.get(),
                               core::dict_of(names::used_hwids.get(), hwid));
    Ref result = call_method(collection(self), names::update_one.get(),
                             seat_filter(key, read), update);
    const core::Truth modified =
        core::truth(positive(result, names::modified_count));
    if (modified.failed())
        return false;
    if (modified) {
        read.answer = Activation::added;
        return true;
    }
    const core::Truth matched =
        core::truth(positive(result, names::matched_count));
    read.answer = matched ? Activation::present : Activation::failed;
    return !matched.failed();
}

/// Reads and then tries the seat, round after round while the record
/// changes in between, within `max_seat_rounds` and `max_seat_time`. The
/// answer goes to `read.answer`; a `failed` one has its reason in
/// `read.why`. False after a failure.
[[nodiscard]] bool bind_within_limit(PyObject* self, PyObject* key,
                                     PyObject* hwid, SeatRead& read)
{
    const auto deadline = std::chrono::steady_clock::now() + max_seat_time;
    for (int round = 0; round < max_seat_rounds; ++round) {
        read = SeatRead();
        if (!read_seat(self, key, hwid, read))
            return false;
        if (read.answer != Activation::added)
            return true;
        if (!try_seat(self, key, hwid, read))
            return false;
        if (read.answer != Activation::failed ||
            std::chrono::steady_clock::now() > deadline)
            break;
    }
    if (read.answer == Activation::failed)
        read.why = "failed: the record changed at every try";
    return true;
}

/// Appends every document of `find({})` to `licenses`, without `_id`.
[[nodiscard]] bool gather_all(PyObject* self, PyObject* licenses)
{
    Ref coll = collection(self);
    if (!coll)
        return false;
    Ref cursor = call_method(coll, names::find.get(), core::new_dict());
    return core::for_each(cursor, [&](PyObject* result) {
        return strip_id(result) && core::append(licenses, result);
    });
}

/// Whether `exception` is an instance of `pymongo.errors.<name>`. An
/// `Exception` while asking (the module or the class missing) counts as no,
/// and is discarded; anything else (KeyboardInterrupt) fails the test.
core::Truth is_client_error(PyObject* exception, const char* name)
{
    Ref errors = Ref::steal(PyImport_ImportModule("pymongo.errors"));
    Ref error_class =
        errors ? Ref::steal(PyObject_GetAttrString(errors.get(), name))
               : Ref();
    const core::Truth matches(
        error_class ? PyObject_IsInstance(exception, error_class.get()) : -1);
    if (matches.failed() && core::discard_exception())
        return core::Truth(0);
    return matches;
}

/// What a failure left behind, for any operation: nothing applied when no
/// server could be selected (the request was never sent).
core::Result<store::Effect> effect_of_failure(PyObject* exception)
{
    const core::Truth unselected =
        is_client_error(exception, "ServerSelectionTimeoutError");
    if (unselected.failed())
        return core::failure;
    return unselected ? store::Effect::not_applied : store::Effect::unsaid;
}

/// As `effect_of_failure`, for a write: a connection lost or timed out
/// once the request was sent leaves its outcome unknown.
core::Result<store::Effect> effect_of_write_failure(PyObject* exception)
{
    const core::Result<store::Effect> effect = effect_of_failure(exception);
    if (effect.failed() || *effect != store::Effect::unsaid)
        return effect;
    const core::Truth lost = is_client_error(exception, "AutoReconnect");
    if (lost.failed())
        return core::failure;
    if (!lost)
        return effect;
    // NotPrimaryError is a refusal, not a lost answer.
    const core::Truth refused = is_client_error(exception, "NotPrimaryError");
    if (refused.failed())
        return core::failure;
    return refused ? effect : store::Effect::unknown;
}

/// Whether an operation writes: its failure may leave an unknown outcome.
enum class Access : unsigned char { read, write };

/// The value of an operation's guarded part (see result_or_failure),
/// logged under the operation's license key.
Ref guarded_result(const Arguments& args, PyObject* key, Ref result,
                   PyObject* failure, Access access)
{
    return store::result_or_failure(
        logger, args, key, names::collection, std::move(result), failure,
        access == Access::write ? effect_of_write_failure : effect_of_failure);
}

} // namespace

Ref Records::create_license(const Arguments& args)
{
    PyObject* license_data = args[1];
    if (!store::check_new_record(license_data, names::used_hwids.get()))
        return Ref();
    Ref data = Ref::steal(PyDict_Copy(license_data));
    if (!data || !ensure_hwid_list(data.get()))
        return Ref();
    // The key only names the call in log records; held here, as the
    // insert may change `data`.
    Ref key;
    if (core::dict_lookup(data.get(), names::license_key.get(), key) < 0)
        return Ref();
    Ref inserted = insert(args.self(), data.get());
    return guarded_result(args, key.get(), std::move(inserted), Py_False,
                          Access::write);
}

Ref Records::get_license(const Arguments& args)
{
    PyObject* license_key = args[1];
    return guarded_result(args, license_key,
                          find_record(args.self(), license_key), Py_None,
                          Access::read);
}

Ref Records::update_license(const Arguments& args)
{
    PyObject* license_key = args[1];
    PyObject* update_data = args[2];
    if (!store::require_str_license_key(update_data))
        return Ref();
    if (PyDict_GET_SIZE(update_data) == 0)
        return store::nothing_to_set(logger, args, license_key);
    return guarded_result(
        args, license_key,
        update_by_key(args.self(), license_key, names::set, update_data),
        Py_False, Access::write);
}

Ref Records::delete_license(const Arguments& args)
{
    PyObject* license_key = args[1];
    return guarded_result(args, license_key, remove(args.self(), license_key),
                          Py_False, Access::write);
}

Ref Records::add_hwid(const Arguments& args)
{
    PyObject* license_key = args[1];
    PyObject* hwid = args[2];
    return guarded_result(args, license_key,
                          add_to_set(args.self(), license_key, hwid), Py_False,
                          Access::write);
}

Ref Records::add_hwid_within_limit(const Arguments& args)
{
    PyObject* license_key = args[1];
    PyObject* hwid = args[2];
    Ref activation = store::activation_class(args);
    Ref failed = activation ? store::activation_member(activation.get(),
                                                       Activation::failed)
                            : Ref();
    if (!failed)
        return Ref();
    SeatRead read;
    if (!bind_within_limit(args.self(), license_key, hwid, read))
        return guarded_result(args, license_key, Ref(), failed.get(),
                              Access::write);
    if (read.why && !store::log_event(logger, core::LogLevel::info, args,
                                      license_key, read.why))
        return Ref();
    return store::activation_member(activation.get(), read.answer);
}

Ref Records::list_licenses(const Arguments& args)
{
    Ref licenses = core::new_list();
    if (!licenses)
        return Ref();
    const bool listed = gather_all(args.self(), licenses.get());
    if (!listed &&
        !guarded_result(args, nullptr, Ref(), Py_None, Access::read))
        return Ref();
    return licenses;
}

} // namespace docstore
