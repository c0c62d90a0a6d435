// The interface both store classes share: `connect`, `close` and the
// record operations, with the same parameters, annotations and exact-type
// tests. Each row is written here once; a store supplies only the bodies.
#pragma once

#include <array>

#include "core/function.hpp"
#include "core/module.hpp"
#include "store/support.hpp"

namespace store {

using core::ArgType;
using core::Arguments;
using core::Body;
using core::FunctionSpec;
using core::Param;
using core::ParamList;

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

/// `name(<params>) -> <returns>` with a store's body: a row with no
/// `**parameter` and no defaults.
constexpr FunctionSpec method(const char* name, ParamList params,
                              const char* returns, Body body)
{
    return {.name = name,
            .params = params,
            .return_annotation = returns,
            .body = body};
}

/// `name(self) -> 'None'` with a store's body.
constexpr FunctionSpec returning_none(const char* name, Body body)
{
    return method(name, self_only, "None", body);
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
    return close_and_clear(args.self(), attribute, close_method.get());
}

/// The record operations, in class order, with the bodies a store declares
/// under the same names as static members of `Records`.
template <class Records> constexpr auto record_operations()
{
    return std::array{
        method("create_license", by_data, "bool", Records::create_license),
        method("get_license", by_key, "Optional[Dict[str, Any]]",
               Records::get_license),
        method("update_license", by_key_and_data, "bool",
               Records::update_license),
        method("delete_license", by_key, "bool", Records::delete_license),
        method("add_hwid", by_key_and_hwid, "bool", Records::add_hwid),
        method("add_hwid_within_limit", by_key_and_hwid, "Activation",
               Records::add_hwid_within_limit),
        method("list_licenses", self_only, "List[Dict[str, Any]]",
               Records::list_licenses),
    };
}

/// `from typing import Dict, Any, Optional, List` and `from
/// ridadov.database.record import Activation`: the names the annotations
/// of the interface use, bound by the module body. `Activation` is also
/// the global whose members add_hwid_within_limit returns.
inline void import_annotation_names(PyObject* module)
{
    core::import_names_into(module, "typing",
                            {"Dict", "Any", "Optional", "List"});
    core::import_names_into(module, "ridadov.database.record", {"Activation"});
}

/// The functions of a store class: its own first rows, the record
/// operations with the bodies of `Records`, then `close` of the resource in
/// `self.<resource>`.
template <class Records, const StaticStr& resource, std::size_t Own>
constexpr auto store_functions(const std::array<FunctionSpec, Own>& own_first)
{
    return core::join_tables(own_first, record_operations<Records>(),
                             std::array{close_function(close_body<resource>)});
}

} // namespace store
