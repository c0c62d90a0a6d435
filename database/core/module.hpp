// Module loading shared by the extension modules: the process-wide record of a
// module, its create and exec slots, imports made by the module body, and
// the class built with `type(name, (), namespace)`.
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <span>

#include "core/function.hpp"
#include "core/ref.hpp"

namespace core {

/// Process-wide state of one extension module: it loads into the first
/// interpreter that imports it, and its body runs once per process.
struct ModuleRecord {
    const char* name;                 // full module name, for messages
    std::int64_t interpreter_id = -1; // the first importer's
    StaticRef module{};               // recorded by the exec slot
};

/// The create slot: the recorded module, or a new one made from the import
/// spec.
PyObject* create_module(ModuleRecord& record, PyObject* spec) noexcept;

/// The exec slot: runs `body` once per process; a failure releases the
/// recorded module so that a later import starts over.
int exec_module(ModuleRecord& record, PyObject* module,
                void (*body)(PyObject* module)) noexcept;

/// `import name`, binding the module under its name.
void import_into(PyObject* module, const char* name);

/// `from source import names...`, binding each name.
void import_names_into(PyObject* module, const char* source,
                       std::initializer_list<const char*> names);

/// Binds `name` in the module namespace.
void bind_global(PyObject* module, const char* name, PyObject* value);

/// The slots and definition of a module whose state is `record` and whose
/// body is `body`: a create slot and an exec slot, nothing else.
template <ModuleRecord& record, void (*body)(PyObject*)>
struct ModuleDefinition {
    static PyObject* create(PyObject* spec, PyModuleDef*) noexcept
    {
        return create_module(record, spec);
    }
    static int exec(PyObject* module) noexcept
    {
        return exec_module(record, module, body);
    }
    static inline PyMethodDef no_methods[] = {{}};
    static inline PyModuleDef_Slot slots[] = {
        {.slot = Py_mod_create, .value = reinterpret_cast<void*>(create)},
        {.slot = Py_mod_exec, .value = reinterpret_cast<void*>(exec)},
        {},
    };
    /// `short_name` is the last part of the module's name; no docstring,
    /// no per-module state.
    static PyModuleDef make(const char* short_name)
    {
        return {
            .m_base = PyModuleDef_HEAD_INIT,
            .m_name = short_name,
            .m_doc = nullptr,
            .m_size = 0,
            .m_methods = no_methods,
            .m_slots = slots,
            .m_traverse = nullptr,
            .m_clear = nullptr,
            .m_free = nullptr,
        };
    }
};

/// The class of an extension module and its functions, in namespace order; the
/// functions are of a function type of the module's own, named
/// "<module_name>.function".
struct ClassSpec {
    const char* name;
    const char* module_name;
    const char* doc;
    std::span<const FunctionSpec> functions;
};

/// Builds the function type and then the class with
/// `type(name, (), namespace)`, called by vectorcall.
Ref make_class(const ClassSpec& spec, PyObject* module);

/// Makes calls of `cls` skip the tuple and dict of `type.__call__`
/// (construction.cpp). For setup code only.
void call_by_vectorcall(PyObject* cls);

/// The end of a module's body: binds the class of `spec` under its
/// name, then `__test__`, an empty dict.
void bind_class(PyObject* module, const ClassSpec& spec);

} // namespace core
