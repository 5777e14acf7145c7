#pragma once
// Statements over the other subjects the detection models find in a photo: bodies,
// objects with a hot point, and animals with a label. Each is read per photo; bodies and
// objects are written as batches, and replaced per photo.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "db/sqlite.hpp"

namespace tavo::query::bodies {

using base::Result;
using base::Uuid;

// One row of `bodies`; the edges are held in single precision.
struct Body {
    Uuid id;
    Uuid asset_id;
    float xmin = 0;
    float xmax = 0;
    float ymin = 0;
    float ymax = 0;

    friend bool operator==(const Body&, const Body&) = default;
};

// The bodies of one photo, in the database's order.
Result<std::vector<Body>> bodies(db::Connection& conn, const Uuid& asset_id);

// One INSERT per body inside one transaction (a savepoint inside an open one); the first
// failure rolls the batch back. Returns the rows inserted.
Result<std::int64_t> insert_bodies(db::Connection& conn, std::span<const Body> bodies);
// Deletes the bodies of a photo, and with them the faces that point at them.
Result<std::int64_t> delete_bodies_for_asset(db::Connection& conn, const Uuid& asset_id);
// The delete, then the batch, in one transaction (a savepoint inside an open one).
Result<std::int64_t> replace_for_asset(db::Connection& conn, const Uuid& asset_id,
                                       std::span<const Body> bodies);

}  // namespace tavo::query::bodies

namespace tavo::query::objects {

using base::Result;
using base::Uuid;

// One row of `objects`: a salient object's box and its optional hot point.
struct DetectedObject {
    Uuid id;
    Uuid asset_id;
    float xmin = 0;
    float xmax = 0;
    float ymin = 0;
    float ymax = 0;
    std::optional<float> hot_point_x;
    std::optional<float> hot_point_y;
    std::optional<float> hot_point_heat;

    friend bool operator==(const DetectedObject&, const DetectedObject&) = default;
};

Result<std::vector<DetectedObject>> objects(db::Connection& conn, const Uuid& asset_id);
// One INSERT per object inside one transaction; absent hot-point values are left out.
Result<std::int64_t> insert_objects(db::Connection& conn, std::span<const DetectedObject> objects);
Result<std::int64_t> delete_objects_for_asset(db::Connection& conn, const Uuid& asset_id);
// The delete, then the batch, in one transaction (a savepoint inside an open one).
Result<std::int64_t> replace_for_asset(db::Connection& conn, const Uuid& asset_id,
                                       std::span<const DetectedObject> objects);

}  // namespace tavo::query::objects

namespace tavo::query::animals {

using base::Result;
using base::Uuid;

// One row of `animals`. Animals are only read.
struct Animal {
    Uuid id;
    Uuid asset_id;
    float xmin = 0;
    float xmax = 0;
    float ymin = 0;
    float ymax = 0;
    std::string label;
    float confidence = 0;

    friend bool operator==(const Animal&, const Animal&) = default;
};

Result<std::vector<Animal>> animals(db::Connection& conn, const Uuid& asset_id);

}  // namespace tavo::query::animals
