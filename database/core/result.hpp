// The value of a step that can fail, for steps whose answer is not itself
// a Python object: a `Ref` already carries its failure (empty, error set),
// and `Truth` (calls.hpp) is the answer of a test. Anything else a step
// finds out (which of several cases it met, a small struct) comes back as
// a `Result`: the value, or "failed, with the Python error set". An answer
// that may be absent without anything having failed is a `std::optional`
// inside, never a failed `Result`.
#pragma once

#include <Python.h>

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>

namespace core {

/// The tag of a failed `Result`: `return core::failure;` after a step that
/// set the Python error.
struct Failure {};
inline constexpr Failure failure{};

template <class T> class [[nodiscard]] Result {
public:
    // Implicit, so that a step reads `return value;` or `return failure;`.
    Result(T value) noexcept(std::is_nothrow_move_constructible_v<T>)
        : value_(std::move(value))
    {
    }
    Result(Failure) noexcept
    {
        assert(PyErr_Occurred() && "a failed Result without its error set");
    }

    bool failed() const noexcept { return !value_.has_value(); }

    /// The value; only when the step did not fail.
    T& operator*() noexcept
    {
        assert(!failed());
        return *value_;
    }
    const T& operator*() const noexcept
    {
        assert(!failed());
        return *value_;
    }
    T* operator->() noexcept { return &**this; }
    const T* operator->() const noexcept { return &**this; }

    /// Moves the value into `target` and returns true, or returns false
    /// when the step failed: the bridge to a step that reports by `bool`.
    [[nodiscard]] bool into(T& target) noexcept
    {
        if (failed())
            return false;
        target = std::move(*value_);
        return true;
    }

private:
    std::optional<T> value_;
};

} // namespace core
