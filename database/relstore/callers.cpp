// One caller at a time per store, and forked children: see callers.hpp.
#include "relstore/callers.hpp"

#include <memory>

#include "core/context.hpp"
#include "core/result.hpp"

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
inline StaticStr greenlet("greenlet");
inline StaticStr getcurrent("getcurrent");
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

} // namespace

StoreState* look_up_state(PyObject* self) noexcept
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

namespace {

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

// --- Whether the callers are greenlets ------------------------------------

/// Whether the watcher of the threading module's dict is set and the
/// dict it watches is still that module's: `native_callers_only` is then
/// up to date.
bool watching_threading = false;
int threading_watcher = -1;

bool is_get_ident(PyObject* key) noexcept
{
    return key == names_here::get_ident.get() ||
           (key && PyUnicode_Check(key) &&
            PyUnicode_CompareWithASCIIString(key, "get_ident") == 0);
}

/// Whether `get_ident` is the interpreter's own, a built-in function;
/// gevent's replacement is a Python function.
bool is_native_get_ident(PyObject* get_ident) noexcept
{
    return get_ident && PyCFunction_Check(get_ident);
}

/// The watcher's callback: runs before each change of the threading
/// module's dict, on the thread that makes it, with the GIL held.
int on_threading_change(PyDict_WatchEvent event, PyObject* /*dict*/,
                        PyObject* key, PyObject* new_value) noexcept
{
    switch (event) {
    case PyDict_EVENT_ADDED:
    case PyDict_EVENT_MODIFIED:
    case PyDict_EVENT_DELETED: // `new_value` is NULL
        if (is_get_ident(key))
            native_callers_only = is_native_get_ident(new_value);
        break;
    default: // cleared, cloned into or gone: each call asks from now on
        watching_threading = false;
        native_callers_only = false;
        break;
    }
    return 0;
}

/// Sets the watcher on the dict of `threading`, a module, and reads its
/// `get_ident` as it is now. A watcher that cannot be set leaves every
/// call to look for itself.
void watch_threading(PyObject* threading) noexcept
{
    if (watching_threading || !PyModule_Check(threading))
        return;
    if (threading_watcher < 0 &&
        (threading_watcher = PyDict_AddWatcher(on_threading_change)) < 0) {
        PyErr_Clear();
        return;
    }
    PyObject* dict = PyModule_GetDict(threading);
    if (PyDict_Watch(threading_watcher, dict) < 0) {
        PyErr_Clear();
        return;
    }
    watching_threading = true;
    PyObject* get_ident = nullptr;
    if (PyDict_GetItemRef(dict, names_here::get_ident.get(), &get_ident) < 0)
        PyErr_Clear();
    native_callers_only = is_native_get_ident(get_ident);
    Py_XDECREF(get_ident);
}

/// Whether `threading.get_ident` is replaced, read from the module now. A
/// module not loaded, or an `Exception` from reading it, counts as not
/// replaced; anything else (KeyboardInterrupt) fails.
core::Truth get_ident_replaced_now() noexcept
{
    Ref threading =
        Ref::steal(PyImport_GetModule(names_here::threading.get()));
    Ref get_ident =
        threading ? Ref::steal(PyObject_GetAttr(threading.get(),
                                                names_here::get_ident.get()))
                  : Ref();
    if (!get_ident)
        return core::Truth(
            !PyErr_Occurred() || core::discard_exception() ? 0 : -1);
    return core::Truth(!is_native_get_ident(get_ident.get()));
}

/// Whether the callers may be greenlets: `threading.get_ident` replaced.
core::Truth callers_may_be_greenlets() noexcept
{
    return watching_threading ? core::Truth(!native_callers_only)
                              : get_ident_replaced_now();
}

/// `greenlet.getcurrent`, once the greenlet module is loaded; else NULL.
/// An `Exception` from reading it counts as not loaded; anything else
/// (KeyboardInterrupt) fails.
core::Result<PyObject*> greenlet_getcurrent()
{
    static core::StaticRef getcurrent; // never released: see above
    if (!getcurrent) {
        Ref module =
            Ref::steal(PyImport_GetModule(names_here::greenlet.get()));
        Ref found = module
                        ? core::get_attr(module, names_here::getcurrent.get())
                        : Ref();
        if (found)
            getcurrent.keep(std::move(found));
        else if (PyErr_Occurred() && !core::discard_exception())
            return core::failure;
    }
    return getcurrent.get();
}

/// A new state for `self`; the first also starts watching the threading
/// module.
std::unique_ptr<StoreState> new_state(PyObject* self)
{
    auto state = std::make_unique<StoreState>();
    state->generation = process_generation();
    Ref threading = Ref::steal(PyImport_Import(names_here::threading.get()));
    if (!threading)
        return nullptr;
    watch_threading(threading.get());
    state->weak_self = weak_reference_dropping_state(self);
    if (!state->weak_self)
        return nullptr;
    return state;
}

// --- The turn ---------------------------------------------------------------

/// `threading.Lock()`, acquired: a turnstile, which callers wait on and a
/// caller leaving with waiters releases. Made by the threading module as it
/// is now, so that a greenlet's is gevent's.
Ref held_lock()
{
    Ref threading = Ref::steal(PyImport_Import(names_here::threading.get()));
    Ref lock = call_method(threading, names_here::lock.get());
    if (!lock || !call_method(lock, names_here::acquire.get(), Py_False))
        return Ref();
    return lock;
}

/// Wakes one caller waiting on `turnstile`, whether the store holds it or
/// has released it for a waiter that has not taken it yet: a free lock is
/// taken first, so that the one release wakes exactly one.
void wake_one_waiter(Turnstile& turnstile) noexcept
{
    if (turnstile.waiters == 0 || !turnstile.lock)
        return;
    Ref lock = Ref::borrow(turnstile.lock.get());
    if (!call_method(lock, names_here::acquire.get(), Py_False) ||
        !call_method(lock, names_here::release.get()))
        PyErr_WriteUnraisable(lock.get());
}

/// In a forked child: the turn as it stood at the fork means nothing, as
/// the callers inside or waiting were the parent's. A fork under gevent
/// goes on with every greenlet, and those that waited for the turn wait on
/// a turnstile that nobody here will hand over: one is woken, and passes
/// the wake-up on to the next (`Turn::wait`).
void start_afresh_after_fork(StoreState& state) noexcept
{
    wake_one_waiter(state.threads);
    wake_one_waiter(state.greenlets);
    state.generation = process_generation();
    state.owner = 0;
    state.owner_greenlet = Ref();
    state.depth = 0;
    state.handed_off = false;
    state.threads = Turnstile();
    state.greenlets = Turnstile();
    state.add_hwid.open = false;
    state.add_hwid.ended_by = Ref();
}

} // namespace

/// The OS thread, or the current greenlet, which `greenlet` holds.
struct Caller {
    std::uintptr_t id = 0;
    Ref greenlet;
};

namespace {

/// Who calls, into `caller`: the current greenlet while the callers may be
/// greenlets and their module is loaded, else the OS thread. False after a
/// failure.
[[nodiscard]] bool identify(Caller& caller)
{
    const core::Truth greenlets = callers_may_be_greenlets();
    if (greenlets.failed())
        return false;
    PyObject* getcurrent = nullptr;
    if (greenlets) {
        const core::Result<PyObject*> found = greenlet_getcurrent();
        if (found.failed())
            return false;
        getcurrent = *found;
    }
    if (!getcurrent) {
        caller.id = static_cast<std::uintptr_t>(pthread_self());
        return true;
    }
    // Compared by address: the greenlet is kept alive while it is inside.
    // A live greenlet object and a live thread's descriptor never share one.
    caller.greenlet = Ref::steal(PyObject_CallNoArgs(getcurrent));
    caller.id = reinterpret_cast<std::uintptr_t>(caller.greenlet.get());
    return static_cast<bool>(caller.greenlet);
}

Turnstile& turnstile_of(StoreState& state, const Caller& caller) noexcept
{
    return caller.greenlet ? state.greenlets : state.threads;
}

void take_turn(StoreState& state, Caller& caller) noexcept
{
    state.owner = caller.id;
    state.owner_greenlet = std::move(caller.greenlet);
    state.depth = 1;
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
    if (StoreState* state = look_up_state(self))
        return state;
    std::unique_ptr<StoreState> made = new_state(self);
    if (!made)
        return nullptr;
    // Making it ran Python code: another caller may have made one first.
    if (StoreState* state = look_up_state(self))
        return state;
    StoreState* state = made.get();
    if (!keep_state(self, std::move(made)))
        return nullptr;
    return state;
}

bool Turn::enter_otherwise()
{
    if (state_.generation != process_generation())
        start_afresh_after_fork(state_);
    Caller caller;
    if (!identify(caller))
        return false;
    return enter_as(caller);
}

bool Turn::enter_as(Caller& caller)
{
    if (!try_enter(caller)) {
        // Making a turnstile runs Python code, meanwhile the turn may change
        // hands: look again after.
        Turnstile& turnstile = turnstile_of(state_, caller);
        if (!turnstile.lock) {
            Ref lock = held_lock();
            if (!lock)
                return false;
            if (!turnstile.lock)
                turnstile.lock = std::move(lock);
        }
        if (!try_enter(caller) && !wait(caller))
            return false;
    }
    entered_ = true;
    generation_ = state_.generation;
    return true;
}

bool Turn::try_enter(Caller& caller) noexcept
{
    if (state_.depth > 0 && state_.owner == caller.id) {
        ++state_.depth;
        return true;
    }
    if (state_.depth > 0 || state_.handed_off)
        return false;
    take_turn(state_, caller);
    return true;
}

bool Turn::wait(Caller& caller)
{
    // A turnstile is held by the store while nobody waits on it; a caller
    // leaving with waiters releases one, and the waiter whose acquire
    // succeeds takes the turn.
    Turnstile& turnstile = turnstile_of(state_, caller);
    Ref lock = Ref::borrow(turnstile.lock.get());
    const unsigned generation = state_.generation;
    ++turnstile.waiters;
    const bool acquired =
        static_cast<bool>(call_method(lock, names_here::acquire.get()));
    if (state_.generation != generation)
        return acquired && enter_after_fork(caller, lock);
    --turnstile.waiters;
    if (!acquired) {
        give_back_unused_hand_off(turnstile);
        return false;
    }
    state_.handed_off = false;
    take_turn(state_, caller);
    return true;
}

bool Turn::enter_after_fork(Caller& caller, const Ref& parents_lock)
{
    // Woken in a child started afresh: the turnstile is the parent's, and
    // this process's turn has its own. Releasing the parent's wakes the
    // next caller copied into this process waiting on it.
    if (!call_method(parents_lock, names_here::release.get()))
        PyErr_WriteUnraisable(parents_lock.get());
    return enter_as(caller);
}

void Turn::give_back_unused_hand_off(Turnstile& turnstile) noexcept
{
    // A waiter stopped by an exception (a KeyboardInterrupt, gevent's
    // Timeout or kill) may be the one a leaving caller released the
    // turnstile for. Taking it back then and passing the turn on keeps
    // the store from waiting for nobody.
    if (!state_.handed_off || !turnstile.lock)
        return;
    Ref lock = Ref::borrow(turnstile.lock.get());
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    Ref taken = call_method(lock, names_here::acquire.get(), Py_False);
    if (!taken)
        PyErr_WriteUnraisable(lock.get());
    else if (taken.get() == Py_True) {
        state_.handed_off = false;
        if (state_.has_waiters())
            hand_off();
    }
    PyErr_SetRaisedException(pending.release());
}

void Turn::hand_off() noexcept
{
    state_.handed_off = true;
    Turnstile& turnstile =
        state_.threads.waiters > 0 ? state_.threads : state_.greenlets;
    Ref lock = Ref::borrow(turnstile.lock.get());
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    // Releasing a lock this store holds does not fail; if a replaced
    // threading module's lock does, its error is not the call's.
    if (!call_method(lock, names_here::release.get()))
        PyErr_WriteUnraisable(lock.get());
    PyErr_SetRaisedException(pending.release());
}

// --- Connections across a fork ----------------------------------------------

void remember_opened(PyObject* self, PyObject* connection) noexcept
{
    StoreState* state = look_up_state(self);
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
    StoreState* state = look_up_state(self);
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
