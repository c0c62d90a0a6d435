// The relstore extension module: its definition, the module body and the
// function records of MySQLDatabase.
#include "json_codec.hpp"
#include "module.hpp"
#include "store.hpp"
#include "store_interface.hpp"

namespace relstore {

namespace {

using core::FunctionSpec;
using namespace core::store_interface;

const FunctionSpec functions[] = {
    {"__init__", self_only, nullptr, "config", {}, init},
    {"connect", self_only, returns_none, nullptr, {}, connect},
    {"_ensure_table", self_only, returns_none, nullptr, {}, ensure_table},
    {"create_license", license_data, returns_bool, nullptr, {},
     create_license},
    {"get_license", license_key, returns_record, nullptr, {}, get_license},
    {"update_license", key_and_update, returns_bool, nullptr, {},
     update_license},
    {"delete_license", license_key, returns_bool, nullptr, {},
     delete_license},
    {"add_hwid", key_and_hwid, returns_bool, nullptr, {}, add_hwid},
    {"list_licenses", self_only, returns_records, nullptr, {},
     list_licenses},
    {"close", self_only, returns_none, nullptr, {}, close},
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
    capture_json_functions(module);
    core::import_names_into(module, "datetime", {"datetime"});
    core::import_names_into(module, "typing",
                            {"Dict", "Any", "Optional", "List"});
    core::import_into(module, "pymysql");
    Ref cls = core::make_class(class_spec, module);
    core::bind_global(module, "MySQLDatabase", cls.get());
    core::bind_global(module, "__test__", core::new_dict().get());
}

using Definition = core::ModuleDefinition<record, run_body>;
PyModuleDef definition = Definition::make("relstore");

} // namespace

} // namespace relstore

PyMODINIT_FUNC PyInit_relstore(void)
{
    return PyModuleDef_Init(&relstore::definition);
}
