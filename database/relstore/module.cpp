// The relstore extension module: its definition, the module body and the
// function records of MySQLDatabase.
#include "core/module.hpp"
#include "relstore/json_codec.hpp"
#include "relstore/store.hpp"
#include "store/interface.hpp"

namespace relstore {

namespace {

namespace interface = store;

constexpr std::array own_first = {
    core::FunctionSpec{.name = "__init__",
                       .params = interface::self_only,
                       .var_keyword = "config",
                       .body = init},
    interface::connect_function(connect),
    interface::returning_none("_ensure_table", ensure_table),
};

constexpr auto functions =
    interface::store_functions<Records, names::connection>(own_first);
static_assert(core::is_valid_table(functions));

constexpr core::ClassSpec class_spec = {
    .name = "MySQLDatabase",
    .module_name = "ridadov.database.relstore",
    .doc = "\n    MySQL database driver implementation.\n    ",
    .functions = functions,
};

core::ModuleRecord record = {.name = class_spec.module_name};

void run_body(PyObject* module)
{
    core::import_into(module, "json");
    capture_json_functions(module);
    core::import_names_into(module, "datetime", {"datetime"});
    interface::import_annotation_names(module);
    core::import_into(module, "pymysql");
    logger.make(class_spec.module_name);
    core::bind_class(module, class_spec);
}

using Definition = core::ModuleDefinition<record, run_body>;
PyModuleDef definition = Definition::make("relstore");

} // namespace

} // namespace relstore

PyMODINIT_FUNC PyInit_relstore(void)
{
    return PyModuleDef_Init(&relstore::definition);
}
