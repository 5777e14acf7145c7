#pragma once
// Builders shared by the data tests.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "data/jsonapi_resource.hpp"

namespace tavo::data::testing {

inline base::Uuid uuid(std::string_view text) { return *base::Uuid::parse(text); }

inline constexpr std::string_view kIdA = "67e55044-10b1-426f-9247-bb680e5fe0c8";
inline constexpr std::string_view kIdB = "11111111-2222-4333-8444-555555555555";
inline constexpr std::string_view kIdC = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
inline constexpr std::string_view kIdD = "01234567-89ab-4cde-8f01-23456789abcd";

inline base::Timestamp at(std::string_view text) { return *base::parse_timestamp(text); }

// A resource from its JSON text; fails the test when the text is not a resource.
inline Resource resource(std::string_view text) {
    auto r = Resource::from_json(nlohmann::json::parse(text));
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().chain());
    return r.ok() ? *r : Resource{};
}

// The compact JSON text of a resource (keys sorted).
inline std::string text(const Resource& r) { return r.to_json().dump(); }

}  // namespace tavo::data::testing
