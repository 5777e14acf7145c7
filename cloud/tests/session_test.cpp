#include <gtest/gtest.h>

#include "cloud/session.hpp"

namespace tavo::cloud {
namespace {

TEST(AuthStore, EmptyUntilSetThenSharedByEveryCopy) {
    AuthStore store;
    EXPECT_FALSE(store.get().has_value());
    AuthStore copy = store;
    auto changes = store.subscribe();
    copy.set({"tok", "v1", "user-1"});
    ASSERT_TRUE(store.get().has_value());
    EXPECT_EQ(*store.get(), (AuthTri{"tok", "v1", "user-1"}));
    EXPECT_TRUE(changes.has_changed());
    copy.set({"", "", ""});
    EXPECT_EQ(*store.get(), (AuthTri{"", "", ""}));
}

TEST(Session, BaseUrlFromTheHost) {
    struct Case {
        std::optional<std::string> host;
        std::string base;  // empty: refused
    };
    const std::vector<Case> cases = {
        {std::nullopt, "https://api.tavoraw.com/"},
        {"cloud.example.test:8443", "https://cloud.example.test:8443/"},
        {"", ""},
        {"bad host name", ""},
    };
    for (const auto& c : cases) {
        auto s = Session::from_values(c.host, std::nullopt, AuthStore{});
        if (c.base.empty()) {
            ASSERT_FALSE(s.ok()) << c.host.value_or("<unset>");
            EXPECT_EQ(s.error().message(),
                      "Could not parse cloud API base URL (bad TAVO_AI_AWS_ENVIRO?)");
        } else {
            ASSERT_TRUE(s.ok()) << s.error().chain();
            EXPECT_EQ(s->base_url(), c.base);
        }
    }
}

}  // namespace
}  // namespace tavo::cloud
