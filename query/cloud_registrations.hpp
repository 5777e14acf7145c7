#pragma once
// The upload address the cloud service gave a photo when it was registered with a cloud
// project, kept until the photo is confirmed, so that an upload cut by a stop or a kill
// goes on with it instead of registering the photo again.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "db/sqlite.hpp"

namespace tavo::query::cloud_registrations {

using base::Result;
using base::Uuid;

// Keeps `upload_url` as the photo's address in `cloud_project_id`, replacing any address
// kept before (a fresh one after the store refused the old).
Result<void> store(db::Connection& conn, const Uuid& asset_id, const Uuid& cloud_project_id,
                   const std::string& upload_url);

// The address kept for the photo in `cloud_project_id`; none when the photo was never
// registered there (an address of another cloud project is not returned).
Result<std::optional<std::string>> upload_url(db::Connection& conn, const Uuid& asset_id,
                                              const Uuid& cloud_project_id);

// Forgets the photo's address, once its upload is confirmed.
Result<void> forget(db::Connection& conn, const Uuid& asset_id);

struct KeptAddress {
    Uuid asset_id;
    std::string upload_url;
};
// Every address kept, of every cloud project.
Result<std::vector<KeptAddress>> all(db::Connection& conn);

}  // namespace tavo::query::cloud_registrations
