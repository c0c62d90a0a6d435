// What a store logs about a call: a failure that an operation swallowed
// (DEBUG, with the exception's traceback as text) and the events of its own
// policy (INFO), each naming the operation and, where there is one, the
// license key by its fingerprint, never the key itself. No other field value
// and nothing of the configuration goes into an INFO record; the traceback
// of a DEBUG record is the exception's own text, which may quote field
// values the server names, with the key replaced by its fingerprint. Every
// record is one line of printable text, cut to a bounded size, made by
// `ridadov.database.record._log_text`; no record carries exc_info, whose
// rendering no store controls.
#pragma once

#include <cstring>
#include <optional>

#include "core/context.hpp"
#include "core/function.hpp"
#include "core/logging.hpp"
#include "core/result.hpp"

namespace store {

inline core::StaticStr record_module("ridadov.database.record");
inline core::StaticStr log_text_name("_log_text");

/// The event of a failure in a store that has no connection.
inline constexpr const char* not_connected =
    "failed: not connected (call connect() first)";

/// What a failure value means for the store's data, as its INFO line says.
enum class Effect : unsigned char {
    /// Nothing known beyond the failure.
    unsaid,
    /// A write was sent and no answer came: it may have been applied.
    unknown,
    /// The store knows that nothing was applied.
    not_applied
};

/// `ridadov.database.record._log_text(operation, (key,) or (), what,
/// exception or None)`.
inline core::Ref record_text(const core::Arguments& args, PyObject* key,
                             const char* what, PyObject* exception)
{
    // Each step that can fail is tested before the next reaches the C API.
    core::Ref module = core::Ref::steal(PyImport_Import(record_module.get()));
    if (!module)
        return core::Ref();
    core::Ref keys =
        key ? core::tuple_of(key) : core::Ref::steal(PyTuple_New(0));
    if (!keys)
        return core::Ref();
    core::Ref operation =
        core::Ref::steal(PyUnicode_FromString(args.function_name()));
    if (!operation)
        return core::Ref();
    return core::call_method(module, log_text_name.get(), operation, keys,
                             core::Ref::steal(PyUnicode_FromString(what)),
                             exception ? exception : Py_None);
}

/// The message of a record of this call: see `record_text`. When it cannot
/// be made, "<operation>: <what>", which names no key.
inline core::Ref event_text(const core::Arguments& args, PyObject* key,
                            const char* what, PyObject* exception = nullptr)
{
    core::assert_no_error_pending();
    core::Ref text = record_text(args, key, what, exception);
    if (text || !core::discard_exception())
        return text;
    return core::Ref::steal(
        PyUnicode_FromFormat("%s: %s", args.function_name(), what));
}

/// The first argument of `exception` when it is an int, as a client's
/// error carries the server's error number; nothing otherwise. Reading it
/// runs no Python code and cannot fail.
inline std::optional<core::Ref> error_number_object(PyObject* exception)
{
    core::Ref args = core::Ref::steal(PyException_GetArgs(exception));
    if (!args || !PyTuple_Check(args.get()) ||
        PyTuple_GET_SIZE(args.get()) < 1 ||
        !PyLong_Check(PyTuple_GET_ITEM(args.get(), 0)))
        return std::nullopt;
    return core::Ref::borrow(PyTuple_GET_ITEM(args.get(), 0));
}

/// `error_number_object` as a C long, for comparing with known numbers;
/// nothing when there is none or it does not fit.
inline std::optional<long> error_number(PyObject* exception)
{
    const std::optional<core::Ref> number = error_number_object(exception);
    if (!number)
        return std::nullopt;
    // An int (a subclass too) converts without running Python code, and
    // reports a value beyond a long by `overflow`, with no error set.
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(number->get(), &overflow);
    if (overflow)
        return std::nullopt;
    return value;
}

inline core::StaticStr code_name("code");

/// `error_number_object`, else the `code` attribute of `exception` when
/// it is exactly an int, as a document store error carries the server's
/// code; else nothing. An `Exception` from reading `code` counts as no
/// code; anything else (KeyboardInterrupt) fails. For log records only:
/// the attribute is read once a record is written.
inline core::Result<std::optional<core::Ref>>
error_number_or_code(PyObject* exception)
{
    if (std::optional<core::Ref> number = error_number_object(exception))
        return number;
    PyObject* code = nullptr;
    if (PyObject_GetOptionalAttr(exception, code_name.get(), &code) < 0) {
        if (!core::discard_exception())
            return core::failure;
        return std::optional<core::Ref>();
    }
    core::Ref owned = core::Ref::steal(code);
    if (!owned || !PyLong_CheckExact(owned.get()))
        return std::optional<core::Ref>();
    return std::optional<core::Ref>(std::move(owned));
}

/// "<what>: <class name> <number>", the number being
/// `error_number_or_code`'s, or
/// `what` alone without an exception; then "; outcome unknown" or "; not
/// applied" as `effect` says.
inline core::Ref failure_summary(const char* what, PyObject* exception,
                                 Effect effect = Effect::unsaid)
{
    const char* tail = effect == Effect::unknown       ? "; outcome unknown"
                       : effect == Effect::not_applied ? "; not applied"
                                                       : "";
    if (!exception)
        return core::Ref::steal(PyUnicode_FromFormat("%s%s", what, tail));
    const char* name = Py_TYPE(exception)->tp_name;
    if (const char* dot = std::strrchr(name, '.'))
        name = dot + 1;
    const core::Result<std::optional<core::Ref>> number =
        error_number_or_code(exception);
    if (number.failed())
        return core::Ref();
    if (*number)
        return core::Ref::steal(PyUnicode_FromFormat("%s: %s %S%s", what, name,
                                                     (*number)->get(), tail));
    return core::Ref::steal(
        PyUnicode_FromFormat("%s: %s%s", what, name, tail));
}

/// Logs the event `what` of this call at `level`, which the logger is known
/// to handle. An `exception` (or NULL) goes into the record as its traceback
/// at DEBUG, and as its class and number at INFO. False only when a
/// KeyboardInterrupt or the like arose meanwhile; it is then set.
[[nodiscard]] inline bool log_enabled_event(const core::ModuleLogger& logger,
                                            core::LogLevel level,
                                            const core::Arguments& args,
                                            PyObject* key, const char* what,
                                            PyObject* exception)
{
    core::Ref summary;
    if (exception && level != core::LogLevel::debug) {
        summary = failure_summary(what, exception);
        if (!summary)
            return core::discard_exception();
        what = PyUnicode_AsUTF8(summary.get());
        if (!what)
            return core::discard_exception();
        exception = nullptr;
    }
    core::Ref text = event_text(args, key, what, exception);
    if (!text)
        return false;
    return logger.log(level, text.get(), nullptr);
}

/// With no error pending, logs at `level` the event `what` of this call,
/// with `exception` (or NULL) as `log_enabled_event` does, when the logger
/// handles that level. False as `log_enabled_event`.
[[nodiscard]] inline bool log_event(const core::ModuleLogger& logger,
                                    core::LogLevel level,
                                    const core::Arguments& args, PyObject* key,
                                    const char* what,
                                    PyObject* exception = nullptr)
{
    const core::Truth enabled = logger.enabled(level);
    if (!enabled)
        return !enabled.failed();
    return log_enabled_event(logger, level, args, key, what, exception);
}

/// Whether `self.<resource>` (the connection, the collection) is set to
/// something other than None, for the log record of a failure; an
/// `Exception` from asking counts as set, anything else fails.
inline core::Truth connected(PyObject* self, const core::StaticStr& resource)
{
    core::Ref value = core::get_attr(self, resource.get());
    if (!value)
        return core::Truth(core::discard_exception() ? 1 : -1);
    return core::Truth(value.get() != Py_None);
}

/// Logs at DEBUG that the call swallowed `exception` and returns its
/// failure value, saying so when `self.<resource>` is unset (the store is
/// not connected). The level is asked first, so that with DEBUG off a
/// failure costs that one question.
[[nodiscard]] inline bool log_swallowed(const core::ModuleLogger& logger,
                                        const core::Arguments& args,
                                        PyObject* key, PyObject* exception,
                                        const core::StaticStr& resource)
{
    const core::Truth enabled = logger.enabled(core::LogLevel::debug);
    if (!enabled)
        return !enabled.failed();
    const core::Truth is_connected = connected(args.self(), resource);
    if (is_connected.failed())
        return false;
    const char* what = is_connected ? "failed" : not_connected;
    return log_enabled_event(logger, core::LogLevel::debug, args, key, what,
                             exception);
}

/// The one INFO record of a call that gives its failure value, for a
/// logger known to handle INFO: the operation, the key's fingerprint, and
/// the class and number of `exception` (NULL when there is none) or that
/// the store is not connected (`self.<resource>` unset), then `effect`;
/// without a traceback, which DEBUG has. False as `log_enabled_event`.
[[nodiscard]] inline bool log_failure_line(const core::ModuleLogger& logger,
                                           const core::Arguments& args,
                                           PyObject* key, PyObject* exception,
                                           const core::StaticStr& resource,
                                           Effect effect = Effect::unsaid,
                                           const char* what = "failed")
{
    if (exception) {
        const core::Truth is_connected = connected(args.self(), resource);
        if (is_connected.failed())
            return false;
        if (!is_connected) {
            exception = nullptr;
            what = not_connected;
        }
    }
    core::Ref summary = failure_summary(what, exception, effect);
    const char* text = summary ? PyUnicode_AsUTF8(summary.get()) : nullptr;
    if (!text)
        return core::discard_exception();
    return log_enabled_event(logger, core::LogLevel::info, args, key, text,
                             nullptr);
}

/// What a failure left behind, told from its exception; failed when
/// something that is not an `Exception` was raised while telling.
using EffectOf = core::Result<Effect> (*)(PyObject* exception);

/// The records of a failure value whose `exception` was discarded: DEBUG
/// with its traceback, then the INFO line, which ends with what
/// `effect_of` (when given) tells. INFO is asked first: when it is off, so
/// is DEBUG, and a failure costs that one question.
[[nodiscard]] inline bool log_failure(const core::ModuleLogger& logger,
                                      const core::Arguments& args,
                                      PyObject* key, PyObject* exception,
                                      const core::StaticStr& resource,
                                      EffectOf effect_of = nullptr)
{
    const core::Truth info = logger.enabled(core::LogLevel::info);
    if (!info)
        return !info.failed();
    const core::Result<Effect> effect =
        effect_of ? effect_of(exception) : Effect::unsaid;
    return !effect.failed() &&
           log_swallowed(logger, args, key, exception, resource) &&
           log_failure_line(logger, args, key, exception, resource, *effect);
}

/// update_license's False for an update with nothing to set, after its
/// INFO line. An empty Ref when something that is not an `Exception` was
/// raised meanwhile.
inline core::Ref nothing_to_set(const core::ModuleLogger& logger,
                                const core::Arguments& args, PyObject* key)
{
    if (!log_event(logger, core::LogLevel::info, args, key,
                   "failed: nothing to set; not applied"))
        return core::Ref();
    return core::boolean(false);
}

/// The value of an operation's guarded part: `result` when it succeeded;
/// after an `Exception`, which is logged (INFO, and DEBUG with its
/// traceback) and discarded, `failure`; an empty Ref, with the error kept,
/// for anything else.
/// `effect_of(exception)`, when given, tells what the failure left for the
/// INFO line.
inline core::Ref result_or_failure(const core::ModuleLogger& logger,
                                   const core::Arguments& args, PyObject* key,
                                   const core::StaticStr& resource,
                                   core::Ref result, PyObject* failure,
                                   EffectOf effect_of = nullptr)
{
    if (result || !PyErr_ExceptionMatches(PyExc_Exception))
        return result;
    core::Ref exception = core::Ref::steal(PyErr_GetRaisedException());
    if (!log_failure(logger, args, key, exception.get(), resource,
                     effect_of)) {
        core::chain_onto(std::move(exception));
        return core::Ref();
    }
    return core::Ref::borrow(failure);
}

} // namespace store
