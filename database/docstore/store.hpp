// Declarations shared by the sources of the document store module.
#pragma once

#include "core/calls.hpp"
#include "core/function.hpp"
#include "core/logging.hpp"

namespace docstore {

using core::Arguments;
using core::Ref;
using core::StaticStr;

/// The server `uri` defaults to: the local machine, MongoDB's port.
inline constexpr const char* default_uri = "mongodb://localhost:27017/";
inline constexpr const char* default_database = "licensing";

/// Names made once per process.
namespace names {
inline StaticStr uri("uri");
inline StaticStr db_name("db_name");
inline StaticStr client_kwargs("client_kwargs");
inline StaticStr client("client");
inline StaticStr db("db");
inline StaticStr collection("collection");
inline StaticStr mongo_client("MongoClient");
inline StaticStr licenses("licenses");
inline StaticStr license_key("license_key");
inline StaticStr create_index("create_index");
inline StaticStr insert_one("insert_one");
inline StaticStr find_one("find_one");
inline StaticStr update_one("update_one");
inline StaticStr delete_one("delete_one");
inline StaticStr find("find");
inline StaticStr matched_count("matched_count");
inline StaticStr modified_count("modified_count");
inline StaticStr deleted_count("deleted_count");
inline StaticStr set("$set");
inline StaticStr add_to_set("$addToSet");
inline StaticStr used_hwids("used_hwids");
inline StaticStr max_hwids("max_hwids");
inline StaticStr exists("$exists");
inline StaticStr id("_id");
} // namespace names

/// The module's logger, "ridadov.database.docstore", made by module
/// execution (module.cpp).
inline core::ModuleLogger logger;

/// Bodies of the class's own functions (connection.cpp).
core::BodyFunction init, connect;
/// Makes what `connect` keeps for the life of the process; run by module
/// execution. Throws on failure.
void prepare_connect();

/// Bodies of the shared record operations (records.cpp), under the names
/// `store::record_operations` expects.
struct Records {
    static core::BodyFunction create_license, get_license, update_license,
        delete_license, add_hwid, add_hwid_within_limit, list_licenses;
};

} // namespace docstore
