// Many callers on one MySQLDatabase: threads, greenlets under gevent's
// monkeypatching, and processes forked from the one that connected.
//
// - One call at a time. Every method that uses the connection enters the
//   store's turn first. A caller that finds another caller inside waits for
//   it to leave; a call that its own caller makes from inside a call
//   (add_hwid's update_license, a subclass method calling another, a log
//   handler) goes straight in. The uncontended path of a native thread
//   touches no Python object.
// - Who the caller is, asked at every call: the OS thread, or, while
//   `threading.get_ident` is replaced by a Python function (gevent's
//   monkeypatching) and greenlets are loaded, the current greenlet. A
//   watcher of the threading module's dict keeps that answer in one flag,
//   so a patch made after the store's first call, in a forked child or
//   after a reconnect counts from the next call on.
// - Waiting: on a `threading.Lock()` made when the first caller of its kind
//   has to wait, one for threads and one for greenlets: a thread's releases
//   the GIL, a greenlet's is gevent's and yields to the hub.
// - Forks: a child process starts with a fresh turn, and a connection the
//   store opened in another process is never used there (see
//   `inherited_connection`).
// - Where it lives: one `StoreState` per store object, in a table beside
//   the instance (nothing on its dict), dropped by a weak-reference callback
//   when the store goes.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "relstore/store.hpp"

namespace relstore {

/// Counted up in each child process by a fork handler (`watch_forks`).
inline std::atomic<unsigned> forks_seen{0};

/// The process generation: 0 in the process that loaded the module, one
/// more in each process forked from it.
inline unsigned process_generation() noexcept
{
    return forks_seen.load(std::memory_order_relaxed);
}

/// Counts forks from now on. For module execution.
void watch_forks() noexcept;

/// How add_hwid's open transaction stands (see transaction.hpp).
struct AddHwidWindow {
    bool open = false;
    /// The conflict or refusal a call in the window met, or empty: once
    /// set, the window's remaining calls send nothing.
    core::Ref ended_by;
    bool refused = false; // `ended_by` is a refusal rather than a conflict
};

/// Callers of one kind waiting for a store's turn.
struct Turnstile {
    core::Ref lock; // held by the store but while handed to a waiter
    int waiters = 0;
};

/// What one store object keeps between and across calls.
struct StoreState {
    // The turn: who is inside, how deeply nested, who waits. `owner` is the
    // OS thread or the address of the greenlet, which `owner_greenlet`
    // keeps alive so that no other greenlet can have it meanwhile.
    std::uintptr_t owner = 0;
    core::Ref owner_greenlet;
    int depth = 0;
    bool handed_off = false; // a turnstile was released for a waiter
    unsigned generation = 0;
    Turnstile threads;
    Turnstile greenlets;
    core::Ref weak_self; // whose callback drops this state

    bool has_waiters() const noexcept
    {
        return threads.waiters > 0 || greenlets.waiters > 0;
    }

    AddHwidWindow add_hwid;

    // The connection the store opened itself, and in which process.
    core::Ref opened_weak;      // a weak reference where the type has one
    PyObject* opened = nullptr; // else its identity only
    unsigned opened_generation = 0;
};

/// Whether every caller is known to be a native thread: `threading.get_ident`
/// is the interpreter's own, as the watcher of the threading module's dict
/// last saw. False before the watcher is set and while it cannot tell; the
/// callers are then asked for at each call.
inline bool native_callers_only = false;

/// The last store looked up, as most calls find the same one again.
struct LastLookup {
    PyObject* store = nullptr;
    StoreState* state = nullptr;
};
inline LastLookup last_lookup;

/// The state of `self`, made on first use; NULL after a failure.
StoreState* find_or_make_state(PyObject* self);

inline StoreState* state_of(PyObject* self)
{
    if (self == last_lookup.store)
        return last_lookup.state;
    return find_or_make_state(self);
}

/// The state of `self` in the table, or NULL; sets no error.
StoreState* look_up_state(PyObject* self) noexcept;

/// The state of `self` if it has one, or NULL: a plain lookup, which runs
/// no Python code and sets no error.
inline StoreState* existing_state(PyObject* self) noexcept
{
    if (self == last_lookup.store)
        return last_lookup.state;
    return look_up_state(self);
}

/// The state of a store that is inside a call (entered by `Turn`).
inline StoreState& state_of_entered(PyObject* self) noexcept
{
    StoreState* state = existing_state(self);
    assert(state && "state_of_entered outside a Turn");
    return *state;
}

/// Who calls: an OS thread or a greenlet (see callers.cpp).
struct Caller;

/// One caller's time inside a store: `enter` waits for the turn, the
/// destructor gives it back.
class Turn {
public:
    explicit Turn(StoreState& state) noexcept : state_(state) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn()
    {
        // A fork made meanwhile gave the child a fresh turn, not this one.
        if (!entered_ || generation_ != state_.generation ||
            --state_.depth > 0)
            return;
        state_.owner = 0;
        if (state_.owner_greenlet)
            state_.owner_greenlet = core::Ref(); // alive: it is running
        if (state_.has_waiters())
            hand_off();
    }

    /// Waits, when another caller is inside; false with the error set
    /// (a KeyboardInterrupt while waiting).
    [[nodiscard]] bool enter()
    {
        // The common case, a native thread finding the store free, inline.
        if (state_.generation == process_generation() && native_callers_only &&
            state_.depth == 0 && !state_.handed_off) {
            state_.owner = static_cast<std::uintptr_t>(pthread_self());
            state_.depth = 1;
            entered_ = true;
            generation_ = state_.generation;
            return true;
        }
        return enter_otherwise();
    }

private:
    [[nodiscard]] bool enter_otherwise();
    [[nodiscard]] bool enter_as(Caller& caller);
    [[nodiscard]] bool try_enter(Caller& caller) noexcept;
    [[nodiscard]] bool wait(Caller& caller);
    [[nodiscard]] bool enter_after_fork(Caller& caller,
                                        const Ref& parents_lock);
    void give_back_unused_hand_off(Turnstile& turnstile) noexcept;
    void hand_off() noexcept;

    StoreState& state_;
    bool entered_ = false;
    unsigned generation_ = 0;
};

/// The body `body`, run inside the store's turn.
template <core::Body body> Ref one_caller_at_a_time(const Arguments& args)
{
    StoreState* state = state_of(args.self());
    if (!state)
        return Ref();
    Turn turn(*state);
    if (!turn.enter())
        return Ref();
    return body(args);
}

/// Records `connection` as the one the store opened, in this process.
void remember_opened(PyObject* self, PyObject* connection) noexcept;

/// Whether the store may hold a connection it opened in another process:
/// one that it opened before a fork. A lookup, no Python code;
/// `inherited_connection` tells.
inline bool may_hold_inherited(PyObject* self) noexcept
{
    const StoreState* state = existing_state(self);
    return state && state->opened &&
           state->opened_generation != process_generation();
}

/// The INFO record of a call that replaced a connection inherited across a
/// fork.
inline constexpr const char* reopened_after_fork =
    "reconnected: the connection was opened by the process this one was "
    "forked from";

/// Whether `connection` is one the store opened in another process: it is
/// then the parent's, and nothing may be sent on it here.
bool inherited_connection(PyObject* self, PyObject* connection) noexcept;

/// Keeps an inherited connection alive for the rest of the process, so
/// that no finalizer of the client sends anything on the parent's session.
[[nodiscard]] bool keep_inherited(PyObject* connection);

} // namespace relstore
