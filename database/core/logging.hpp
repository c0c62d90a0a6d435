// A module's logger: a `logging.Logger` made when the module executes and
// kept for the life of the process. The call paths use it only after a
// failure, so a call that succeeds pays nothing for it; the logger's level
// is asked once per record, so a disabled level costs one method call.
#pragma once

#include <Python.h>

#include "core/calls.hpp"

namespace core {

/// The levels of the `logging` module.
enum class LogLevel : int { debug = 10, info = 20 };

class ModuleLogger {
public:
    /// `logging.getLogger(name)`, replacing (and releasing) the logger of an
    /// earlier execution. For setup code only: throws on failure.
    void make(const char* name);

    /// Whether a record of `level` would be handled. An `Exception` from
    /// asking counts as no, and is discarded; anything else fails the test.
    Truth enabled(LogLevel level) const;

    /// `logger.log(level, "%s", message, exc_info=exception)`, called with
    /// no error pending; `exception` may be NULL for none. A record is a
    /// side matter: an `Exception` from logging is discarded, so that it
    /// never changes a call's result. Anything else (a KeyboardInterrupt in
    /// a handler) is left set, and false is returned.
    [[nodiscard]] bool log(LogLevel level, PyObject* message,
                           PyObject* exception) const;

private:
    StaticRef logger_;
};

} // namespace core
