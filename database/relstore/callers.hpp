// Many callers on one MySQLDatabase: threads, greenlets under gevent's
// monkeypatching, and processes forked from the one that connected.
//
// - One call at a time. Every method that uses the connection enters the
//   store's turn first. A caller that finds another caller inside waits for
//   it to leave; a call that its own caller makes from inside a call
//   (add_hwid's update_license, a subclass method calling another, a log
//   handler) goes straight in. The uncontended path touches no Python
//   object. Waiting uses a `threading.Lock()`, looked up when the store is
//   first used, so that it releases the GIL for native threads and yields
//   to the hub under gevent.
// - Who the caller is: the OS thread, or, where `threading.get_ident` has
//   been replaced by a Python function (gevent's monkeypatching), whatever
//   that function answers, the greenlet. Patch before a store's first call.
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

/// What one store object keeps between and across calls.
struct StoreState {
    // The turn: who is inside, how deeply nested, who waits.
    std::uintptr_t owner = 0;
    int depth = 0;
    int waiters = 0;
    bool handed_off = false; // the turnstile was released for a waiter
    bool cooperative = false;
    unsigned generation = 0;
    core::Ref turnstile; // a threading.Lock(), held but for a hand-off
    core::Ref get_ident; // threading.get_ident, when cooperative
    core::Ref weak_self; // whose callback drops this state

    AddHwidWindow add_hwid;

    // The connection the store opened itself, and in which process.
    core::Ref opened_weak;      // a weak reference where the type has one
    PyObject* opened = nullptr; // else its identity only
    unsigned opened_generation = 0;
};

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

/// The state of a store that is inside a call (entered by `Turn`).
inline StoreState& state_of_entered(PyObject* self) noexcept
{
    StoreState* state = state_of(self);
    assert(state && "state_of_entered outside a Turn");
    return *state;
}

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
        if (state_.waiters > 0)
            hand_off();
    }

    /// Waits, when another caller is inside; false with the error set
    /// (a KeyboardInterrupt while waiting).
    [[nodiscard]] bool enter()
    {
        // The common case, a native thread finding the store free, inline.
        if (state_.generation == process_generation() && !state_.cooperative &&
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
    [[nodiscard]] bool wait(std::uintptr_t caller);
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
/// one that it opened before a fork. Cheap; `inherited_connection` tells.
inline bool may_hold_inherited(PyObject* self) noexcept
{
    const StoreState* state = state_of(self);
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
