#pragma once
// Statements and queries over `scenes`, the scene pass's result for each photo.

#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/scene.hpp"
#include "db/sqlite.hpp"

namespace tavo::query {
class Row;
}

namespace tavo::query::scenes {

using base::Result;
using base::Uuid;

// The 12 columns of a scene row, qualified, in stored order.
extern const char* const kSceneColumns;

// Reads a scene row selected with kSceneColumns; a stored code outside its enumeration
// fails the row with that enumeration's message.
Result<data::Scene> decode_scene(const Row& row);

// The scene rows of a project's photos; photos without a row have none.
Result<std::vector<data::Scene>> for_project(db::Connection& conn, const Uuid& project_id);

}  // namespace tavo::query::scenes
