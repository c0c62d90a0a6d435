// `json.loads` and `json.dumps` as the relational store calls them: the
// function found at call time is called as found, except that the json
// module's own functions, recognised by identity, run through the C-level
// pieces they themselves use, which give the same results without the
// Python layers around them.
#pragma once

#include <Python.h>

#include "core/ref.hpp"

namespace relstore {

/// Records the json module bound in `module` and its C-level pieces; run
/// once by module execution, right after `import json`. Throws on failure.
void capture_json_functions(PyObject* module);

/// `loads(text)`, for the `loads` found at call time.
core::Ref json_loads(PyObject* loads, PyObject* text);

/// `dumps(value)`, for the `dumps` found at call time.
core::Ref json_dumps(PyObject* dumps, PyObject* value);

} // namespace relstore
