// What a store logs about a call: a failure that an operation swallowed
// (DEBUG, with the exception) and the events of its own policy (INFO), each
// naming the operation and, where there is one, the license key. No other
// field value and nothing of the configuration goes into a record.
#pragma once

#include <cstring>

#include "core/context.hpp"
#include "core/function.hpp"
#include "core/logging.hpp"

namespace store {

/// "<operation>, license key <repr(key)>: <what>", or "<operation>: <what>"
/// when `key` is NULL.
inline core::Ref event_text(const core::Arguments& args, PyObject* key,
                            const char* what)
{
    core::assert_no_error_pending();
    if (!key)
        return core::Ref::steal(
            PyUnicode_FromFormat("%s: %s", args.function_name(), what));
    return core::Ref::steal(PyUnicode_FromFormat(
        "%s, license key %R: %s", args.function_name(), key, what));
}

/// Logs the event `what` of this call at `level`, which the logger is known
/// to handle, with `exception` (or NULL) as exc_info. False only when a
/// KeyboardInterrupt or the like arose meanwhile; it is then set.
[[nodiscard]] inline bool log_enabled_event(const core::ModuleLogger& logger,
                                            core::LogLevel level,
                                            const core::Arguments& args,
                                            PyObject* key, const char* what,
                                            PyObject* exception)
{
    core::Ref text = event_text(args, key, what);
    if (!text)
        return core::discard_exception();
    return logger.log(level, text.get(), exception);
}

/// With no error pending, logs at `level` the event `what` of this call,
/// with `exception` (or NULL) as exc_info, when the logger handles that
/// level. False as `log_enabled_event`.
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
/// something other than None, for the log record of a failure; an error
/// from asking counts as set.
inline bool connected(PyObject* self, const core::StaticStr& resource)
{
    core::Ref value = core::get_attr(self, resource.get());
    if (!value) {
        PyErr_Clear();
        return true;
    }
    return value.get() != Py_None;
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
    const char* what = connected(args.self(), resource)
                           ? "failed"
                           : "failed: not connected (call connect() first)";
    return log_enabled_event(logger, core::LogLevel::debug, args, key, what,
                             exception);
}

/// The first argument of `exception` when it is an int, as a client's
/// error carries the server's error number; else an empty Ref, with no
/// error set.
inline core::Ref error_number(PyObject* exception)
{
    core::Ref args = core::Ref::steal(PyException_GetArgs(exception));
    if (!args || !PyTuple_Check(args.get()) ||
        PyTuple_GET_SIZE(args.get()) < 1 ||
        !PyLong_Check(PyTuple_GET_ITEM(args.get(), 0)))
        return core::Ref();
    return core::Ref::borrow(PyTuple_GET_ITEM(args.get(), 0));
}

/// "<what>: <class name> <number>", the number being `error_number`'s, or
/// `what` alone without an exception.
inline core::Ref failure_summary(const char* what, PyObject* exception)
{
    if (!exception)
        return core::Ref::steal(PyUnicode_FromString(what));
    const char* name = Py_TYPE(exception)->tp_name;
    if (const char* dot = std::strrchr(name, '.'))
        name = dot + 1;
    if (core::Ref number = error_number(exception))
        return core::Ref::steal(
            PyUnicode_FromFormat("%s: %s %S", what, name, number.get()));
    return core::Ref::steal(PyUnicode_FromFormat("%s: %s", what, name));
}

/// The one INFO record of a call that gives its failure value, for a
/// logger known to handle INFO: the operation, the key, and the class and
/// number of `exception` (NULL when there is none), without a traceback,
/// which DEBUG has. False as `log_enabled_event`.
[[nodiscard]] inline bool log_failure_line(const core::ModuleLogger& logger,
                                           const core::Arguments& args,
                                           PyObject* key, PyObject* exception,
                                           const char* what = "failed")
{
    core::Ref summary = failure_summary(what, exception);
    if (!summary)
        return core::discard_exception();
    return log_enabled_event(logger, core::LogLevel::info, args, key,
                             PyUnicode_AsUTF8(summary.get()), nullptr);
}

/// The records of a failure value whose `exception` was discarded: DEBUG
/// with its traceback, then the INFO line. INFO is asked first: when it is
/// off, so is DEBUG, and a failure costs that one question.
[[nodiscard]] inline bool log_failure(const core::ModuleLogger& logger,
                                      const core::Arguments& args,
                                      PyObject* key, PyObject* exception,
                                      const core::StaticStr& resource)
{
    const core::Truth info = logger.enabled(core::LogLevel::info);
    if (!info)
        return !info.failed();
    return log_swallowed(logger, args, key, exception, resource) &&
           log_failure_line(logger, args, key, exception);
}

/// The value of an operation's guarded part: `result` when it succeeded;
/// after an `Exception`, which is logged (INFO, and DEBUG with its
/// traceback) and discarded, `failure`; an empty Ref, with the error kept,
/// for anything else.
inline core::Ref result_or_failure(const core::ModuleLogger& logger,
                                   const core::Arguments& args, PyObject* key,
                                   const core::StaticStr& resource,
                                   core::Ref result, PyObject* failure)
{
    if (result || !PyErr_ExceptionMatches(PyExc_Exception))
        return result;
    core::Ref exception = core::Ref::steal(PyErr_GetRaisedException());
    if (!log_failure(logger, args, key, exception.get(), resource)) {
        core::chain_onto(std::move(exception));
        return core::Ref();
    }
    return core::Ref::borrow(failure);
}

} // namespace store
