// The docstore extension module: its definition, the module body and the
// function records of MongoDatabase.
#include "module.hpp"
#include "store.hpp"
#include "store_interface.hpp"

namespace docstore {

namespace {

using core::ArgType;
using core::FunctionSpec;
using core::Param;
using namespace core::store_interface;

constexpr Param init_params[] = {{"self"},
                                 {"uri", ArgType::str, "str"},
                                 {"database", ArgType::str, "str"}};
constexpr const char* init_defaults[] = {default_uri, default_database};

const FunctionSpec functions[] = {
    {"__init__", init_params, nullptr, "kwargs", init_defaults, init},
    {"connect", self_only, returns_none, nullptr, {}, connect},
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

using Definition = core::ModuleDefinition<record, run_body>;
PyModuleDef definition = Definition::make("docstore");

} // namespace

} // namespace docstore

PyMODINIT_FUNC PyInit_docstore(void)
{
    return PyModuleDef_Init(&docstore::definition);
}
