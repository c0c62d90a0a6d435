// The transaction and retry policy of MySQLDatabase's record operations.
//
// - What ends a transaction: every operation runs its database work as a
//   guarded part that ends its transaction on every way out. It commits
//   when the work succeeded (reads too, so that a long-lived store sees
//   other writers' later changes) and rolls back after a failure. An
//   `Exception` then gives the operation's failure value; anything else
//   (KeyboardInterrupt, SystemExit) propagates after the rollback, so that
//   no way out leaves locks behind.
// - Healing: before the work, a connection that reports itself closed is
//   replaced through `self.connect()`.
// - Retry of reads: a read that failed on a lost connection runs once
//   more, from its start, on a new connection.
// - Writes are not repeated after a lost connection: the server may have
//   applied them.
#pragma once

#include "core/context.hpp"
#include "core/function_ref.hpp"
#include "relstore/store.hpp"

namespace relstore {

using core::PartEnd;

/// A step of an operation's database work: false after a failure, with the
/// Python error set.
using Step = core::FunctionRef<bool()>;

/// `self.connection`, read anew at every use: the commit after a cursor
/// block uses whatever connection the attribute holds by then.
Ref connection(PyObject* self);

/// `self.connection.<method>()`
[[nodiscard]] bool call_on_connection(PyObject* self, const StaticStr& method);

/// `self.connection.commit()`
[[nodiscard]] bool commit(PyObject* self);

/// Ends the transaction by a rollback; an `Exception` from it, or from
/// finding the connection, is ignored. False when anything else is raised.
[[nodiscard]] bool rollback_quietly(PyObject* self);

/// Runs `step` of work inside a transaction that is already open; when it
/// fails, rolls back while its error is being handled and passes the error
/// on.
[[nodiscard]] bool roll_back_on_error(PyObject* self, Step step);

/// The first guarded part of a write: heals a closed connection, then runs
/// `work`; a failure, including one of the healing, is caught after a
/// rollback.
PartEnd run_write(const Arguments& args, Step work);

/// The guarded part of a read, as `run_write`; when the read fails and the
/// rollback finds the connection lost, it reconnects and runs the read once
/// more from its start.
PartEnd run_read(const Arguments& args, Step read);

/// `value` once the transaction has ended by a commit, as a guarded part.
Ref commit_and_return(const Arguments& args, PyObject* value);

/// True or False for how a guarded write ended; an empty Ref when an error
/// propagates.
Ref write_result(PartEnd outcome);

} // namespace relstore
