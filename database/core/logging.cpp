// The module logger: see logging.hpp.
#include "core/logging.hpp"

#include "core/calls.hpp"
#include "core/context.hpp"

namespace core {

namespace {

StaticStr log_name("log");
StaticStr is_enabled_for_name("isEnabledFor");
StaticStr percent_s("%s");

/// ("exc_info",), the keyword names of a `log` call.
StaticRef exc_info_keyword;

} // namespace

void ModuleLogger::make(const char* name)
{
    Ref logging = take(PyImport_ImportModule("logging"));
    logger_.keep(
        take(PyObject_CallMethod(logging.get(), "getLogger", "s", name)));
    static constexpr const char* keywords[] = {"exc_info"};
    exc_info_keyword.keep(interned_tuple(keywords));
}

Truth ModuleLogger::enabled(LogLevel level) const
{
    assert_no_error_pending();
    Ref number = Ref::steal(PyLong_FromLong(static_cast<long>(level)));
    const Truth answer =
        truth(call_method(logger_.get(), is_enabled_for_name.get(), number));
    if (answer.failed() && discard_exception())
        return Truth(0); // an Exception from asking: no record
    return answer;
}

bool ModuleLogger::log(LogLevel level, PyObject* message,
                       PyObject* exception) const
{
    assert_no_error_pending();
    Ref number = Ref::steal(PyLong_FromLong(static_cast<long>(level)));
    if (!number)
        return discard_exception();
    // The message goes in as an argument of "%s", so that a "%" in it is
    // never read as a format.
    PyObject* stack[] = {logger_.get(), number.get(), percent_s.get(), message,
                         exception ? exception : Py_None};
    Ref result = Ref::steal(PyObject_VectorcallMethod(log_name.get(), stack, 4,
                                                      exc_info_keyword.get()));
    return result || discard_exception();
}

} // namespace core
