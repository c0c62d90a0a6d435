// One caller at a time per store, and forked children: see callers.hpp.
#include "relstore/callers.hpp"

#include <memory>

#include "core/context.hpp"

namespace relstore {

namespace {

using core::call_method;

void count_fork() noexcept
{
    forks_seen.fetch_add(1, std::memory_order_relaxed);
}

namespace names_here {
inline StaticStr threading("threading");
inline StaticStr lock("Lock");
inline StaticStr get_ident("get_ident");
inline StaticStr acquire("acquire");
inline StaticStr release("release");
} // namespace names_here

// --- The table of states ----------------------------------------------------

// Each store's state, in a capsule that deletes it, by the store's address
// as an int; an entry leaves when its store is deallocated, before the
// address can be reused. A dict, and no C++ container, so that the module
// needs nothing of the C++ library beyond what old systems have.
constexpr const char* state_capsule_name = "ridadov.relstore.StoreState";

/// Never released: states hold references, which must not be released
/// after the interpreter has gone.
PyObject* state_table = nullptr;

void delete_state(PyObject* capsule)
{
    delete static_cast<StoreState*>(
        PyCapsule_GetPointer(capsule, state_capsule_name));
}

/// The state kept for the store at `address`, or NULL (no error set).
StoreState* state_at(PyObject* address) noexcept
{
    PyObject* capsule = nullptr;
    if (!state_table ||
        PyDict_GetItemRef(state_table, address, &capsule) <= 0) {
        PyErr_Clear();
        return nullptr;
    }
    auto* state = static_cast<StoreState*>(
        PyCapsule_GetPointer(capsule, state_capsule_name));
    Py_DECREF(capsule); // the table keeps it
    return state;
}

StoreState* find_state(PyObject* self) noexcept
{
    if (self == last_lookup.store)
        return last_lookup.state;
    Ref address = Ref::steal(PyLong_FromVoidPtr(self));
    StoreState* state = address ? state_at(address.get()) : nullptr;
    PyErr_Clear();
    if (state)
        last_lookup = {self, state};
    return state;
}

/// Keeps `state` for `self`; false with the error set.
[[nodiscard]] bool keep_state(PyObject* self,
                              std::unique_ptr<StoreState> state)
{
    if (!state_table && !(state_table = PyDict_New()))
        return false;
    Ref address = Ref::steal(PyLong_FromVoidPtr(self));
    if (!address)
        return false;
    Ref capsule = Ref::steal(
        PyCapsule_New(state.get(), state_capsule_name, delete_state));
    if (!capsule)
        return false;
    state.release(); // the capsule owns it now
    return PyDict_SetItem(state_table, address.get(), capsule.get()) == 0;
}

/// The weak-reference callback of a store: drops its state. The callback's
/// own object is the store's address, as an int.
PyObject* drop_state(PyObject* address, PyObject* /*weakref*/)
{
    last_lookup = {};
    if (state_table && PyDict_DelItem(state_table, address) < 0)
        PyErr_Clear(); // a state that failed to be kept
    Py_RETURN_NONE;
}

PyMethodDef drop_state_def = {"_drop_store_state", drop_state, METH_O,
                              nullptr};

/// A weak reference to `self` whose callback drops its state.
Ref weak_reference_dropping_state(PyObject* self)
{
    Ref address = Ref::steal(PyLong_FromVoidPtr(self));
    if (!address)
        return Ref();
    Ref callback = Ref::steal(PyCFunction_New(&drop_state_def, address.get()));
    if (!callback)
        return Ref();
    return Ref::steal(PyWeakref_NewRef(self, callback.get()));
}

/// `threading.Lock()`, acquired: a store's turnstile, which callers wait on
/// and a caller leaving with waiters releases.
Ref held_turnstile(PyObject* threading)
{
    Ref lock = call_method(threading, names_here::lock.get());
    if (!lock || !call_method(lock, names_here::acquire.get(), Py_False))
        return Ref();
    return lock;
}

/// A new state for `self`: its turnstile, held, and whether its callers
/// are greenlets.
std::unique_ptr<StoreState> new_state(PyObject* self)
{
    auto state = std::make_unique<StoreState>();
    state->generation = process_generation();
    Ref threading = Ref::steal(PyImport_Import(names_here::threading.get()));
    Ref get_ident = core::get_attr(threading, names_here::get_ident.get());
    if (!get_ident)
        return nullptr;
    state->cooperative = !PyCFunction_Check(get_ident.get());
    if (state->cooperative)
        state->get_ident = std::move(get_ident);
    state->turnstile = held_turnstile(threading.get());
    if (!state->turnstile)
        return nullptr;
    state->weak_self = weak_reference_dropping_state(self);
    if (!state->weak_self)
        return nullptr;
    return state;
}

// --- The turn ---------------------------------------------------------------

/// Who calls, into `caller`: the OS thread, or what a replaced
/// `get_ident` answers (an int, such as a greenlet's id). False after a
/// failure.
[[nodiscard]] bool current_caller(const StoreState& state,
                                  std::uintptr_t& caller)
{
    if (!state.cooperative) {
        caller = static_cast<std::uintptr_t>(pthread_self());
        return true;
    }
    Ref ident = core::call(state.get_ident);
    if (!ident)
        return false;
    // Any hashable answer will do: equal idents hash equally.
    const Py_hash_t hash = PyObject_Hash(ident.get());
    caller = static_cast<std::uintptr_t>(hash);
    return hash != -1 || !PyErr_Occurred();
}

/// In a forked child: the turn as it stood at the fork means nothing, as
/// the callers inside or waiting were threads of the parent.
[[nodiscard]] bool start_afresh_after_fork(StoreState& state)
{
    state.generation = process_generation();
    state.owner = 0;
    state.depth = 0;
    state.waiters = 0;
    state.handed_off = false;
    state.add_hwid.open = false;
    state.add_hwid.ended_by = Ref();
    Ref threading = Ref::steal(PyImport_Import(names_here::threading.get()));
    Ref turnstile = threading ? held_turnstile(threading.get()) : Ref();
    if (!turnstile)
        return false;
    state.turnstile = std::move(turnstile);
    return true;
}

} // namespace

void watch_forks() noexcept
{
    static bool watching = false;
    if (!watching)
        watching = pthread_atfork(nullptr, nullptr, count_fork) == 0;
}

StoreState* find_or_make_state(PyObject* self)
{
    if (StoreState* state = find_state(self))
        return state;
    std::unique_ptr<StoreState> made = new_state(self);
    if (!made)
        return nullptr;
    // Making it ran Python code: another caller may have made one first.
    if (StoreState* state = find_state(self))
        return state;
    StoreState* state = made.get();
    if (!keep_state(self, std::move(made)))
        return nullptr;
    return state;
}

bool Turn::enter_otherwise()
{
    if (state_.generation != process_generation() &&
        !start_afresh_after_fork(state_))
        return false;
    std::uintptr_t caller = 0;
    if (!current_caller(state_, caller))
        return false;
    if (state_.depth > 0 && state_.owner == caller)
        ++state_.depth;
    else if (state_.depth == 0 && !state_.handed_off)
        state_.owner = caller, state_.depth = 1;
    else if (!wait(caller))
        return false;
    entered_ = true;
    generation_ = state_.generation;
    return true;
}

bool Turn::wait(std::uintptr_t caller)
{
    // The turnstile is held by the store while nobody waits; a caller
    // leaving with waiters releases it, and the waiter whose acquire
    // succeeds takes the turn.
    Ref turnstile = Ref::borrow(state_.turnstile.get());
    ++state_.waiters;
    const bool acquired =
        static_cast<bool>(call_method(turnstile, names_here::acquire.get()));
    --state_.waiters;
    if (!acquired)
        return false;
    state_.handed_off = false;
    state_.owner = caller;
    state_.depth = 1;
    return true;
}

void Turn::hand_off() noexcept
{
    state_.handed_off = true;
    Ref turnstile = Ref::borrow(state_.turnstile.get());
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    // Releasing a lock this store holds does not fail; if a replaced
    // threading module's lock does, its error is not the call's.
    if (!call_method(turnstile, names_here::release.get()))
        PyErr_WriteUnraisable(turnstile.get());
    PyErr_SetRaisedException(pending.release());
}

// --- Connections across a fork ----------------------------------------------

void remember_opened(PyObject* self, PyObject* connection) noexcept
{
    StoreState* state = find_state(self);
    if (!state)
        return;
    state->opened_generation = process_generation();
    state->opened = connection;
    state->opened_weak = Ref();
    if (PyType_SUPPORTS_WEAKREFS(Py_TYPE(connection))) {
        state->opened_weak = Ref::steal(PyWeakref_NewRef(connection, nullptr));
        if (!state->opened_weak)
            PyErr_Clear(); // the identity alone then tells it
    }
}

bool inherited_connection(PyObject* self, PyObject* connection) noexcept
{
    if (!may_hold_inherited(self))
        return false;
    StoreState* state = find_state(self);
    if (connection != state->opened)
        return false;
    if (!state->opened_weak)
        return true;
    PyObject* referent = nullptr;
    if (PyWeakref_GetRef(state->opened_weak.get(), &referent) < 0)
        PyErr_Clear();
    Py_XDECREF(referent);
    return referent == connection;
}

bool keep_inherited(PyObject* connection)
{
    static PyObject* kept = nullptr; // never released: see above
    if (!kept && !(kept = PyList_New(0)))
        return false;
    return PyList_Append(kept, connection) == 0;
}

} // namespace relstore
