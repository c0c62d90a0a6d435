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

thread_local AddHwidScope* innermost_add_hwid = nullptr;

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
/// committed itself under autocommit, unless the store began the
/// transaction (add_hwid's).
[[nodiscard]] bool commit_if_open(PyObject* self)
{
    if (!AddHwidScope::of(self)) {
        const Autocommit mode = autocommit(self);
        if (mode == Autocommit::failed)
            return false;
        if (mode == Autocommit::on)
            return true;
    }
    return commit(self);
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
/// itself closed is replaced.
[[nodiscard]] bool reopen_if_closed(Call& call)
{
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
    for (int run = 1; run < max_attempts; ++run)
        total += 1.5 * base_wait_ms(run);
    return total;
}
static_assert(longest_added_wait_ms() <= max_added_wait_ms);

/// Waits after run `run` ended by a conflict: its base wait times a random
/// factor from 0.5 to 1.5, so that writers that collided part, with the GIL
/// released. False when a signal handler raised meanwhile.
[[nodiscard]] bool back_off(int run)
{
    thread_local std::minstd_rand random(static_cast<std::uint_fast32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^
        reinterpret_cast<std::uintptr_t>(&run)));
    std::uniform_real_distribution<double> factor(0.5, 1.5);
    const std::chrono::duration<double, std::milli> wait(base_wait_ms(run) *
                                                         factor(random));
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

/// Runs `work` as a guarded part that ends its transaction on every way
/// out: after an `Exception` it rolls back and discards the error; any
/// other exception propagates after the rollback. Either way the rollback
/// runs while the error is being handled, as in an `except` block.
Outcome run_guarded_part(Call& call, Step work)
{
    if (work())
        return Outcome::completed;
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    const Outcome outcome = classify(call, exception.get());
    if (PyErr_Occurred())
        core::chain_onto(std::move(exception));
    else
        PyErr_SetRaisedException(exception.release());
    bool rolled_back = false;
    core::clean_up_after_error(
        [&] { return rolled_back = rollback_quietly(call.self()); });
    if (outcome == Outcome::propagating || !rolled_back)
        return Outcome::propagating;
    PyErr_Clear();
    return outcome;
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

/// One run of a write: a single attempt inside add_hwid's transaction,
/// where a conflict is left for add_hwid to act on.
Outcome write_once(Call& call, Step statement, AddHwidScope* add_hwid)
{
    if (add_hwid) {
        const Outcome outcome = run_guarded_part(
            call, [&] { return statement() && commit(call.self()); });
        if (outcome == Outcome::conflict)
            add_hwid->record_conflict(std::move(call.last_conflict));
        return outcome;
    }
    return run_guarded_part(call, [&] {
        return reopen_if_closed(call) && statement() &&
               commit_if_open(call.self());
    });
}

} // namespace

Ref connection(PyObject* self)
{
    return get_attr(self, names::connection.get());
}

Ref run_write(Call& call, Step statement)
{
    AddHwidScope* add_hwid = AddHwidScope::of(call.self());
    if (add_hwid)
        return result_of(write_once(call, statement, add_hwid));
    return result_of(rerun_on_conflict(
        call, [&] { return write_once(call, statement, nullptr); }));
}

Outcome run_read(Call& call, Step read)
{
    return read_with_one_retry(call, [&] {
        return reopen_if_closed(call) && read() && commit_if_open(call.self());
    });
}

Outcome run_locking_read(Call& call, Step read)
{
    return read_with_one_retry(call, [&] {
        return reopen_if_closed(call) && begin_if_autocommit(call.self()) &&
               read();
    });
}

Outcome rerun_on_conflict(Call& call, core::FunctionRef<Outcome()> attempt)
{
    for (int run = 1;; ++run) {
        const Outcome outcome = attempt();
        if (outcome != Outcome::conflict)
            return outcome;
        if (run == max_attempts)
            return Outcome::failed;
        Ref reason = std::move(call.last_conflict);
        if (!log_info(call,
                      "runs again: the server rolled it back after a "
                      "conflict with another transaction",
                      reason.get()) ||
            !back_off(run))
            return Outcome::propagating;
    }
}

bool roll_back_on_error(Call& call, Step step)
{
    return core::run_on_error(step,
                              [&] { return rollback_quietly(call.self()); });
}

Ref commit_and_return(Call& call, PyObject* value)
{
    const Outcome outcome =
        run_guarded_part(call, [&] { return commit(call.self()); });
    if (outcome == Outcome::propagating)
        return Ref();
    return Ref::borrow(value);
}

Ref roll_back_and_return(Call& call, PyObject* value)
{
    if (!rollback_quietly(call.self()))
        return Ref();
    return Ref::borrow(value);
}

Ref result_of(Outcome outcome)
{
    if (outcome == Outcome::propagating)
        return Ref();
    return core::boolean(outcome == Outcome::completed);
}

AddHwidScope::AddHwidScope(PyObject* store) noexcept
    : store_(store), outer_(std::exchange(innermost_add_hwid, this))
{
}

AddHwidScope::~AddHwidScope()
{
    innermost_add_hwid = outer_;
}

AddHwidScope* AddHwidScope::of(PyObject* store) noexcept
{
    for (AddHwidScope* scope = innermost_add_hwid; scope;
         scope = scope->outer_) {
        if (scope->store_ == store)
            return scope;
    }
    return nullptr;
}

} // namespace relstore
