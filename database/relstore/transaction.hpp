// The transaction and retry policy of MySQLDatabase's record operations:
// the life of every transaction is decided here; records.cpp supplies the
// statements and the decoding.
//
// - What ends a transaction: each operation's database work is a guarded
//   part that ends its transaction on every way out. After the work it
//   commits where a transaction is open: always when the connection's
//   autocommit is off (or unknown), and with autocommit on only where the
//   store itself began one (add_hwid). After a failure it rolls back. An
//   `Exception` then gives the operation's failure value, with a DEBUG
//   record; anything else (KeyboardInterrupt, SystemExit) propagates after
//   the rollback, so that no way out leaves locks behind.
// - Healing: before the work, a connection that reports itself closed, or
//   that the store opened in another process (a forked parent's), is
//   replaced by a new one, opened as `connect` opens its lasting connection
//   but with no schema statement. One reconnect attempt per call; a failed
//   one ends the call with its failure value.
// - Retry of reads: a read (get_license, list_licenses, add_hwid's locking
//   read) that failed on a lost connection runs once more, from its start,
//   on a new connection.
// - Retry of conflicts: a write or add_hwid that failed by a conflict the
//   server rolled back (error 1213: a deadlock, or a Galera certification
//   conflict; error 3101: a Group Replication certification conflict at
//   the commit) runs again from its start, after a randomized
//   backoff as long as the run that lost (at least a few ms), with the GIL
//   released, at most `max_runs` times in all and with at most
//   `max_added_wait_ms` of waiting.
// - A node that cannot serve (error 1047: a Galera node outside the
//   primary component; error 1290: a read-only server, such as a Group
//   Replication secondary) refuses before it applies anything. The operation
//   rolls back, ignoring a failure of the rollback, always closes the
//   connection, since such a node keeps the session's transaction open, and
//   runs again from its start on a new connection: at once when the call
//   has not reconnected yet. After 1047 on a new connection too, it waits a
//   moment and connects again, within the call's `max_added_wait_ms`, so
//   that a proxy in front has time to take the node out; after 1290 it does
//   not: against a server that stays read-only each write call so costs one
//   new connection and one more refused run, then False. Those runs count
//   against the same `max_runs`. Only the error that ended the work
//   decides, never one from the cleanup after it.
// - Every failure value leaves one INFO record naming the error's class and
//   number, and what the failure left: "outcome unknown" when a write's
//   COMMIT, or the statement of a write under autocommit, was sent and no
//   answer came (2013, or 1180 at the commit), "not applied" when the store
//   knows nothing was applied (a conflict or a refusal the server rolled
//   back, a connection that could not be opened). DEBUG adds each discarded
//   exception with its traceback.
// - add_hwid's transaction has one owner: from its locking read until its
//   `self.update_license(...)` returns or raises, the calls its caller makes
//   on the store (the base update_license or an override, reads, other
//   writes, a nested add_hwid) run inside that transaction, and none of
//   them commits, rolls back, reconnects or runs again. Once one of them
//   meets a conflict or a refusal, the rest send nothing and give their
//   failure values.
//   add_hwid then ends the transaction: a commit when update_license
//   returned a true value (False when that commit fails), else a rollback;
//   after a conflict or a refusal it runs its whole sequence again.
//   Where the read finds the identifier already there, the commit only ends
//   the read: the answer is True whatever that commit meets.
// - add_hwid_within_limit's transaction is add_hwid's without the window:
//   the locking read, the seat test and its own UPDATE, ended by one commit
//   (or a rollback after a failure), run again after a conflict or a
//   refusal. An answer the read alone gives (present, full, not found)
//   stands whatever the commit that ends the read meets.
// - Writes are not repeated after any other failure (a lost connection, a
//   lock-wait timeout): the server may have applied them.
#pragma once

#include "core/function_ref.hpp"
#include "core/result.hpp"
#include "relstore/callers.hpp"
#include "relstore/store.hpp"
#include "store/activation.hpp"
#include "store/failure_log.hpp"

namespace relstore {

/// How a step of the policy ended: `completed`; `failed` by an
/// `Exception` that was discarded; `conflict`, the same for a conflict the
/// server rolled back; `refused`, the same for a node that cannot serve,
/// whose connection has been dropped; `propagating`, with an error that is
/// not an `Exception` still set.
enum class Outcome : unsigned char {
    completed,
    failed,
    conflict,
    refused,
    propagating
};

/// The step of a run a failure came from, as far as it tells what the
/// failure left behind: opening a connection, sending a write's statement,
/// or committing; `other` for the rest.
enum class Phase : unsigned char { other, opening, writing, committing };

/// The most times one call runs its work when conflicts or refusals keep
/// ending it; the backoff between runs adds at most `max_added_wait_ms` in
/// all.
inline constexpr int max_runs = 12;
inline constexpr int max_added_wait_ms = 1000;

/// A step of an operation's database work: false after a failure, with the
/// Python error set.
using Step = core::FunctionRef<bool()>;

/// One call of a record operation, as the policy sees it.
class Call {
public:
    /// `key` is the license key its log records name, or NULL. The store
    /// must be inside its turn.
    Call(const Arguments& args, PyObject* key) noexcept
        : args_(args), key_(key), state_(state_of_entered(args.self()))
    {
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    const Arguments& args() const noexcept { return args_; }
    PyObject* self() const noexcept { return args_.self(); }
    PyObject* key() const noexcept { return key_; }
    StoreState& state() const noexcept { return state_; }

    /// Set once this call has tried to reconnect: it tries only once.
    bool reconnect_tried = false;
    /// Set when the next run must begin on a new connection.
    bool reconnect_next_run = false;
    /// What the backoff between runs has added so far.
    double waited_ms = 0;
    /// The last `Exception` the call discarded, for its log records, with
    /// its kind and the phase it ended, which tell what it left.
    Ref last_failure;
    Outcome last_kind = Outcome::failed;
    Phase last_phase = Phase::other;
    /// The step the current run is in.
    Phase phase = Phase::other;
    /// Whether the logger handles INFO (and so may handle DEBUG): asked
    /// once, at the call's first failure. -1 until then.
    signed char info_enabled = -1;

private:
    const Arguments& args_;
    PyObject* key_;
    StoreState& state_;
};

/// `self.connection`, read anew at every use: the commit after a cursor
/// block uses whatever connection the attribute holds by then.
Ref connection(PyObject* self);

/// A write: heals the connection, runs `statement` (its cursor block) and
/// commits where a transaction is open, as one guarded part, run again
/// after a conflict. True or False; an empty Ref when an error propagates.
Ref run_write(Call& call, Step statement);

/// A read: heals the connection, runs `read` and commits where a
/// transaction is open, as one guarded part, run once more on a new
/// connection when it failed on a lost one. `completed`, `failed` or
/// `propagating`.
Outcome run_read(Call& call, Step read);

/// What add_hwid's locking read found.
enum class Found : unsigned char { record, none, not_a_list };

/// What adding the identifier to the record read did: nothing when it was
/// `present` already, else `update_result` is what `self.update_license`
/// returned.
struct Addition {
    bool present = false;
    Ref update_result;
};

/// add_hwid's work as records.cpp supplies it.
struct AddHwidSteps {
    /// The locking read of the record, telling what it found.
    core::FunctionRef<core::Result<Found>()> locking_read;
    /// Adds the identifier to the record read.
    core::FunctionRef<core::Result<Addition>()> add;
};

/// add_hwid: the locking read (beginning a transaction where autocommit
/// would end it with the read), then the addition, in one transaction that
/// this call ends; run again after a conflict. Its result, or an empty Ref
/// when an error propagates.
Ref run_add_hwid(Call& call, const AddHwidSteps& steps);

/// Where the identifier stands in the record add_hwid_within_limit read.
enum class Seat : unsigned char { present, free, full };

/// add_hwid_within_limit's work as records.cpp supplies it.
struct SeatSteps {
    /// The locking read of the record, telling what it found.
    core::FunctionRef<core::Result<Found>()> locking_read;
    /// Where the identifier stands in the record read; sends nothing.
    core::FunctionRef<core::Result<Seat>()> seat;
    /// The UPDATE that writes the record's identifiers with the new one.
    Step bind;
};

/// add_hwid_within_limit: the locking read (beginning a transaction where
/// autocommit would end it with the read), the seat test, and for a free
/// seat the UPDATE, in one transaction ended by one COMMIT; run again, from
/// the read, after a conflict or a refusal. It never calls
/// `self.update_license`. Its answer, after the INFO record of a FAILED;
/// failed when an error propagates.
core::Result<store::Activation>
run_add_hwid_within_limit(Call& call, const SeatSteps& steps);

} // namespace relstore
