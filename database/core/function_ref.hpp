// A non-owning reference to a callable, so that a function taking a step of
// work (a lambda) can live in a .cpp file instead of a header template. The
// callable must outlive the reference: pass lambdas as arguments, never
// keep a FunctionRef beyond the call it was given to.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace core {

template <class Signature> class FunctionRef;

template <class Result, class... Args> class FunctionRef<Result(Args...)> {
public:
    template <class Callable>
        requires(!std::is_same_v<std::remove_cvref_t<Callable>, FunctionRef> &&
                 std::is_invocable_r_v<Result, Callable&, Args...>)
    FunctionRef(Callable&& callable) noexcept // NOLINT: converts implicitly
        : object_(const_cast<void*>(
              static_cast<const void*>(std::addressof(callable)))),
          invoke_([](void* object, Args... args) -> Result {
              return (*static_cast<std::remove_reference_t<Callable>*>(
                  object))(std::forward<Args>(args)...);
          })
    {
    }

    Result operator()(Args... args) const
    {
        return invoke_(object_, std::forward<Args>(args)...);
    }

private:
    void* object_;
    Result (*invoke_)(void*, Args...);
};

} // namespace core
