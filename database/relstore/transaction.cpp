// The transaction and retry policy of the record operations: see
// transaction.hpp.
#include "relstore/transaction.hpp"

namespace relstore {

using core::call_method;
using core::get_attr;
using core::Truth;

Ref connection(PyObject* self)
{
    return get_attr(self, names::connection.get());
}

bool call_on_connection(PyObject* self, const StaticStr& method)
{
    return static_cast<bool>(call_method(connection(self), method.get()));
}

bool commit(PyObject* self)
{
    return call_on_connection(self, names::commit);
}

bool rollback_quietly(PyObject* self)
{
    return call_on_connection(self, names::rollback) ||
           core::discard_exception();
}

namespace {

/// Runs `work` as a guarded part that ends its transaction on every way
/// out: after an `Exception` it rolls back and discards the error; any
/// other exception propagates after the rollback. Either way the rollback
/// runs while the error is being handled, as in an `except` block.
PartEnd run_guarded_part(PyObject* self, Step work)
{
    if (work())
        return PartEnd::completed;
    const bool caught = PyErr_ExceptionMatches(PyExc_Exception);
    bool rolled_back = false;
    core::clean_up_after_error(
        [&] { return rolled_back = rollback_quietly(self); });
    if (!caught || !rolled_back)
        return PartEnd::propagating;
    PyErr_Clear();
    return PartEnd::caught;
}

/// Commits, as a guarded part.
PartEnd commit_quietly(PyObject* self)
{
    return run_guarded_part(self, [&] { return commit(self); });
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

/// Opens a new connection through `self.connect()`, looked up on the
/// instance so that a subclass's own is the one used.
[[nodiscard]] bool reconnect(PyObject* self)
{
    return static_cast<bool>(call_method(self, names::connect.get()));
}

/// The first step of each run of an operation's first guarded part: a
/// connection that reports itself closed is replaced. `connect_failed` is set
/// when that reconnection raises.
[[nodiscard]] bool reopen_if_closed(PyObject* self, bool& connect_failed)
{
    const int closed = connection_closed(self);
    if (closed < 0)
        return false;
    if (!closed)
        return true;
    connect_failed = !reconnect(self);
    return !connect_failed;
}

} // namespace

PartEnd run_write(const Arguments& args, Step work)
{
    PyObject* self = args.self();
    bool connect_failed = false;
    return run_guarded_part(self, [&] {
        return reopen_if_closed(self, connect_failed) && work();
    });
}

// A failed reconnection ends the read at once.
PartEnd run_read(const Arguments& args, Step read)
{
    PyObject* self = args.self();
    bool connect_failed = false;
    auto attempt = [&] {
        return reopen_if_closed(self, connect_failed) && read();
    };
    const PartEnd first = run_guarded_part(self, attempt);
    if (first != PartEnd::caught || connect_failed)
        return first;
    const int lost = connection_lost(self);
    if (lost < 0)
        return PartEnd::propagating;
    if (!lost)
        return first;
    return run_guarded_part(self,
                            [&] { return reconnect(self) && attempt(); });
}

Ref write_result(PartEnd outcome)
{
    if (outcome == PartEnd::propagating)
        return Ref();
    return core::boolean(outcome == PartEnd::completed);
}

Ref commit_and_return(const Arguments& args, PyObject* value)
{
    if (commit_quietly(args.self()) == PartEnd::propagating)
        return Ref();
    return Ref::borrow(value);
}

bool roll_back_on_error(PyObject* self, Step step)
{
    return core::run_on_error(step, [&] { return rollback_quietly(self); });
}

} // namespace relstore
