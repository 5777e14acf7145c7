/*
 * Reads clustering tasks from the service's JSON and renders them for the log. Each record has a
 * static table of fields that `decode::read_record` walks, and the list readers nest through
 * `decode::sequence`, so the first bad value at any depth fails the whole task. The log text is
 * built separately, member by member, and does not use those tables.
 */
#include "cloud/clustering_task.hpp"

#include <nlohmann/json.hpp>

#include "cloud/decode.hpp"

namespace tavo::cloud {
namespace {

using decode::Field;
using decode::Json;
using decode::Presence;

base::Result<std::vector<base::Uuid>> uuid_list(const Json& v) {
    return decode::sequence<base::Uuid>(v, &decode::uuid);
}

// Groups may be empty: [["<id>"], []] gives two groups, the second with no ids.
base::Result<std::vector<std::vector<base::Uuid>>> cluster_lists(const Json& v) {
    return decode::sequence<std::vector<base::Uuid>>(v, &uuid_list);
}

base::Result<std::vector<XmpClusterItemId>> item_list(const Json& v) {
    return decode::sequence<XmpClusterItemId>(v, &read_xmp_cluster_item_id);
}

}  // namespace

base::Result<XmpClusterItemId> read_xmp_cluster_item_id(const Json& value) {
    using I = XmpClusterItemId;
    // The lambdas capture nothing, so they convert to the plain function pointers `Field` holds.
    // The macro's `return` leaves the lambda, not this function.
    static const Field<I> kFields[] = {
        {"id", Presence::Required,
         [](I& i, const Json& v) -> base::Result<void> {
             TAVO_DECODE_INTO(i.id, decode::uuid(v));
             return {};
         }},
    };
    return decode::read_record(value, kFields, "XmpClusterItemId");
}

base::Result<XmpClusteringTask> read_xmp_clustering_task(const Json& value) {
    using T = XmpClusteringTask;
    // The order of the entries matters: a task sent as an array is read by position, so moving an
    // entry changes which element fills it. An object holding both "inserted_at" and "inserted-at"
    // fails as a duplicate field.
    static const Field<T> kFields[] = {
        {"id", Presence::Required,
         [](T& t, const Json& v) -> base::Result<void> {
             TAVO_DECODE_INTO(t.id, decode::uuid(v));
             return {};
         }},
        {"xmps", Presence::Required,
         [](T& t, const Json& v) -> base::Result<void> {
             TAVO_DECODE_INTO(t.xmps, item_list(v));
             return {};
         }},
        {"status", Presence::Required,
         [](T& t, const Json& v) -> base::Result<void> {
             TAVO_DECODE_INTO(t.status, read_xmp_clustering_task_status(v));
             return {};
         }},
        {"clusters", Presence::Optional,
         [](T& t, const Json& v) -> base::Result<void> {
             TAVO_DECODE_INTO(t.clusters, cluster_lists(v));
             return {};
         }},
        // Unlike the other records, the timestamps are snake_case first.
        {"inserted_at", Presence::Required,
         [](T& t, const Json& v) -> base::Result<void> {
             TAVO_DECODE_INTO(t.inserted_at, decode::date_time(v));
             return {};
         },
         "inserted-at"},
        {"updated_at", Presence::Required,
         [](T& t, const Json& v) -> base::Result<void> {
             TAVO_DECODE_INTO(t.updated_at, decode::date_time(v));
             return {};
         },
         "updated-at"},
    };
    return decode::read_record(value, kFields, "XmpClusteringTask");
}

std::string clustering_task_log_text(const XmpClusteringTask& task) {
    // The ordered type keeps the keys as inserted; plain `nlohmann::json` would sort "clusters"
    // before "id".
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = task.id.to_hyphenated();
    out["xmps"] = nlohmann::ordered_json::array();
    // The double braces make an object with an "id" member; single braces would append a
    // two-element array.
    for (const auto& item : task.xmps) out["xmps"].push_back({{"id", item.id.to_hyphenated()}});
    out["status"] = wire_name(task.status);
    // No result yet is logged as null, a result without groups as [].
    if (task.clusters) {
        out["clusters"] = nlohmann::ordered_json::array();
        for (const auto& group : *task.clusters) {
            auto ids = nlohmann::ordered_json::array();
            for (const auto& id : group) ids.push_back(id.to_hyphenated());
            out["clusters"].push_back(std::move(ids));
        }
    } else {
        out["clusters"] = nullptr;
    }
    out["inserted_at"] = base::format_rfc3339(task.inserted_at, true);
    out["updated_at"] = base::format_rfc3339(task.updated_at, true);
    return out.dump(2);
}

}  // namespace tavo::cloud
