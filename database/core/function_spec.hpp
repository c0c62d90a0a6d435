// The static records of the module functions, one row per function, and the
// compile-time checks of a table of them.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "core/ref.hpp"

namespace core {

/// The exact type an argument must have.
enum class ArgType : unsigned char { any, str, dict };

/// One named parameter of a function record.
struct Param {
    const char* name = nullptr;
    ArgType type = ArgType::any;
    const char* annotation = nullptr; // nullptr: not annotated
};

/// The most named parameters (`self` included) a function may have.
inline constexpr std::size_t max_params = 4;

/// Up to `Capacity` items, copied from an array: a list of more items does
/// not compile, so no table row can overflow the binder's fixed arrays.
template <class T, std::size_t Capacity> class BoundedList {
public:
    constexpr BoundedList() noexcept = default;
    template <std::size_t N>
        requires(N <= Capacity)
    constexpr BoundedList(const T (&items)[N]) noexcept : size_(N)
    {
        for (std::size_t i = 0; i < N; ++i)
            items_[i] = items[i];
    }

    constexpr std::size_t size() const noexcept { return size_; }
    constexpr bool empty() const noexcept { return size_ == 0; }
    constexpr const T& operator[](std::size_t i) const { return items_[i]; }
    constexpr const T* begin() const noexcept { return items_.data(); }
    constexpr const T* end() const noexcept { return items_.data() + size_; }

private:
    std::array<T, Capacity> items_{};
    std::size_t size_ = 0;
};

/// Named parameters, `self` first.
using ParamList = BoundedList<Param, max_params>;
/// Texts of the defaults of the last parameters (`self` never has one).
using DefaultList = BoundedList<const char*, max_params - 1>;

class Arguments;
/// What a function runs once its arguments are bound.
using BodyFunction = Ref(const Arguments&);
using Body = BodyFunction*;

/// The static record of one function.
struct FunctionSpec {
    const char* name = nullptr;
    ParamList params{};
    const char* return_annotation = nullptr; // nullptr: none
    const char* var_keyword = nullptr;       // name of `**parameter`, if any
    DefaultList defaults{};
    Body body = nullptr;

    /// The number of leading parameters without a default.
    constexpr std::size_t required() const
    {
        return params.size() - defaults.size();
    }
};

/// The names of the parameters of `spec`, in order, `self` first.
inline std::vector<const char*> param_names(const FunctionSpec& spec)
{
    std::vector<const char*> names;
    for (const Param& param : spec.params)
        names.push_back(param.name);
    return names;
}

namespace detail {

/// Not constexpr: reaching it while a table is checked at compile time
/// stops the build at the failed check, whose reason is the argument.
inline void table_check_failed(const char* /*reason*/) {}

consteval bool same_text(const char* a, const char* b)
{
    return std::string_view(a) == std::string_view(b);
}

consteval bool is_empty(const char* text)
{
    return !text || *text == '\0';
}

consteval void check_names(const FunctionSpec& spec)
{
    for (std::size_t i = 0; i < spec.params.size(); ++i) {
        if (is_empty(spec.params[i].name))
            table_check_failed("every parameter has a name");
        for (std::size_t k = 0; k < i; ++k) {
            if (same_text(spec.params[k].name, spec.params[i].name))
                table_check_failed("parameter names differ");
        }
        if (spec.var_keyword &&
            same_text(spec.params[i].name, spec.var_keyword))
            table_check_failed("the ** name differs from the parameters");
    }
}

consteval void check_function(const FunctionSpec& spec)
{
    if (is_empty(spec.name))
        table_check_failed("a function has a name");
    if (spec.params.size() > max_params)
        table_check_failed("at most max_params parameters");
    if (spec.params.empty() || !same_text(spec.params[0].name, "self"))
        table_check_failed("the first parameter is self");
    if (spec.defaults.size() >= spec.params.size())
        table_check_failed("defaults only for the parameters after self");
    if (spec.var_keyword && is_empty(spec.var_keyword))
        table_check_failed("a ** parameter has a name");
    check_names(spec);
}

} // namespace detail

/// True for a class table (with `__init__`) whose rows the binder and the
/// signature builder can serve; run by `static_assert`, where a failed check
/// names its reason.
consteval bool is_valid_table(std::span<const FunctionSpec> table)
{
    bool has_init = false;
    for (std::size_t i = 0; i < table.size(); ++i) {
        detail::check_function(table[i]);
        has_init = has_init || detail::same_text(table[i].name, "__init__");
        for (std::size_t k = 0; k < i; ++k) {
            if (detail::same_text(table[k].name, table[i].name))
                detail::table_check_failed("function names differ");
        }
    }
    // Construction calls the class's `__init__` directly (construction.cpp).
    if (!has_init)
        detail::table_check_failed("a class table has __init__");
    return true;
}

/// The rows of several tables, in order, as one table.
template <std::size_t... Sizes>
constexpr auto join_tables(const std::array<FunctionSpec, Sizes>&... parts)
{
    std::array<FunctionSpec, (Sizes + ...)> table{};
    std::size_t next = 0;
    for (auto part : {std::span<const FunctionSpec>(parts)...}) {
        for (const FunctionSpec& row : part)
            table[next++] = row;
    }
    return table;
}

} // namespace core
