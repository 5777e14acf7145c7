/*
 * Reads the service's answers about cloud projects: a project's details, an image registered for
 * upload, and the ids of images the service refused. The first two go through field tables handed
 * to decode::read_record and return a general error, while the last looks through a document's
 * meta by hand and answers a CloudApiError. The functions do not call one another and share no
 * changing state.
 */
#include "cloud/cloud_project.hpp"

#include <nlohmann/json.hpp>

#include "cloud/decode.hpp"
#include "cloud/jsonapi_ext.hpp"

namespace tavo::cloud {
namespace {

using decode::Field;
using decode::Json;
using decode::Presence;

}  // namespace

// The project's id must be a UUID, but user-id is kept as text and may take another form.
base::Result<CloudProjectInfo> read_cloud_project_info(const Json& value) {
    using P = CloudProjectInfo;
    static const Field<P> kFields[] = {
        {"id", Presence::Required,
         [](P& p, const Json& v) -> base::Result<void> {
             TAVO_DECODE_INTO(p.id, decode::uuid(v));
             return {};
         }},
        {"name", Presence::Required,
         [](P& p, const Json& v) -> base::Result<void> {
             TAVO_DECODE_INTO(p.name, decode::string(v));
             return {};
         }},
        {"status", Presence::Required,
         [](P& p, const Json& v) -> base::Result<void> {
             TAVO_DECODE_INTO(p.status, read_cloud_project_status(v));
             return {};
         }},
        {"user-id", Presence::Required,
         [](P& p, const Json& v) -> base::Result<void> {
             TAVO_DECODE_INTO(p.user_id, decode::string(v));
             return {};
         }},
        {"created-at", Presence::Required,
         [](P& p, const Json& v) -> base::Result<void> {
             TAVO_DECODE_INTO(p.created_at, decode::date_time(v));
             return {};
         }},
        {"updated-at", Presence::Required,
         [](P& p, const Json& v) -> base::Result<void> {
             TAVO_DECODE_INTO(p.updated_at, decode::date_time(v));
             return {};
         }},
    };
    return decode::read_record(value, kFields, "CloudProjectInfo");
}

base::Result<RegisteredImage> read_registered_image(const Json& value) {
    using I = RegisteredImage;
    static const Field<I> kFields[] = {
        {"id", Presence::Required,
         [](I& i, const Json& v) -> base::Result<void> {
             TAVO_DECODE_INTO(i.id, decode::uuid(v));
             return {};
         }},
        // An image may come back without an address; the caller decides what that means.
        {"upload-url", Presence::Optional,
         [](I& i, const Json& v) -> base::Result<void> {
             TAVO_DECODE_INTO(i.upload_url, decode::string(v));
             return {};
         }},
    };
    return decode::read_record(value, kFields, "RegisteredImage");
}

// Joins two lists into one, unknown-image-ids first, so the caller cannot tell which list an id
// came from. Repeats are kept: [a] and [b, a] give a, b, a. Without a meta, or with neither member
// in it, the result is an empty list.
CloudResult<std::vector<base::Uuid>> extract_refused_image_ids(
    const jsonapi::DataDocument& document) {
    std::vector<base::Uuid> refused;
    if (!document.meta) return refused;
    for (const char* member : {"unknown-image-ids", "missing-object-ids"}) {
        auto it = document.meta->find(member);
        if (it == document.meta->end()) continue;
        auto ids = decode::sequence<base::Uuid>(*it, &decode::uuid);
        // One unreadable list fails the whole call, and ids already gathered from the other are
        // dropped. The member's name leads the message to show which list it was.
        if (!ids.ok()) {
            return CloudApiError::bad_response(
                fmt::format("{}: {}", member, ids.error().message()));
        }
        refused.insert(refused.end(), ids->begin(), ids->end());
    }
    return refused;
}

}  // namespace tavo::cloud
