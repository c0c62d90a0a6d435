// The relstore extension module: its definition, the module body and the
// function records of MySQLDatabase.
#include "core/module.hpp"
#include "relstore/callers.hpp"
#include "relstore/json_codec.hpp"
#include "relstore/store.hpp"
#include "store/interface.hpp"

namespace relstore {

namespace {

namespace interface = store;

// The methods the class defines itself: `__init__` keeps its keyword arguments as `config` and
// sets `connection` to None, while connect and `_ensure_table` run wrapped by
// `one_caller_at_a_time`, as the record operations below are.
constexpr std::array own_first = {
    core::FunctionSpec{.name = "__init__",
                       .params = interface::self_only,
                       .var_keyword = "config",
                       .body = init},
    interface::connect_function(one_caller_at_a_time<connect>),
    interface::returning_none("_ensure_table",
                              one_caller_at_a_time<ensure_table>),
};

/// The record operations, each run inside the store's turn.
struct RecordsInTurn {
    static constexpr core::Body create_license =
        one_caller_at_a_time<Records::create_license>;
    static constexpr core::Body get_license =
        one_caller_at_a_time<Records::get_license>;
    static constexpr core::Body update_license =
        one_caller_at_a_time<Records::update_license>;
    static constexpr core::Body delete_license =
        one_caller_at_a_time<Records::delete_license>;
    static constexpr core::Body add_hwid =
        one_caller_at_a_time<Records::add_hwid>;
    static constexpr core::Body add_hwid_within_limit =
        one_caller_at_a_time<Records::add_hwid_within_limit>;
    static constexpr core::Body list_licenses =
        one_caller_at_a_time<Records::list_licenses>;
};

// The class's methods in this order: its own first, then the record operations, then close, built
// as one table at compile time.
constexpr auto functions = core::join_tables(
    own_first, interface::record_operations<RecordsInTurn>(),
    std::array{interface::close_function(one_caller_at_a_time<close>)});
static_assert(core::is_valid_table(functions));

constexpr core::ClassSpec class_spec = {
    .name = "MySQLDatabase",
    .module_name = "ridadov.database.relstore",
    .doc = "\n    MySQL database driver implementation.\n    ",
    .functions = functions,
};

core::ModuleRecord record = {.name = class_spec.module_name};

// Order matters here: `capture_json_functions` reads the module's `json` attribute, so `json` must
// be imported just before it, and it throws if anything is missing.
void run_body(PyObject* module)
{
    core::import_into(module, "json");
    capture_json_functions(module);
    core::import_names_into(module, "datetime", {"datetime"});
    interface::import_annotation_names(module);
    core::import_into(module, "pymysql");
    logger.make(class_spec.module_name);
    watch_forks();
    // The methods read `json` and `pymysql` from the module's globals at each call, so the class
    // is bound only after both are imported.
    core::bind_class(module, class_spec);
}

using Definition = core::ModuleDefinition<record, run_body>;
PyModuleDef definition = Definition::make("relstore");

} // namespace

} // namespace relstore

// Hands back the definition rather than a built module; `run_body` runs later, when the module is
// executed.
PyMODINIT_FUNC PyInit_relstore(void)
{
    return PyModuleDef_Init(&relstore::definition);
}
