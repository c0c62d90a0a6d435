// The docstore extension module: its definition, the module body and the
// function records of MongoDatabase.
#include "core/module.hpp"
#include "docstore/store.hpp"
#include "store/interface.hpp"

namespace docstore {

namespace {

namespace interface = store;

constexpr core::Param init_params[] = {interface::self,
                                       interface::str_param("uri"),
                                       interface::str_param("database")};
constexpr const char* init_defaults[] = {default_uri, default_database};

// __init__ and connect come before the shared record operations; __init__ also takes **kwargs,
// which it stores as self.client_kwargs for the later MongoClient call.
constexpr std::array own_first = {
    core::FunctionSpec{.name = "__init__",
                       .params = init_params,
                       .var_keyword = "kwargs",
                       .defaults = init_defaults,
                       .body = init},
    interface::connect_function(connect),
};

// With names::client as the resource, the shared close calls self.client.close() when it is set
// and then sets self.client to None; self.db and self.collection keep their values.
constexpr auto functions =
    interface::store_functions<Records, names::client>(own_first);
// Checked at compile time, so a malformed table fails the build.
static_assert(core::is_valid_table(functions));

constexpr core::ClassSpec class_spec = {
    .name = "MongoDatabase",
    .module_name = "ridadov.database.docstore",
    .doc = "\n    MongoDB database driver implementation.\n    ",
    .functions = functions,
};

core::ModuleRecord record = {.name = class_spec.module_name};

void run_body(PyObject* module)
{
    interface::import_annotation_names(module);
    core::import_names_into(module, "pymongo", {"MongoClient"});
    // Builds the ("unique",) keyword tuple that connect's create_index call reads, so it must run
    // before any connect.
    prepare_connect();
    logger.make(class_spec.module_name);
    // Binds the class after MongoClient has been imported into the module's globals, where connect
    // looks it up on each call.
    core::bind_class(module, class_spec);
}

using Definition = core::ModuleDefinition<record, run_body>;
PyModuleDef definition = Definition::make("docstore");

} // namespace

} // namespace docstore

PyMODINIT_FUNC PyInit_docstore(void)
{
    return PyModuleDef_Init(&docstore::definition);
}
