// The interface both store classes share: `connect`, `close` and the six
// record operations, with the same parameters, annotations and exact-type
// tests. Each row is written here once; a store supplies only the bodies.
#pragma once

#include <array>

#include "function.hpp"
#include "store_support.hpp"

namespace core::store_interface {

inline constexpr Param self = {.name = "self"};

/// A parameter that takes exactly a `str`, annotated "str".
constexpr Param str_param(const char* name)
{
    return {.name = name, .type = ArgType::str, .annotation = "str"};
}

/// A parameter that takes exactly a `dict`, annotated "Dict[str, Any]".
constexpr Param dict_param(const char* name)
{
    return {
        .name = name, .type = ArgType::dict, .annotation = "Dict[str, Any]"};
}

inline constexpr Param self_only[] = {self};
inline constexpr Param by_data[] = {self, dict_param("license_data")};
inline constexpr Param by_key[] = {self, str_param("license_key")};
inline constexpr Param by_key_and_data[] = {self, str_param("license_key"),
                                            dict_param("update_data")};
inline constexpr Param by_key_and_hwid[] = {self, str_param("license_key"),
                                            str_param("hwid")};

/// `name(self) -> 'None'` with a store's body.
constexpr FunctionSpec returning_none(const char* name, Body body)
{
    return {.name = name,
            .params = self_only,
            .return_annotation = "None",
            .body = body};
}

constexpr FunctionSpec connect_function(Body body)
{
    return returning_none("connect", body);
}

constexpr FunctionSpec close_function(Body body)
{
    return returning_none("close", body);
}

inline StaticStr close_method("close");

/// The body of `close` for a store whose resource is `self.<attribute>`:
/// closes the resource when it is set, then sets the attribute to None.
template <const StaticStr& attribute> Ref close_body(const Arguments& args)
{
    return close_and_clear(args.self(), attribute.get(), close_method.get());
}

/// The record operations, in class order, with the bodies a store declares
/// under the same names as static members of `Records`.
template <class Records> constexpr auto record_operations()
{
    return std::array{
        FunctionSpec{.name = "create_license",
                     .params = by_data,
                     .return_annotation = "bool",
                     .body = Records::create_license},
        FunctionSpec{.name = "get_license",
                     .params = by_key,
                     .return_annotation = "Optional[Dict[str, Any]]",
                     .body = Records::get_license},
        FunctionSpec{.name = "update_license",
                     .params = by_key_and_data,
                     .return_annotation = "bool",
                     .body = Records::update_license},
        FunctionSpec{.name = "delete_license",
                     .params = by_key,
                     .return_annotation = "bool",
                     .body = Records::delete_license},
        FunctionSpec{.name = "add_hwid",
                     .params = by_key_and_hwid,
                     .return_annotation = "bool",
                     .body = Records::add_hwid},
        FunctionSpec{.name = "list_licenses",
                     .params = self_only,
                     .return_annotation = "List[Dict[str, Any]]",
                     .body = Records::list_licenses},
    };
}

/// The functions of a store class: its own first rows, the record
/// operations with the bodies of `Records`, then `close` of the resource in
/// `self.<resource>`.
template <class Records, const StaticStr& resource, std::size_t Own>
constexpr auto store_functions(const std::array<FunctionSpec, Own>& own_first)
{
    return join_tables(own_first, record_operations<Records>(),
                       std::array{close_function(close_body<resource>)});
}

} // namespace core::store_interface
