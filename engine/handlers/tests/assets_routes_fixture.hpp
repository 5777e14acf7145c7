#pragma once
// What the tests of the assets route set share: a temporary database with the engine
// database on its pool, a blocking pool, the route tree built from a context the test
// fills in, and the reply the server would send for a request.

#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/mpsc.hpp"
#include "engine/db/engine_database.hpp"
#include "engine/filters/route_groups.hpp"
#include "engine/handlers/assets.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/operators/assets.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::handlers::testing {

class AssetsRoutesFixture : public ::testing::Test {
  protected:
    AssetsRoutesFixture()
        : registry(std::make_shared<engine::db::EngineDatabase>(main.pool())),
          blocking(std::make_shared<base::BlockingPool>("test-blocking", 2)) {}

    // An assets operator over the test database with no scanner behind it. The hints it
    // sends go to `hints`: nowhere, unless the test keeps the receiving end.
    std::shared_ptr<operators::AssetsOperator> assets_operator(
        base::mpsc::Sender<scan::scanner::AssetsRequest> hints =
            base::mpsc::unbounded<scan::scanner::AssetsRequest>().first) const {
        return std::make_shared<operators::AssetsOperator>(registry, nullptr, nullptr,
                                                           std::move(hints));
    }

    // The route set's context with the blocking pool and `assets` as its assets operator,
    // for the test to add to before it builds the tree.
    filters::AssetsContext route_context(std::shared_ptr<operators::AssetsOperator> assets) const {
        filters::AssetsContext context;
        context.bundle.assets = std::move(assets);
        context.blocking = blocking;
        return context;
    }
    filters::AssetsContext route_context() const { return route_context(assets_operator()); }

    void build_tree(filters::AssetsContext context) {
        tree = filters::assets_routes(std::move(context), assets::handlers());
    }

    // The reply the server would send for `request`.
    http::Reply reply_to(http::Request& request) const {
        return http::testing::final_reply(http::testing::run_filter(tree, request));
    }

    query::testing::TestDb main;
    std::shared_ptr<engine::db::EngineDatabase> registry;
    std::shared_ptr<base::BlockingPool> blocking;
    http::BoxedFilter tree;
};

}  // namespace tavo::engine::handlers::testing
