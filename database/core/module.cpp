// Create and exec slots, module-body imports and class creation.
#include "core/module.hpp"

#include <string>

#include "core/calls.hpp"

namespace core {

namespace {

/// Records the first interpreter; refuses any other.
void require_first_interpreter(ModuleRecord& record)
{
    // On failure the interpreter ID query returns -1 with an exception set, which is thrown as it
    // stands.
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0)
        throw_error_set();
    // The record starts at -1, so the first importer's ID is stored; a later import from any other
    // interpreter gets an ImportError naming the module.
    if (record.interpreter_id < 0)
        record.interpreter_id = id;
    else if (record.interpreter_id != id) {
        PyErr_Format(PyExc_ImportError,
                     "%s can only be loaded into one interpreter per process",
                     record.name);
        throw_error_set();
    }
}

// Only the handling of a spec value of None differs: copy sets the module attribute to None, skip
// leaves the attribute unset.
enum class IfNone { copy, skip };

/// Copies `spec.<source>` to `module.<target>` when the import spec has it.
void copy_spec_attribute(PyObject* spec, PyObject* module, const char* source,
                         const char* target, IfNone if_none)
{
    PyObject* value = nullptr;
    // The query returns 0 with no value when the spec lacks the attribute, so the module is left
    // without the target.
    if (!check(PyObject_GetOptionalAttrString(spec, source, &value)))
        return;
    // The value is owned before the None test, so the early return for skip still releases it.
    Ref owned = Ref::steal(value);
    if (if_none == IfNone::skip && value == Py_None)
        return;
    check(PyObject_SetAttrString(module, target, value));
}

/// A new module with the attributes its import spec gives. The import
/// system sets them too, but only after the create slot and only where they
/// are missing; a loader's `create_module` called on its own (by an import
/// hook, or by hand) gets them from here alone.
Ref new_module_from_spec(PyObject* spec)
{
    // The module is named by the spec's full name, not by the short name in the module definition.
    Ref name = take(PyObject_GetAttrString(spec, "name"));
    Ref module = take(PyModule_NewObject(name.get()));
    copy_spec_attribute(spec, module.get(), "loader", "__loader__",
                        IfNone::copy);
    copy_spec_attribute(spec, module.get(), "origin", "__file__",
                        IfNone::copy);
    copy_spec_attribute(spec, module.get(), "parent", "__package__",
                        IfNone::copy);
    copy_spec_attribute(spec, module.get(), "submodule_search_locations",
                        "__path__", IfNone::skip);
    return module;
}

/// `import name` with the module namespace as globals, absolute.
Ref import_absolute(PyObject* module, const char* name, PyObject* fromlist)
{
    Ref text = require(str(name));
    // Level 0 makes the import absolute; with a fromlist the result is the named module itself
    // rather than its top-level package.
    return take(PyImport_ImportModuleLevelObject(
        text.get(), PyModule_GetDict(module), nullptr, fromlist, 0));
}

/// The `name` of `from source import name`: an attribute of the imported
/// module, else a submodule already in `sys.modules`.
Ref imported_name(PyObject* source_module, const char* source, PyObject* name)
{
    PyObject* value = nullptr;
    // An absent attribute falls through to a lookup in sys.modules: source "pkg" and name "sub"
    // look up "pkg.sub".
    if (check(PyObject_GetOptionalAttr(source_module, name, &value)))
        return Ref::steal(value);
    Ref full_name = take(PyUnicode_FromFormat("%s.%U", source, name));
    PyObject* submodule = PyImport_GetModule(full_name.get());
    if (submodule)
        return Ref::steal(submodule);
    // A NULL lookup result with no error set means no such submodule, which becomes the
    // ImportError below.
    if (PyErr_Occurred())
        throw_error_set();
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    throw_error_set();
}

} // namespace

PyObject* create_module(ModuleRecord& record, PyObject* spec) noexcept
{
    return entry(
        [&]() -> PyObject* {
            require_first_interpreter(record);
            // A second create in the same interpreter hands back the recorded module, and its exec
            // then returns at once.
            if (record.module)
                return Py_NewRef(record.module.get());
            return new_module_from_spec(spec).release();
        },
        static_cast<PyObject*>(nullptr));
}

int exec_module(ModuleRecord& record, PyObject* module,
                void (*body)(PyObject* module)) noexcept
{
    // Executing the recorded module again is a no-op, so the body runs at most once per process.
    if (record.module.get() == module)
        return 0;
    if (record.module) {
        PyErr_Format(PyExc_RuntimeError,
                     "%s is initialised at most once per process",
                     record.name);
        return -1;
    }
    // The module is recorded before the body runs, so a create slot reached during the body
    // returns this same module.
    record.module.keep(Ref::borrow(module));
    const int status = entry(
        [&] {
            // The static strings are interned before the body, which may use them.
            StaticStr::intern_all();
            Ref builtins = take(PyImport_ImportModule("builtins"));
            bind_global(module, "__builtins__", builtins.get());
            body(module);
            return 0;
        },
        -1);
    // Clearing lets a later import build and execute a fresh module; the recorded interpreter ID
    // stays.
    if (status < 0)
        record.module.clear();
    return status;
}

void import_into(PyObject* module, const char* name)
{
    Ref imported = import_absolute(module, name, nullptr);
    bind_global(module, name, imported.get());
}

void import_names_into(PyObject* module, const char* source,
                       std::initializer_list<const char*> names)
{
    // The interned tuple serves twice: as the fromlist of the import and as the names to bind.
    Ref fromlist = interned_tuple({names.begin(), names.end()});
    Ref source_module = import_absolute(module, source, fromlist.get());
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(fromlist.get()); ++k) {
        PyObject* name = PyTuple_GET_ITEM(fromlist.get(), k);
        Ref value = imported_name(source_module.get(), source, name);
        check(PyObject_SetAttr(module, name, value.get()));
    }
}

void bind_global(PyObject* module, const char* name, PyObject* value)
{
    check(PyModule_AddObjectRef(module, name, value));
}

Ref make_class(const ClassSpec& spec, PyObject* module)
{
    Ref name = take(PyUnicode_InternFromString(spec.name));
    Ref module_name = take(PyUnicode_InternFromString(spec.module_name));
    Ref doc = require(str(spec.doc));
    Ref namespace_ = require(new_dict());
    check(PyDict_SetItemString(namespace_.get(), "__module__",
                               module_name.get()));
    check(PyDict_SetItemString(namespace_.get(), "__qualname__", name.get()));
    check(PyDict_SetItemString(namespace_.get(), "__doc__", doc.get()));
    // The type keeps a copy of its name, so a temporary one will do.
    const std::string type_name = std::string(spec.module_name) + ".function";
    // Each class gets its own function type, shared by all its functions through the context.
    Ref function_type = make_function_type(type_name.c_str());
    const FunctionContext context = {
        .type = reinterpret_cast<PyTypeObject*>(function_type.get()),
        .module_name = module_name.get(),
        .class_name = name.get(),
        .globals = PyModule_GetDict(module),
    };
    // Functions enter the namespace in table order; a repeated name would replace the earlier
    // entry.
    for (const FunctionSpec& function : spec.functions) {
        Ref object = make_function(function, context);
        check(PyDict_SetItemString(namespace_.get(), function.name,
                                   object.get()));
    }
    Ref bases = take(PyTuple_New(0));
    // Calling type with a name, an empty bases tuple and the namespace builds the class the way a
    // class statement would.
    Ref cls = require(call(reinterpret_cast<PyObject*>(&PyType_Type),
                           name.get(), bases.get(), namespace_.get()));
    // This needs the finished class, so it follows its creation.
    call_by_vectorcall(cls.get());
    return cls;
}

void bind_class(PyObject* module, const ClassSpec& spec)
{
    Ref cls = make_class(spec, module);
    bind_global(module, spec.name, cls.get());
    // The empty dict gives doctest no extra tests to collect from the module.
    bind_global(module, "__test__", require(new_dict()).get());
}

} // namespace core
