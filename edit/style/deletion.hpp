#pragma once
// Deleting a user-trained style in the cloud: every sharelink of its project, one at a
// time in list order, then the project. The first failure stops the deletion where it
// happened; a repeated call carries on, since deleted sharelinks are no longer listed.
// Nothing on the local disk is touched.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "edit/style/cloud_client.hpp"

namespace tavo::edit::style {

// With a cloud client built for this request from the settings and the caller's
// authorization text (with or without its "Bearer " prefix).
boost::asio::awaitable<base::Result<void>> delete_edit_style(StyleCloudSettings settings,
                                                             std::string authorization,
                                                             base::Uuid style_id);

}  // namespace tavo::edit::style
