// The parameter lists both store classes share: their record operations
// take the same parameters, with the same annotations and exact-type tests.
#pragma once

#include "function.hpp"

namespace core::store_interface {

inline constexpr Param self_only[] = {{"self"}};
inline constexpr Param license_data[] = {
    {"self"}, {"license_data", ArgType::dict, "Dict[str, Any]"}};
inline constexpr Param license_key[] = {{"self"},
                                        {"license_key", ArgType::str, "str"}};
inline constexpr Param key_and_update[] = {
    {"self"},
    {"license_key", ArgType::str, "str"},
    {"update_data", ArgType::dict, "Dict[str, Any]"}};
inline constexpr Param key_and_hwid[] = {{"self"},
                                         {"license_key", ArgType::str, "str"},
                                         {"hwid", ArgType::str, "str"}};

inline constexpr const char* returns_none = "None";
inline constexpr const char* returns_bool = "bool";
inline constexpr const char* returns_record = "Optional[Dict[str, Any]]";
inline constexpr const char* returns_records = "List[Dict[str, Any]]";

} // namespace core::store_interface
