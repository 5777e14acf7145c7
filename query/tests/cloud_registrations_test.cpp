#include "query/cloud_registrations.hpp"

#include <gtest/gtest.h>

#include "query/tests/test_db.hpp"

namespace tavo::query::cloud_registrations {
namespace {

using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;

// An address is kept per photo and per cloud project: another cloud project's address is
// not handed out, a fresh address replaces the old, and a forgotten or deleted photo has
// none.
TEST(CloudRegistrations, KeepOnePhotosAddressInItsCloudProjectUntilForgotten) {
    TestDb db;
    db.project(1);
    db.asset(11, 1);
    db.asset(12, 1);
    auto& conn = *db.conn();
    const Uuid cloud = uid(50);
    const Uuid other_cloud = uid(51);

    EXPECT_EQ(*upload_url(conn, uid(11), cloud), std::nullopt);
    ASSERT_TRUE(store(conn, uid(11), cloud, "https://store/11?sig=a").ok());
    ASSERT_TRUE(store(conn, uid(12), cloud, "https://store/12?sig=a").ok());
    EXPECT_EQ(*upload_url(conn, uid(11), cloud), "https://store/11?sig=a");
    EXPECT_EQ(*upload_url(conn, uid(11), other_cloud), std::nullopt);

    ASSERT_TRUE(store(conn, uid(11), cloud, "https://store/11?sig=b").ok());
    EXPECT_EQ(*upload_url(conn, uid(11), cloud), "https://store/11?sig=b");
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM cloud_image_registrations"), 2);

    ASSERT_TRUE(forget(conn, uid(11)).ok());
    EXPECT_EQ(*upload_url(conn, uid(11), cloud), std::nullopt);
    EXPECT_EQ(*upload_url(conn, uid(12), cloud), "https://store/12?sig=a");

    // The photo's project deleted, its address goes with it.
    db.exec("DELETE FROM projects WHERE id = " + lit(1));
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM cloud_image_registrations"), 0);
}

}  // namespace
}  // namespace tavo::query::cloud_registrations
