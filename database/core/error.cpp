// Conversion of unexpected C++ exceptions into Python errors at entry
// points.
#include "core/error.hpp"

namespace core {

void set_error_from_current_exception() noexcept
{
    try {
        throw;
    }
    catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    catch (...) {
        PyErr_SetString(PyExc_SystemError,
                        "unexpected C++ exception in a ridadov extension");
    }
}

} // namespace core
