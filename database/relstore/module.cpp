// The relstore extension module: its definition, the module body and the
// function records of MySQLDatabase.
#include "module.hpp"
#include "store.hpp"

namespace relstore {

namespace {

using core::ArgType;
using core::FunctionSpec;
using core::Param;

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
    {"__init__", self_only, nullptr, "config", {}, init},
    {"connect", self_only, "None", nullptr, {}, connect},
    {"_ensure_table", self_only, "None", nullptr, {}, ensure_table},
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
    "MySQLDatabase",
    "ridadov.database.relstore",
    "\n    MySQL database driver implementation.\n    ",
    "ridadov.database.relstore.function",
    functions,
};

core::ModuleRecord record = {"ridadov.database.relstore"};

void run_body(PyObject* module)
{
    core::import_into(module, "json");
    core::import_names_into(module, "datetime", {"datetime"});
    core::import_names_into(module, "typing",
                            {"Dict", "Any", "Optional", "List"});
    core::import_into(module, "pymysql");
    Ref cls = core::make_class(class_spec, module);
    core::bind_global(module, "MySQLDatabase", cls.get());
    core::bind_global(module, "__test__", core::new_dict().get());
}

PyObject* relstore_create(PyObject* spec, PyModuleDef*) noexcept
{
    return core::create_module(record, spec);
}

int relstore_exec(PyObject* module) noexcept
{
    return core::exec_module(record, module, run_body);
}

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(relstore_create)},
    {Py_mod_exec, reinterpret_cast<void*>(relstore_exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "relstore",
    nullptr,
    0,
    no_methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

} // namespace relstore

PyMODINIT_FUNC PyInit_relstore(void)
{
    return PyModuleDef_Init(&relstore::definition);
}
