// The transaction and retry policy of the record operations: see
// transaction.hpp.
#include "relstore/transaction.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

#include "core/context.hpp"
#include "store/failure_log.hpp"

namespace relstore {

using core::call_method;
using core::get_attr;
using core::LogLevel;
using core::Truth;

namespace {

/// The error number of a conflict the server rolled back: a deadlock, and
/// what a Galera cluster reports for a certification conflict.
constexpr long conflict_error_number = 1213;

// --- The connection ---------------------------------------------------------

/// `self.connection.<method>()`
[[nodiscard]] bool call_on_connection(PyObject* self, const StaticStr& method)
{
    return static_cast<bool>(call_method(connection(self), method.get()));
}

[[nodiscard]] bool commit(PyObject* self)
{
    return call_on_connection(self, names::commit);
}

/// Ends the transaction by a rollback; an `Exception` from it, or from
/// finding the connection, is ignored. False when anything else is raised.
[[nodiscard]] bool rollback_quietly(PyObject* self)
{
    return call_on_connection(self, names::rollback) ||
           core::discard_exception();
}

/// What the connection says of its autocommit mode.
enum class Autocommit : unsigned char { off, on, unknown, failed };

/// `self.connection.get_autocommit()`, which pymysql answers from the
/// state the server last reported, without a round trip. `unknown` when the
/// connection has no such method or asking raises an `Exception`; `failed`
/// when anything else is raised.
Autocommit autocommit(PyObject* self)
{
    Ref answer = call_method(connection(self), names::get_autocommit.get());
    const Truth on = core::truth(answer);
    if (!on.failed())
        return on ? Autocommit::on : Autocommit::off;
    return core::discard_exception() ? Autocommit::unknown
                                     : Autocommit::failed;
}

/// Commits where a transaction is open: not after a statement that
/// committed itself under autocommit.
[[nodiscard]] bool commit_if_open(PyObject* self)
{
    const Autocommit mode = autocommit(self);
    if (mode == Autocommit::failed)
        return false;
    return mode == Autocommit::on || commit(self);
}

/// Begins a transaction where autocommit would otherwise end it with the
/// next statement; with autocommit off that statement opens one itself.
[[nodiscard]] bool begin_if_autocommit(PyObject* self)
{
    const Autocommit mode = autocommit(self);
    if (mode == Autocommit::failed)
        return false;
    return mode == Autocommit::off || call_on_connection(self, names::begin);
}

/// 1 when `self.connection` reports `open` as false, as the client does
/// once its socket has failed; 0 otherwise (an object without `open` counts
/// as open, so the None of a closed store is never replaced); -1 after a
/// failure.
int connection_closed(PyObject* self)
{
    Ref conn = connection(self);
    if (!conn)
        return -1;
    PyObject* found = nullptr;
    const int has_open =
        PyObject_GetOptionalAttr(conn.get(), names::open.get(), &found);
    if (has_open <= 0)
        return has_open;
    const Truth open = core::truth(Ref::steal(found));
    return open.failed() ? -1 : !open;
}

/// `connection_closed`, with an `Exception` from asking counting as open.
int connection_lost(PyObject* self)
{
    const int closed = connection_closed(self);
    if (closed >= 0 || !core::discard_exception())
        return closed;
    return 0;
}

// --- Log records ------------------------------------------------------------

[[nodiscard]] bool log_info(const Call& call, const char* what,
                            PyObject* reason = nullptr)
{
    return store::log_event(logger, LogLevel::info, call.args(), call.key(),
                            what, reason);
}

// --- Healing ----------------------------------------------------------------

/// Opens a new connection in place of a lost one, once per call, and says
/// so at INFO.
[[nodiscard]] bool reconnect(Call& call, const char* reason)
{
    if (call.reconnect_tried) {
        PyErr_SetString(PyExc_ConnectionError,
                        "the connection was lost again after a reconnect");
        return false;
    }
    call.reconnect_tried = true;
    return reopen_connection(call.args()) && log_info(call, reason);
}

/// The first step of each run of a guarded part: a connection that reports
/// itself closed, or that belongs to the process this one was forked from,
/// is replaced.
[[nodiscard]] bool heal(Call& call)
{
    if (may_hold_inherited(call.self())) {
        Ref conn = connection(call.self());
        if (!conn)
            return false;
        if (inherited_connection(call.self(), conn.get()))
            return reconnect(call, "reconnected: the connection was opened "
                                   "by the process this one was forked from");
    }
    const int closed = connection_closed(call.self());
    if (closed <= 0)
        return closed == 0;
    return reconnect(call, "reconnected: the connection had closed");
}

// --- Conflicts --------------------------------------------------------------

/// Whether the first argument of `exception` is the error number of a
/// conflict.
bool has_conflict_number(PyObject* exception)
{
    Ref args = Ref::steal(PyException_GetArgs(exception));
    if (!args || !PyTuple_Check(args.get()) ||
        PyTuple_GET_SIZE(args.get()) < 1)
        return false;
    PyObject* number = PyTuple_GET_ITEM(args.get(), 0);
    if (!PyLong_Check(number))
        return false;
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(number, &overflow);
    PyErr_Clear();
    return value == conflict_error_number;
}

/// Whether `exception` is a conflict the server rolled back: an instance of
/// the `OperationalError` of the module global `pymysql` as it is now,
/// whose first argument is 1213. The number is tested first, as it is the
/// cheaper test and most failures are no conflict. Called with no error
/// pending; any error while asking counts as no.
bool is_conflict(const Call& call, PyObject* exception)
{
    if (!has_conflict_number(exception))
        return false;
    Ref client = call.args().global(names::pymysql);
    Ref error_class = get_attr(client, names::operational_error.get());
    const int matches =
        error_class ? PyObject_IsInstance(exception, error_class.get()) : -1;
    if (matches < 0)
        PyErr_Clear();
    return matches > 0;
}

/// The base wait after run `run` (from 1) ended by a conflict: 2, 4, 8,
/// 16, 32 and 64 ms, then 100 ms.
constexpr double base_wait_ms(int run)
{
    return std::min(2.0 * (1 << std::min(run - 1, 6)), 100.0);
}

/// The longest that the waits of one call can add up to.
constexpr double longest_added_wait_ms()
{
    double total = 0;
    for (int run = 1; run < max_runs; ++run)
        total += 1.5 * base_wait_ms(run);
    return total;
}
static_assert(longest_added_wait_ms() <= max_added_wait_ms);

/// `time.sleep(seconds)`, as the time module is now: under gevent's
/// monkeypatching it yields to the other greenlets.
[[nodiscard]] bool sleep_cooperatively(double seconds)
{
    Ref time = Ref::steal(PyImport_ImportModule("time"));
    Ref duration = Ref::steal(PyFloat_FromDouble(seconds));
    if (!duration)
        return false;
    return static_cast<bool>(
        call_method(time, names::sleep.get(), duration.get()));
}

/// Waits after run `run` ended by a conflict: its base wait times a random
/// factor from 0.5 to 1.5, so that writers that collided part. A native
/// thread waits with the GIL released; a greenlet yields. False when a
/// signal handler raised meanwhile.
[[nodiscard]] bool back_off(const Call& call, int run)
{
    thread_local std::minstd_rand random(static_cast<std::uint_fast32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^
        reinterpret_cast<std::uintptr_t>(&run)));
    std::uniform_real_distribution<double> factor(0.5, 1.5);
    const std::chrono::duration<double, std::milli> wait(base_wait_ms(run) *
                                                         factor(random));
    if (call.state().cooperative)
        return sleep_cooperatively(
            std::chrono::duration<double>(wait).count());
    PyThreadState* thread = PyEval_SaveThread();
    std::this_thread::sleep_for(wait);
    PyEval_RestoreThread(thread);
    return PyErr_CheckSignals() == 0;
}

// --- The guarded part -------------------------------------------------------

/// How a failed guarded part classifies and reports its exception, which
/// it has taken out of the error indicator: `failed` or `conflict` for an
/// `Exception` (logged at DEBUG), `propagating` for anything else.
Outcome classify(Call& call, PyObject* exception)
{
    if (!PyErr_GivenExceptionMatches(exception, PyExc_Exception))
        return Outcome::propagating;
    const bool conflict = is_conflict(call, exception);
    if (!store::log_swallowed(logger, call.args(), call.key(), exception,
                              names::connection))
        return Outcome::propagating;
    if (conflict)
        call.last_conflict = Ref::borrow(exception);
    return conflict ? Outcome::conflict : Outcome::failed;
}

/// After a failed step, with its error set: classifies it; an error that
/// propagates stays set (a newer one chained onto it), any other is
/// cleared. The exception goes to `exception`.
Outcome take_failure(Call& call, Ref& exception)
{
    exception = Ref::steal(PyErr_GetRaisedException());
    const Outcome outcome = classify(call, exception.get());
    if (PyErr_Occurred())
        core::chain_onto(Ref::borrow(exception.get()));
    else if (outcome == Outcome::propagating)
        PyErr_SetRaisedException(Ref::borrow(exception.get()).release());
    return outcome;
}

/// Ends the open transaction by a rollback while the failure `outcome` is
/// being handled, as in an `except` block; `propagating` when the rollback
/// raised something that is not an `Exception`, or the failure was such.
Outcome roll_back_after(Call& call, Outcome outcome, Ref exception)
{
    if (outcome != Outcome::propagating)
        PyErr_SetRaisedException(exception.release());
    bool rolled_back = false;
    core::clean_up_after_error(
        [&] { return rolled_back = rollback_quietly(call.self()); });
    if (outcome == Outcome::propagating || !rolled_back)
        return Outcome::propagating;
    PyErr_Clear();
    return outcome;
}

/// Runs `work` as a guarded part that ends its transaction on every way
/// out: after an `Exception` it rolls back and discards the error; any
/// other exception propagates after the rollback.
Outcome run_guarded_part(Call& call, Step work)
{
    if (work())
        return Outcome::completed;
    Ref exception;
    const Outcome outcome = take_failure(call, exception);
    return roll_back_after(call, outcome, std::move(exception));
}

/// The guarded part of a read, run once more from its start on a new
/// connection when it failed and the rollback finds the connection lost.
/// `read` includes the healing before the work.
Outcome read_with_one_retry(Call& call, Step read)
{
    const Outcome first = run_guarded_part(call, read);
    if (first != Outcome::failed || call.reconnect_tried)
        return first;
    const int lost = connection_lost(call.self());
    if (lost <= 0)
        return lost < 0 ? Outcome::propagating : first;
    return run_guarded_part(call, [&] {
        return reconnect(call, "reconnected: a read failed on a lost "
                               "connection and runs again") &&
               read();
    });
}

/// Runs `attempt` (one whole run of an operation) again while it ends by a
/// conflict, up to `max_runs` runs, backing off in between. After the last
/// run a conflict counts as `failed`.
Outcome rerun_on_conflict(Call& call, core::FunctionRef<Outcome()> attempt)
{
    for (int run = 1;; ++run) {
        const Outcome outcome = attempt();
        if (outcome != Outcome::conflict)
            return outcome;
        if (run == max_runs)
            return Outcome::failed;
        Ref reason = std::move(call.last_conflict);
        if (!log_info(call,
                      "runs again: the server rolled it back after a "
                      "conflict with another transaction",
                      reason.get()) ||
            !back_off(call, run))
            return Outcome::propagating;
    }
}

/// True for `completed`, False for `failed` and `conflict`; an empty Ref,
/// with the error set, for `propagating`.
Ref result_of(Outcome outcome)
{
    if (outcome == Outcome::propagating)
        return Ref();
    return core::boolean(outcome == Outcome::completed);
}

// --- Inside add_hwid's transaction ------------------------------------------

/// A call's work inside add_hwid's open transaction: sent only while no
/// call in it has met a conflict; no healing, no commit, no rollback, no
/// second run. A conflict it meets ends the window's work. `completed`,
/// `failed` or `propagating`.
Outcome run_in_window(Call& call, Step work)
{
    AddHwidWindow& window = call.state().add_hwid;
    if (window.ended_by)
        return Outcome::failed;
    if (work())
        return Outcome::completed;
    Ref exception;
    const Outcome outcome = take_failure(call, exception);
    if (outcome == Outcome::conflict)
        window.ended_by = std::move(call.last_conflict);
    return outcome == Outcome::propagating ? outcome : Outcome::failed;
}

bool in_window(const Call& call)
{
    return call.state().add_hwid.open;
}

/// While alive, add_hwid's transaction is open to the calls its caller
/// makes on the store.
class OpenWindow {
public:
    explicit OpenWindow(AddHwidWindow& window) noexcept : window_(window)
    {
        window_.open = true;
        window_.ended_by = Ref();
    }
    OpenWindow(const OpenWindow&) = delete;
    OpenWindow& operator=(const OpenWindow&) = delete;
    ~OpenWindow() { window_.open = false; }

    /// Closes the window; the conflict that ended its work, or empty.
    Ref close() noexcept
    {
        window_.open = false;
        return std::move(window_.ended_by);
    }

private:
    AddHwidWindow& window_;
};

// --- add_hwid
// ----------------------------------------------------------------

/// Ends add_hwid's transaction by a commit as a guarded part; then
/// `value`, or False when the commit failed (`commit_failed`'s choice: the
/// commit after a read that found the identifier only ends the read).
Outcome commit_then(Call& call, PyObject* value, Ref& result,
                    PyObject* commit_failed)
{
    const Outcome outcome =
        run_guarded_part(call, [&] { return commit(call.self()); });
    if (outcome == Outcome::propagating || outcome == Outcome::conflict)
        return outcome;
    result =
        Ref::borrow(outcome == Outcome::completed ? value : commit_failed);
    return Outcome::completed;
}

/// Ends add_hwid's transaction by a rollback; then `value`.
Outcome roll_back_then(Call& call, PyObject* value, Ref& result)
{
    if (!rollback_quietly(call.self()))
        return Outcome::propagating;
    result = Ref::borrow(value);
    return Outcome::completed;
}

/// The locking read that opens add_hwid's transaction, as a read.
Outcome open_with_locking_read(Call& call, const AddHwidSteps& steps,
                               Found& found)
{
    return read_with_one_retry(call, [&] {
        return heal(call) && begin_if_autocommit(call.self()) &&
               steps.locking_read(found);
    });
}

/// How add_hwid ends its transaction once `self.update_license` returned
/// `update_result` and its window closed on `ended_by` (or no conflict).
Outcome end_after_update(Call& call, PyObject* update_result, Ref ended_by,
                         Ref& result)
{
    if (ended_by) {
        call.last_conflict = std::move(ended_by);
        return rollback_quietly(call.self()) ? Outcome::conflict
                                             : Outcome::propagating;
    }
    const Truth written = core::truth(update_result);
    if (written.failed()) {
        core::clean_up_after_error(
            [&] { return rollback_quietly(call.self()); });
        return Outcome::propagating;
    }
    if (!written)
        return roll_back_then(call, update_result, result);
    return commit_then(call, update_result, result, Py_False);
}

/// One run of add_hwid: the locking read, then the addition inside the
/// window, then the end of the transaction. The result goes to `result`.
Outcome add_hwid_once(Call& call, const AddHwidSteps& steps, Ref& result)
{
    Found found = Found::none;
    const Outcome read = open_with_locking_read(call, steps, found);
    if (read != Outcome::completed)
        return read;
    if (found == Found::none)
        return commit_then(call, Py_False, result, Py_False);
    if (found == Found::not_a_list) {
        if (!store::log_event(logger, LogLevel::debug, call.args(), call.key(),
                              "failed: the stored used_hwids is not a list"))
            return Outcome::propagating;
        return roll_back_then(call, Py_False, result);
    }
    OpenWindow window(call.state().add_hwid);
    bool present = false;
    Ref update_result;
    const bool added = steps.add(present, update_result);
    Ref ended_by = window.close();
    if (!added) {
        core::clean_up_after_error(
            [&] { return rollback_quietly(call.self()); });
        return Outcome::propagating;
    }
    // Already there: the commit only ends the read, so the record holds
    // the identifier whether or not it succeeds.
    if (present)
        return commit_then(call, Py_True, result, Py_True);
    return end_after_update(call, update_result.get(), std::move(ended_by),
                            result);
}

/// add_hwid called inside another add_hwid's window on the same store: its
/// read and update join that transaction, which it neither begins nor
/// ends.
Ref add_hwid_in_window(Call& call, const AddHwidSteps& steps)
{
    Found found = Found::none;
    const Outcome read =
        run_in_window(call, [&] { return steps.locking_read(found); });
    if (read != Outcome::completed || found != Found::record)
        return result_of(read == Outcome::completed ? Outcome::failed : read);
    bool present = false;
    Ref update_result;
    if (!steps.add(present, update_result))
        return Ref();
    return present ? core::boolean(true) : std::move(update_result);
}

} // namespace

Ref connection(PyObject* self)
{
    return get_attr(self, names::connection.get());
}

Ref run_write(Call& call, Step statement)
{
    if (in_window(call))
        return result_of(run_in_window(call, statement));
    return result_of(rerun_on_conflict(call, [&] {
        return run_guarded_part(call, [&] {
            return heal(call) && statement() && commit_if_open(call.self());
        });
    }));
}

Outcome run_read(Call& call, Step read)
{
    if (in_window(call))
        return run_in_window(call, read);
    const Outcome outcome = read_with_one_retry(call, [&] {
        return heal(call) && read() && commit_if_open(call.self());
    });
    return outcome == Outcome::conflict ? Outcome::failed : outcome;
}

Ref run_add_hwid(Call& call, const AddHwidSteps& steps)
{
    if (in_window(call))
        return add_hwid_in_window(call, steps);
    Ref result;
    const Outcome outcome = rerun_on_conflict(
        call, [&] { return add_hwid_once(call, steps, result); });
    if (outcome == Outcome::completed)
        return result;
    return result_of(outcome);
}

} // namespace relstore
