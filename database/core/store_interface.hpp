// The interface both store classes share: `connect`, `close` and the six
// record operations, with the same parameters, annotations and exact-type
// tests. Each row is written here once; a store supplies only the bodies.
#pragma once

#include <array>

#include "function.hpp"

namespace core::store_interface {

inline constexpr Param self_only[] = {{.name = "self"}};

inline constexpr Param license_key = {
    .name = "license_key", .type = ArgType::str, .annotation = "str"};
inline constexpr Param record_data(const char* name)
{
    return {
        .name = name, .type = ArgType::dict, .annotation = "Dict[str, Any]"};
}

inline constexpr Param by_data[] = {{.name = "self"},
                                    record_data("license_data")};
inline constexpr Param by_key[] = {{.name = "self"}, license_key};
inline constexpr Param by_key_and_data[] = {
    {.name = "self"}, license_key, record_data("update_data")};
inline constexpr Param by_key_and_hwid[] = {
    {.name = "self"},
    license_key,
    {.name = "hwid", .type = ArgType::str, .annotation = "str"}};

/// `connect(self) -> 'None'` with a store's body.
constexpr FunctionSpec connect_function(Body body)
{
    return {.name = "connect",
            .params = self_only,
            .return_annotation = "None",
            .body = body};
}

/// `close(self) -> 'None'` with a store's body.
constexpr FunctionSpec close_function(Body body)
{
    return {.name = "close",
            .params = self_only,
            .return_annotation = "None",
            .body = body};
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
/// operations with the bodies of `Records`, then `close`.
template <class Records, std::size_t Own>
constexpr auto store_functions(const std::array<FunctionSpec, Own>& own_first,
                               Body close)
{
    return join_tables(own_first, record_operations<Records>(),
                       std::array{close_function(close)});
}

} // namespace core::store_interface
