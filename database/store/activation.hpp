// What add_hwid_within_limit answers in both stores, and the seat limit a
// record sets: the members of ridadov.database.record.Activation, which each
// module binds as its global `Activation` when it executes.
#pragma once

#include <cmath>
#include <limits>
#include <optional>

#include "core/calls.hpp"
#include "core/function.hpp"

namespace store {

using core::StaticStr;

/// The answers, as the members of `Activation` name them.
enum class Activation : unsigned char {
    added,
    present,
    limit_reached,
    not_found,
    failed
};

namespace activation_names {
inline StaticStr global("Activation");
inline StaticStr added("ADDED");
inline StaticStr present("PRESENT");
inline StaticStr limit_reached("LIMIT_REACHED");
inline StaticStr not_found("NOT_FOUND");
inline StaticStr failed("FAILED");
} // namespace activation_names

/// The module global `Activation`, looked up at every call as every module
/// global is. A call looks it up before its database work, so that a
/// missing global fails before anything is written.
inline core::Ref activation_class(const core::Arguments& args)
{
    return args.global(activation_names::global);
}

/// The member of `activation_class` that stands for `answer`.
inline core::Ref activation_member(PyObject* activation_class,
                                   Activation answer)
{
    using namespace activation_names;
    const StaticStr* names[] = {&added, &present, &limit_reached, &not_found,
                                &failed};
    return core::get_attr(activation_class,
                          names[static_cast<int>(answer)]->get());
}

/// How many identifiers a record may hold, from its `max_hwids` (NULL when
/// the record has none): an int, but not a bool, as it is; a float with an
/// integral value as that int, since some clients store every number as a
/// double; 1 when absent, the table's default, so that both stores read a
/// record without the field alike. Anything else (None, a str, 2.5, True)
/// gives no limit at all: no identifier may then be added. Sets no error.
inline std::optional<long long> seat_limit(PyObject* max_hwids)
{
    constexpr long long most = std::numeric_limits<long long>::max();
    constexpr long long least = std::numeric_limits<long long>::min();
    if (!max_hwids)
        return 1;
    if (PyLong_Check(max_hwids) && !PyBool_Check(max_hwids)) {
        int overflow = 0;
        const long long value =
            PyLong_AsLongLongAndOverflow(max_hwids, &overflow);
        if (overflow != 0)
            return overflow > 0 ? most : least;
        return value;
    }
    if (PyFloat_Check(max_hwids)) {
        const double value = PyFloat_AS_DOUBLE(max_hwids);
        if (!std::isfinite(value) || std::floor(value) != value)
            return std::nullopt;
        // Beyond the range of long long the limit is as good as none.
        if (value >= 0x1p63)
            return most;
        if (value < -0x1p63)
            return least;
        return static_cast<long long>(value);
    }
    return std::nullopt;
}

/// Whether a record holding `count` identifiers, whose limit is `limit`,
/// has a free seat.
inline bool seat_free(std::optional<long long> limit, Py_ssize_t count)
{
    return limit && static_cast<long long>(count) < *limit;
}

} // namespace store
