// The docstore extension module: its definition, the module body and the
// function records of MongoDatabase.
#include "module.hpp"
#include "store.hpp"

namespace docstore {

namespace {

using core::ArgType;
using core::FunctionSpec;
using core::Param;

constexpr Param init_params[] = {{"self"},
                                 {"uri", ArgType::str, "str"},
                                 {"database", ArgType::str, "str"}};
constexpr const char* init_defaults[] = {default_uri, default_database};
constexpr Param self_only[] = {{"self"}};
constexpr Param data_params[] = {
    {"self"}, {"license_data", ArgType::dict, "Dict[str, Any]"}};
constexpr Param key_params[] = {{"self"}, {"license_key", ArgType::str, "str"}};
constexpr Param update_params[] = {
    {"self"},
    {"license_key", ArgType::str, "str"},
    {"update_data", ArgType::dict, "Dict[str, Any]"}};
constexpr Param hwid_params[] = {{"self"},
                                 {"license_key", ArgType::str, "str"},
                                 {"hwid", ArgType::str, "str"}};

const FunctionSpec functions[] = {
    {"__init__", init_params, nullptr, "kwargs", init_defaults, init},
    {"connect", self_only, "None", nullptr, {}, connect},
    {"create_license", data_params, "bool", nullptr, {}, create_license},
    {"get_license", key_params, "Optional[Dict[str, Any]]", nullptr, {},
     get_license},
    {"update_license", update_params, "bool", nullptr, {}, update_license},
    {"delete_license", key_params, "bool", nullptr, {}, delete_license},
    {"add_hwid", hwid_params, "bool", nullptr, {}, add_hwid},
    {"list_licenses", self_only, "List[Dict[str, Any]]", nullptr, {},
     list_licenses},
    {"close", self_only, "None", nullptr, {}, close},
};

const core::ClassSpec class_spec = {
    "MongoDatabase",
    "ridadov.database.docstore",
    "\n    MongoDB database driver implementation.\n    ",
    "ridadov.database.docstore.function",
    functions,
};

core::ModuleRecord record = {"ridadov.database.docstore"};

void run_body(PyObject* module)
{
    core::import_names_into(module, "typing",
                            {"Dict", "Any", "Optional", "List"});
    core::import_names_into(module, "pymongo", {"MongoClient"});
    Ref cls = core::make_class(class_spec, module);
    core::bind_global(module, "MongoDatabase", cls.get());
    core::bind_global(module, "__test__", core::new_dict().get());
}

PyObject* docstore_create(PyObject* spec, PyModuleDef*) noexcept
{
    return core::create_module(record, spec);
}

int docstore_exec(PyObject* module) noexcept
{
    return core::exec_module(record, module, run_body);
}

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(docstore_create)},
    {Py_mod_exec, reinterpret_cast<void*>(docstore_exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "docstore",
    nullptr,
    0,
    no_methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

} // namespace docstore

PyMODINIT_FUNC PyInit_docstore(void)
{
    return PyModuleDef_Init(&docstore::definition);
}
