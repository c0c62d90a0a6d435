// The transaction and retry policy of the record operations: see
// transaction.hpp.
#include "relstore/transaction.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <thread>

#include "core/context.hpp"
#include "store/failure_log.hpp"

namespace relstore {

using core::call_method;
using core::failure;
using core::get_attr;
using core::LogLevel;
using core::Result;
using core::Truth;

namespace {

// --- The connection ---------------------------------------------------------

/// `self.connection.<method>()`; inline, as each read and write ends by it.
[[nodiscard]] inline bool call_on_connection(PyObject* self,
                                             const StaticStr& method)
{
    return static_cast<bool>(call_method(connection(self), method.get()));
}

[[nodiscard]] bool commit(PyObject* self)
{
    return call_on_connection(self, names::commit);
}

/// Closes the connection after a refusal, so that the node's session, and
/// the transaction it may keep open, ends; an `Exception` from closing is
/// ignored. The closed connection stays in place for the next run's heal.
[[nodiscard]] bool close_quietly(PyObject* self)
{
    return call_on_connection(self, names::close) || core::discard_exception();
}

/// Ends the transaction by a rollback; an `Exception` from it, or from
/// finding the connection, is ignored. False when anything else is raised.
[[nodiscard]] bool rollback_quietly(PyObject* self)
{
    return call_on_connection(self, names::rollback) ||
           core::discard_exception();
}

/// What the connection says of its autocommit mode.
enum class Autocommit : unsigned char { off, on, unknown };

/// `self.connection.get_autocommit()`, which pymysql answers from the
/// state the server last reported, without a round trip. `unknown` when the
/// connection has no such method or asking raises an `Exception`; failed
/// when anything else is raised.
Result<Autocommit> autocommit(PyObject* self)
{
    Ref answer = call_method(connection(self), names::get_autocommit.get());
    const Truth on = core::truth(answer);
    if (!on.failed())
        return on ? Autocommit::on : Autocommit::off;
    if (!core::discard_exception())
        return failure;
    return Autocommit::unknown;
}

/// What a commit ends: a write, or only a read.
enum class Ending : unsigned char { write, read };

/// Sends the call's COMMIT; the run is then committing when it ends a
/// write.
[[nodiscard]] bool commit(Call& call, Ending ending)
{
    if (ending == Ending::write)
        call.phase = Phase::committing;
    return commit(call.self());
}

/// Commits where a transaction is open: not after a statement that
/// committed itself under autocommit.
[[nodiscard]] bool commit_if_open(Call& call, Ending ending)
{
    const Result<Autocommit> mode = autocommit(call.self());
    if (mode.failed())
        return false;
    return *mode == Autocommit::on || commit(call, ending);
}

/// Begins a transaction where autocommit would otherwise end it with the
/// next statement; with autocommit off that statement opens one itself.
[[nodiscard]] bool begin_if_autocommit(PyObject* self)
{
    const Result<Autocommit> mode = autocommit(self);
    if (mode.failed())
        return false;
    return *mode == Autocommit::off || call_on_connection(self, names::begin);
}

/// Whether `self.connection` reports `open` as false, as the client does
/// once its socket has failed. An object without `open` counts as open, so
/// the None of a closed store is never replaced.
Truth connection_closed(PyObject* self)
{
    Ref conn = connection(self);
    if (!conn)
        return Truth(-1);
    PyObject* found = nullptr;
    const int has_open =
        PyObject_GetOptionalAttr(conn.get(), names::open.get(), &found);
    if (has_open <= 0)
        return Truth(has_open);
    const Truth open = core::truth(Ref::steal(found));
    return Truth(open.failed() ? -1 : !open);
}

/// `connection_closed`, with an `Exception` from asking counting as open.
Truth connection_lost(PyObject* self)
{
    const Truth closed = connection_closed(self);
    if (!closed.failed() || !core::discard_exception())
        return closed;
    return Truth(0);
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
    // Until a connection is open, no statement of this run has been sent.
    call.phase = Phase::opening;
    if (call.reconnect_tried) {
        PyErr_SetString(PyExc_ConnectionError,
                        "the connection was lost again after a reconnect");
        return false;
    }
    call.reconnect_tried = true;
    if (!reopen_connection(call.args()))
        return false;
    call.phase = Phase::other;
    return log_info(call, reason);
}

[[nodiscard]] bool reconnect_after_refusal(Call& call);

/// The first step of each run of a guarded part: a connection that reports
/// itself closed, or that belongs to the process this one was forked from,
/// is replaced; after a refusal, the run begins on a new connection.
[[nodiscard]] bool heal(Call& call)
{
    if (call.reconnect_next_run) {
        call.reconnect_next_run = false;
        return reconnect_after_refusal(call);
    }
    if (may_hold_inherited(call.self())) {
        Ref conn = connection(call.self());
        if (!conn)
            return false;
        if (inherited_connection(call.self(), conn.get()))
            return reconnect(call, reopened_after_fork);
    }
    const Truth closed = connection_closed(call.self());
    if (!closed)
        return !closed.failed();
    return reconnect(call, "reconnected: the connection had closed");
}

/// Whether the logger handles INFO, asked once per call: when it does
/// not, it handles DEBUG neither, and failures log nothing. Failed when
/// asking raised something that is not an `Exception`.
Truth info_enabled(Call& call)
{
    if (call.info_enabled < 0) {
        const Truth info = logger.enabled(LogLevel::info);
        if (info.failed())
            return info;
        call.info_enabled = info ? 1 : 0;
    }
    return Truth(call.info_enabled);
}

// --- Errors that end a run without changing anything ------------------------

/// The error numbers of a conflict the server rolled back, after which the
/// operation may run again: a deadlock, or a Galera certification conflict
/// (1213); a Group Replication certification conflict, which the member
/// reports at the commit, by then rolled back (3101). 3100, the failure of
/// a replication hook, is not among them: its causes include ones that no
/// later run mends, such as a transaction beyond the group's size limit.
constexpr long conflict_error_numbers[] = {1213, 3101};
/// The error numbers of a server that cannot take the operation and
/// refuses before applying anything, after which the operation may run
/// once more on a new connection: a Galera node outside the primary
/// component or in a state transfer (1047); a server running read-only,
/// such as a Group Replication secondary or a member that left its group
/// (1290). A balancer in front may send the new connection elsewhere.
constexpr long refusal_error_numbers[] = {1047, 1290};

/// Whether `number` is one of `numbers`.
bool is_among(long number, const auto& numbers)
{
    return std::ranges::find(numbers, number) != std::end(numbers);
}

/// The error number of a lost connection: the request was sent, and no
/// answer came.
constexpr long lost_answer_error_number = 2013;
/// The error number of a commit a Galera node could not finish: the rest
/// of the cluster may have committed it.
constexpr long commit_error_number = 1180;

/// The server's error number that `exception` carries, else 0.
long first_number(PyObject* exception)
{
    return store::error_number(exception).value_or(0);
}

/// Whether `exception` is an instance of the `OperationalError` of the
/// module global `pymysql` as it is now. Called with no error pending; an
/// `Exception` while asking counts as no, anything else fails.
Truth is_operational_error(const Call& call, PyObject* exception)
{
    Ref client = call.args().global(names::pymysql);
    Ref error_class = get_attr(client, names::operational_error.get());
    const int matches =
        error_class ? PyObject_IsInstance(exception, error_class.get()) : -1;
    if (matches >= 0)
        return Truth(matches);
    return Truth(core::discard_exception() ? 0 : -1);
}

/// What an `Exception` that ended a step means for the call: a conflict
/// or a refusal when it is the client's OperationalError with one of their
/// numbers, else a plain failure; `propagating` when asking raised
/// something that is not an `Exception`. The number is tested first, as it
/// is the cheaper test and most failures are neither.
Outcome kind_of_failure(const Call& call, PyObject* exception)
{
    const long number = first_number(exception);
    const bool conflict = is_among(number, conflict_error_numbers);
    if (!conflict && !is_among(number, refusal_error_numbers))
        return Outcome::failed;
    const Truth operational = is_operational_error(call, exception);
    if (!operational)
        return operational.failed() ? Outcome::propagating : Outcome::failed;
    return conflict ? Outcome::conflict : Outcome::refused;
}

/// What the call's last failure left behind, as its kind and the phase it
/// ended tell. Failed as `autocommit` is.
Result<store::Effect> effect_of_last_failure(Call& call)
{
    if (!call.last_failure)
        return store::Effect::unsaid;
    if (call.last_kind == Outcome::conflict ||
        call.last_kind == Outcome::refused ||
        call.last_phase == Phase::opening)
        return store::Effect::not_applied;
    const long number = first_number(call.last_failure.get());
    if (call.last_phase == Phase::committing &&
        (number == lost_answer_error_number || number == commit_error_number))
        return store::Effect::unknown;
    if (call.last_phase != Phase::writing ||
        number != lost_answer_error_number)
        return store::Effect::unsaid;
    // The statement of a write under autocommit is its own commit. The
    // client answers from the state the server last reported.
    const Result<Autocommit> mode = autocommit(call.self());
    if (mode.failed())
        return failure;
    return *mode == Autocommit::on ? store::Effect::unknown
                                   : store::Effect::unsaid;
}

/// Logs the one INFO record of a call that gives its failure value, naming
/// the last exception it discarded (`what` when there is none) and what it
/// left.
[[nodiscard]] bool log_failure_value(Call& call, const char* what = "failed")
{
    const Truth enabled = info_enabled(call);
    if (!enabled)
        return !enabled.failed();
    const Result<store::Effect> effect = effect_of_last_failure(call);
    return !effect.failed() &&
           store::log_failure_line(logger, call.args(), call.key(),
                                   call.last_failure.get(), names::connection,
                                   *effect, what);
}

/// The base wait after run `run` (from 1) ended by a conflict: 2, 4, 8,
/// 16, 32 and 64 ms, then 100 ms.
constexpr double base_wait_ms(int run)
{
    return std::min(2.0 * (1 << std::min(run - 1, 6)), 100.0);
}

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

/// Waits `wanted_ms`, never beyond what is left of the call's
/// `max_added_wait_ms`. A native thread waits with the GIL released; a
/// greenlet yields. False when a signal handler raised meanwhile.
[[nodiscard]] bool wait_within_bound(Call& call, double wanted_ms)
{
    const double left = max_added_wait_ms - call.waited_ms;
    const std::chrono::duration<double, std::milli> wait(
        std::clamp(wanted_ms, 0.0, left));
    call.waited_ms += wait.count();
    if (call.state().owner_greenlet) // the caller inside is a greenlet
        return sleep_cooperatively(
            std::chrono::duration<double>(wait).count());
    PyThreadState* thread = PyEval_SaveThread();
    std::this_thread::sleep_for(wait);
    PyEval_RestoreThread(thread);
    return PyErr_CheckSignals() == 0;
}

/// Waits after run `run` ended by a conflict, `run_ms` after it began:
/// the longer of its base wait and the run's own length, as the run that
/// lost measures how long the winner holds its rows on this cluster, times
/// a random factor from 0.5 to 1.5, so that writers that collided part;
/// within the call's bound on waiting.
[[nodiscard]] bool back_off(Call& call, int run, double run_ms)
{
    thread_local std::minstd_rand random(static_cast<std::uint_fast32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^
        reinterpret_cast<std::uintptr_t>(&run)));
    std::uniform_real_distribution<double> factor(0.5, 1.5);
    return wait_within_bound(call, std::max(base_wait_ms(run), run_ms) *
                                       factor(random));
}

// --- After a refusal --------------------------------------------------------

/// The wait before a refused call connects again once it has reconnected
/// already. Through a proxy, a new connection that meets a refusal again
/// went to a node that the proxy still counts up: it takes a node out only
/// after its health check has failed, one to two seconds after the node
/// began to refuse where the check runs every second and two failures
/// count. Each wait gives it that much longer, and the call connects again.
constexpr double refusal_reconnect_wait_ms = 250;

/// The refusal of a Galera node outside the primary component, which a
/// proxy takes out of its rotation: the one after which a refused call
/// connects again more than once. A read-only server (1290) may stay so,
/// and a call there does not wait for it.
constexpr long refusal_a_proxy_ends = 1047;

/// Whether a call whose run a node refused may run again on a new
/// connection: its first reconnect at once, and after 1047 more, after a
/// wait, while its waits have time left. Never more than `max_runs` runs
/// in all.
bool may_reconnect_after_refusal(const Call& call)
{
    return !call.reconnect_tried ||
           (first_number(call.last_failure.get()) == refusal_a_proxy_ends &&
            call.waited_ms < max_added_wait_ms);
}

/// The new connection of the run after a refusal: at once for the call's
/// first reconnect (a proxy that took the refusing node out sends it to
/// another), after `refusal_reconnect_wait_ms` for a later one, within the
/// call's bound on waiting. An ordinary reconnect never waits.
[[nodiscard]] bool reconnect_after_refusal(Call& call)
{
    if (call.reconnect_tried &&
        !wait_within_bound(call, refusal_reconnect_wait_ms))
        return false;
    call.reconnect_tried = true;
    return reopen_connection(call.args()) &&
           log_info(call, "reconnected: the server could not serve");
}

// --- The guarded part -------------------------------------------------------

/// How a failed guarded part classifies and reports its exception, which
/// it has taken out of the error indicator: `failed`, `conflict` or
/// `refused` for an `Exception` (logged at DEBUG, and kept as the call's
/// last failure), `propagating` for anything else.
Outcome classify(Call& call, PyObject* exception)
{
    if (!PyErr_GivenExceptionMatches(exception, PyExc_Exception))
        return Outcome::propagating;
    const Outcome kind = kind_of_failure(call, exception);
    if (kind == Outcome::propagating)
        return kind;
    const Truth logging = info_enabled(call);
    if (logging.failed() ||
        (logging && !store::log_swallowed(logger, call.args(), call.key(),
                                          exception, names::connection)))
        return Outcome::propagating;
    call.last_failure = Ref::borrow(exception);
    call.last_kind = kind;
    call.last_phase = call.phase;
    return kind;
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
    call.phase = Phase::other;
    if (work())
        return Outcome::completed;
    Ref exception;
    const Outcome outcome = take_failure(call, exception);
    const Outcome ended = roll_back_after(call, outcome, std::move(exception));
    if (ended == Outcome::refused && !close_quietly(call.self()))
        return Outcome::propagating;
    return ended;
}

/// The guarded part of a read, run once more from its start on a new
/// connection when it failed and the rollback finds the connection lost.
/// `read` includes the healing before the work.
Outcome read_with_one_retry(Call& call, Step read)
{
    const Outcome first = run_guarded_part(call, read);
    if (first != Outcome::failed || call.reconnect_tried)
        return first;
    const Truth lost = connection_lost(call.self());
    if (!lost)
        return lost.failed() ? Outcome::propagating : first;
    return run_guarded_part(call, [&] {
        return reconnect(call, "reconnected: a read failed on a lost "
                               "connection and runs again") &&
               read();
    });
}

/// The monotonic clock in ms, as the kernel last updated it (a few ms of
/// resolution, read without a system call or a timestamp counter): enough
/// to tell how long a run on a cluster lasted, at a fraction of the cost
/// of the precise clock on the path of every write.
double coarse_now_ms() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<double>(now.tv_sec) * 1e3 +
           static_cast<double>(now.tv_nsec) / 1e6;
}

/// Whether an operation's runs can end by a conflict it backs off from:
/// a read's never do, and the caller then makes its first run itself.
enum class Conflicts : unsigned char { back_off, never };

/// Runs `attempt` (one whole run of an operation) again while it ends by a
/// conflict, backing off in between, or by a refusal, on a new connection,
/// up to `max_runs` runs in all. After the last run either counts as
/// `failed`, as does a refusal once the call may not reconnect again.
Outcome
run_again_after_conflicts(Call& call, core::FunctionRef<Outcome()> attempt,
                          Conflicts conflicts = Conflicts::back_off,
                          std::optional<Outcome> first_run = std::nullopt)
{
    for (int run = 1;; ++run) {
        // The length of a run that lost sets the backoff after it.
        const double began_ms =
            conflicts == Conflicts::back_off ? coarse_now_ms() : 0;
        const Outcome outcome = run == 1 && first_run ? *first_run : attempt();
        if (outcome != Outcome::conflict && outcome != Outcome::refused)
            return outcome;
        if (run == max_runs || (outcome == Outcome::refused &&
                                !may_reconnect_after_refusal(call)))
            return Outcome::failed;
        Ref reason = Ref::borrow(call.last_failure.get());
        if (outcome == Outcome::refused) {
            call.reconnect_next_run = true;
            if (!log_info(call,
                          "runs again on a new connection: the server "
                          "cannot serve",
                          reason.get()))
                return Outcome::propagating;
            continue;
        }
        const double run_ms = coarse_now_ms() - began_ms;
        if (!log_info(call,
                      "runs again: the server rolled it back after a "
                      "conflict with another transaction",
                      reason.get()) ||
            !back_off(call, run, run_ms))
            return Outcome::propagating;
    }
}

/// True for `completed`, False for the failures; an empty Ref, with the
/// error set, for `propagating`.
Ref result_of(Outcome outcome)
{
    if (outcome == Outcome::propagating)
        return Ref();
    return core::boolean(outcome == Outcome::completed);
}

/// A read's `outcome`, after the INFO record of a failure value.
Outcome finish_read(Call& call, Outcome outcome)
{
    if (outcome == Outcome::failed && !log_failure_value(call))
        return Outcome::propagating;
    return outcome;
}

/// The result of a call that ended with `outcome`, as `result_of`, with
/// the INFO record of a failure value.
Ref finish(Call& call, Outcome outcome)
{
    if (outcome != Outcome::completed && outcome != Outcome::propagating &&
        !log_failure_value(call))
        return Ref();
    return result_of(outcome);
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
    if (outcome == Outcome::conflict || outcome == Outcome::refused) {
        window.ended_by = std::move(exception);
        window.refused = outcome == Outcome::refused;
    }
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
        window_.refused = false;
    }
    OpenWindow(const OpenWindow&) = delete;
    OpenWindow& operator=(const OpenWindow&) = delete;
    ~OpenWindow() { window_.open = false; }

    /// Closes the window: `completed`, or `conflict` or `refused` when one
    /// ended its work, that exception then going to `reason`.
    Outcome close(Ref& reason) noexcept
    {
        window_.open = false;
        if (!window_.ended_by)
            return Outcome::completed;
        reason = std::move(window_.ended_by);
        return window_.refused ? Outcome::refused : Outcome::conflict;
    }

private:
    AddHwidWindow& window_;
};

// --- add_hwid ---------------------------------------------------------------

/// Ends add_hwid's transaction by a commit as a guarded part; then
/// `value`, or `commit_failed` when the commit failed.
Outcome commit_then(Call& call, PyObject* value, Ref& result,
                    PyObject* commit_failed, Ending ending = Ending::read)
{
    const Outcome outcome =
        run_guarded_part(call, [&] { return commit(call, ending); });
    // A conflict or a refusal at the commit changed nothing: run again.
    if (outcome != Outcome::completed && outcome != Outcome::failed)
        return outcome;
    if (outcome == Outcome::failed && commit_failed == Py_False &&
        !log_failure_value(call))
        return Outcome::propagating;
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

/// The locking read that opens the transaction of add_hwid (and of
/// add_hwid_within_limit), as a read.
Outcome open_with_locking_read(Call& call,
                               core::FunctionRef<Result<Found>()> locking_read,
                               Found& found)
{
    return read_with_one_retry(call, [&] {
        return heal(call) && begin_if_autocommit(call.self()) &&
               locking_read().into(found);
    });
}

/// Ends a transaction that only read, by a commit as a guarded part. What
/// the read found stands whatever the commit meets: a conflict or a
/// refusal there does not run the call again (a refusal still drops the
/// connection, which the next call's heal replaces). `completed`, or
/// `propagating`.
Outcome end_read_only(Call& call)
{
    const Outcome ended =
        run_guarded_part(call, [&] { return commit(call.self()); });
    return ended == Outcome::propagating ? ended : Outcome::completed;
}

/// How add_hwid ends its transaction once `self.update_license` returned
/// `update_result` and its window closed `ended` by a conflict or a
/// refusal, or `completed`.
Outcome end_after_update(Call& call, PyObject* update_result, Outcome ended,
                         Ref& result)
{
    if (ended != Outcome::completed) {
        if (!rollback_quietly(call.self()))
            return Outcome::propagating;
        if (ended == Outcome::refused && !close_quietly(call.self()))
            return Outcome::propagating;
        return ended;
    }
    const Truth written = core::truth(update_result);
    if (written.failed()) {
        core::clean_up_after_error(
            [&] { return rollback_quietly(call.self()); });
        return Outcome::propagating;
    }
    if (!written) {
        // The update's own failure has its DEBUG record; the value add_hwid
        // gives needs its INFO line.
        const Outcome ended_by_rollback =
            roll_back_then(call, update_result, result);
        if (ended_by_rollback == Outcome::completed &&
            !store::log_event(logger, LogLevel::info, call.args(), call.key(),
                              "failed: the update gave a false value; not "
                              "applied"))
            return Outcome::propagating;
        return ended_by_rollback;
    }
    return commit_then(call, update_result, result, Py_False, Ending::write);
}

/// One run of add_hwid: the locking read, then the addition inside the
/// window, then the end of the transaction. The result goes to `result`.
Outcome add_hwid_once(Call& call, const AddHwidSteps& steps, Ref& result)
{
    Found found = Found::none;
    const Outcome read =
        open_with_locking_read(call, steps.locking_read, found);
    if (read != Outcome::completed)
        return read;
    if (found == Found::none)
        return commit_then(call, Py_False, result, Py_False);
    if (found == Found::not_a_list) {
        if (!log_failure_value(call, "failed: the stored used_hwids is not "
                                     "a list"))
            return Outcome::propagating;
        return roll_back_then(call, Py_False, result);
    }
    OpenWindow window(call.state().add_hwid);
    const Result<Addition> added = steps.add();
    const Outcome ended = window.close(call.last_failure);
    if (ended != Outcome::completed) {
        call.last_kind = ended;
        call.last_phase = Phase::other;
    }
    if (added.failed()) {
        core::clean_up_after_error(
            [&] { return rollback_quietly(call.self()); });
        return Outcome::propagating;
    }
    // Already there: the commit only ends the read, so the record holds
    // the identifier whatever the commit meets, a conflict included.
    if (added->present) {
        result = Ref::borrow(Py_True);
        return end_read_only(call);
    }
    return end_after_update(call, added->update_result.get(), ended, result);
}

/// add_hwid called inside another add_hwid's window on the same store: its
/// read and update join that transaction, which it neither begins nor
/// ends.
Ref add_hwid_in_window(Call& call, const AddHwidSteps& steps)
{
    Found found = Found::none;
    const Outcome read =
        run_in_window(call, [&] { return steps.locking_read().into(found); });
    if (read != Outcome::completed || found != Found::record)
        return result_of(read == Outcome::completed ? Outcome::failed : read);
    Result<Addition> added = steps.add();
    if (added.failed())
        return Ref();
    return added->present ? core::boolean(true)
                          : std::move(added->update_result);
}

// --- add_hwid_within_limit --------------------------------------------------

using store::Activation;

/// The answer a read that found the identifier's `seat` gives.
Activation answer_of(Seat seat)
{
    return seat == Seat::present ? Activation::present
                                 : Activation::limit_reached;
}

/// With the locking read done and `found` a readable record: the seat
/// test, then for a free seat the UPDATE and the commit, as one guarded
/// part. A failure there rolls back; a conflict or a refusal there is
/// what the call runs again after.
Outcome bind_if_free(Call& call, const SeatSteps& steps, Activation& answer)
{
    const Result<Seat> seat = steps.seat();
    if (seat.failed()) {
        core::clean_up_after_error(
            [&] { return rollback_quietly(call.self()); });
        return Outcome::propagating;
    }
    if (*seat != Seat::free) {
        answer = answer_of(*seat);
        return end_read_only(call);
    }
    // A lost answer to the UPDATE inside the open transaction leaves
    // nothing applied; to its COMMIT, an unknown outcome.
    const Outcome bound = run_guarded_part(
        call, [&] { return steps.bind() && commit(call, Ending::write); });
    if (bound == Outcome::completed)
        answer = Activation::added;
    return bound;
}

/// One run of add_hwid_within_limit: the locking read, then the seat test
/// and the write of a free seat. The answer goes to `answer`.
Outcome within_limit_once(Call& call, const SeatSteps& steps,
                          Activation& answer)
{
    Found found = Found::none;
    const Outcome read =
        open_with_locking_read(call, steps.locking_read, found);
    if (read != Outcome::completed)
        return read;
    if (found == Found::none) {
        answer = Activation::not_found;
        return end_read_only(call);
    }
    if (found == Found::not_a_list) {
        // Never written over: binding would replace what the row holds.
        answer = Activation::failed;
        if (!log_failure_value(call, "failed: the stored used_hwids is not "
                                     "a list"))
            return Outcome::propagating;
        return rollback_quietly(call.self()) ? Outcome::completed
                                             : Outcome::propagating;
    }
    return bind_if_free(call, steps, answer);
}

/// add_hwid_within_limit called inside add_hwid's window on the same
/// store (from an override of update_license): its read and its UPDATE
/// join that transaction, which it neither begins nor ends.
Result<Activation> within_limit_in_window(Call& call, const SeatSteps& steps)
{
    Found found = Found::none;
    const Outcome read =
        run_in_window(call, [&] { return steps.locking_read().into(found); });
    if (read == Outcome::propagating)
        return failure;
    if (read != Outcome::completed || found != Found::record)
        return read == Outcome::completed && found == Found::none
                   ? Activation::not_found
                   : Activation::failed;
    const Result<Seat> seat = steps.seat();
    if (seat.failed())
        return failure;
    if (*seat != Seat::free)
        return answer_of(*seat);
    const Outcome bound = run_in_window(call, steps.bind);
    if (bound == Outcome::propagating)
        return failure;
    return bound == Outcome::completed ? Activation::added
                                       : Activation::failed;
}

} // namespace

Ref connection(PyObject* self)
{
    return get_attr(self, names::connection.get());
}

Ref run_write(Call& call, Step statement)
{
    // Inside add_hwid's window a failure is add_hwid's to report.
    if (in_window(call))
        return result_of(run_in_window(call, statement));
    return finish(call, run_again_after_conflicts(call, [&] {
                      return run_guarded_part(call, [&] {
                          if (!heal(call))
                              return false;
                          call.phase = Phase::writing;
                          return statement() &&
                                 commit_if_open(call, Ending::write);
                      });
                  }));
}

Outcome run_read(Call& call, Step read)
{
    if (in_window(call))
        return run_in_window(call, read);
    auto attempt = [&] {
        const Outcome run = read_with_one_retry(call, [&] {
            return heal(call) && read() && commit_if_open(call, Ending::read);
        });
        // A read is not run again after a conflict.
        return run == Outcome::conflict ? Outcome::failed : run;
    };
    // The common case, one run, without the loop.
    const Outcome first = attempt();
    if (first != Outcome::refused)
        return finish_read(call, first);
    return finish_read(call, run_again_after_conflicts(
                                 call, attempt, Conflicts::never, first));
}

Ref run_add_hwid(Call& call, const AddHwidSteps& steps)
{
    if (in_window(call))
        return add_hwid_in_window(call, steps);
    Ref result;
    const Outcome outcome = run_again_after_conflicts(
        call, [&] { return add_hwid_once(call, steps, result); });
    if (outcome == Outcome::completed)
        return result;
    return finish(call, outcome);
}

Result<Activation> run_add_hwid_within_limit(Call& call,
                                             const SeatSteps& steps)
{
    if (in_window(call))
        return within_limit_in_window(call, steps);
    Activation answer = Activation::failed;
    const Outcome outcome = run_again_after_conflicts(
        call, [&] { return within_limit_once(call, steps, answer); });
    if (outcome == Outcome::propagating)
        return failure;
    if (outcome == Outcome::completed)
        return answer;
    if (!log_failure_value(call))
        return failure;
    return Activation::failed;
}

} // namespace relstore
