// The transaction and retry policy of MySQLDatabase's record operations.
//
// - What ends a transaction: each operation's database work is a guarded
//   part that ends its transaction on every way out. After the work it
//   commits where a transaction is open: always when the connection's
//   autocommit is off (or unknown), and with autocommit on only where the
//   store itself began one (add_hwid). After a failure it rolls back. An
//   `Exception` then gives the operation's failure value, with a DEBUG
//   record; anything else (KeyboardInterrupt, SystemExit) propagates after
//   the rollback, so that no way out leaves locks behind.
// - Healing: before the work, a connection that reports itself closed is
//   replaced by a new one, opened as `connect` opens its lasting connection
//   but with no schema statement. One reconnect attempt per call; a failed
//   one ends the call with its failure value.
// - Retry of reads: a read (get_license, list_licenses, add_hwid's locking
//   read) that failed on a lost connection runs once more, from its start,
//   on a new connection.
// - Retry of conflicts: a write or add_hwid that failed by a conflict the
//   server rolled back (pymysql's OperationalError 1213: a deadlock, or a
//   cluster's certification conflict) runs again from its start, after a
//   short randomized backoff with the GIL released, at most `max_attempts`
//   times in all. add_hwid reruns its whole sequence; the update_license it
//   makes never reruns on its own, as the list it writes came from
//   add_hwid's read.
// - Writes are not repeated after any other failure (a lost connection, a
//   lock-wait timeout): the server may have applied them.
#pragma once

#include <utility>

#include "core/function_ref.hpp"
#include "relstore/store.hpp"

namespace relstore {

/// How an operation's guarded part ended: `completed`; `failed` by an
/// `Exception` that was discarded; `conflict`, the same for a conflict the
/// server rolled back; `propagating`, with an error that is not an
/// `Exception` still set.
enum class Outcome : unsigned char {
    completed,
    failed,
    conflict,
    propagating
};

/// The most times one call runs its work when conflicts keep ending it;
/// the backoff between runs adds at most `max_added_wait_ms` in all.
inline constexpr int max_attempts = 12;
inline constexpr int max_added_wait_ms = 1000;

/// A step of an operation's database work: false after a failure, with the
/// Python error set.
using Step = core::FunctionRef<bool()>;

/// One call of a record operation, as the policy sees it.
class Call {
public:
    /// `key` is the license key its log records name, or NULL.
    Call(const Arguments& args, PyObject* key) noexcept
        : args_(args), key_(key)
    {
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    const Arguments& args() const noexcept { return args_; }
    PyObject* self() const noexcept { return args_.self(); }
    PyObject* key() const noexcept { return key_; }

    /// Set once this call has tried to reconnect: it tries only once.
    bool reconnect_tried = false;
    /// The last conflict that ended a run, for the record of the rerun.
    Ref last_conflict;

private:
    const Arguments& args_;
    PyObject* key_;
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
/// connection when it failed on a lost one.
Outcome run_read(Call& call, Step read);

/// add_hwid's locking read, as `run_read`, except that it begins a
/// transaction first where autocommit would end it with the read, and
/// leaves that transaction open for the steps that follow.
Outcome run_locking_read(Call& call, Step read);

/// Runs `attempt` (one whole run of an operation) again while it ends by a
/// conflict, up to `max_attempts` runs, backing off in between. After the
/// last run a conflict counts as `failed`.
Outcome rerun_on_conflict(Call& call, core::FunctionRef<Outcome()> attempt);

/// Runs `step` inside the open transaction; when it fails, rolls back while
/// its error is being handled and passes the error on.
[[nodiscard]] bool roll_back_on_error(Call& call, Step step);

/// Ends the open transaction by a commit, as a guarded part whose failure
/// is logged and discarded; then `value`. An empty Ref when an error
/// propagates.
Ref commit_and_return(Call& call, PyObject* value);

/// Ends the open transaction by a rollback; then `value`.
Ref roll_back_and_return(Call& call, PyObject* value);

/// True for `completed`, False for `failed` and `conflict`; an empty Ref,
/// with the error set, for `propagating`.
Ref result_of(Outcome outcome);

/// While alive, `update_license` calls on `store` (add_hwid's, by method
/// lookup) are part of add_hwid's transaction: they neither heal the
/// connection nor run again, they always commit, and a conflict that ends
/// one is recorded here for add_hwid to run again.
class AddHwidScope {
public:
    explicit AddHwidScope(PyObject* store) noexcept;
    ~AddHwidScope();
    AddHwidScope(const AddHwidScope&) = delete;
    AddHwidScope& operator=(const AddHwidScope&) = delete;

    /// The conflict that ended a nested update, or an empty Ref.
    Ref take_conflict() noexcept { return std::move(conflict_); }

    /// The scope of `store` on this thread, or NULL.
    static AddHwidScope* of(PyObject* store) noexcept;
    void record_conflict(Ref exception) noexcept
    {
        conflict_ = std::move(exception);
    }

private:
    PyObject* store_;
    AddHwidScope* outer_;
    Ref conflict_;
};

} // namespace relstore
