/*
 * Points HOME at a temporary folder before the first test runs and deletes that folder after the
 * last one, through a global GoogleTest environment.
 */
#include "desktop/tests/test_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "desktop/core/path_policy.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop::testing {
namespace {

// Null until SetUp has run and again after a removal, so test_home() may be called only in
// between.
std::unique_ptr<TempDir>& home_dir() {
    static std::unique_ptr<TempDir> dir;
    return dir;
}

class TestHome : public ::testing::Environment {
  public:
    void SetUp() override {
        home_dir() = std::make_unique<TempDir>();
        ::setenv("HOME", home_dir()->path().c_str(), 1);
        // The protected home folders are fixed on first use, so fix them now.
        (void)PathPolicy::process();
    }
    void TearDown() override { home_dir().reset(); }
};

[[maybe_unused]] auto* const g_test_home = ::testing::AddGlobalTestEnvironment(new TestHome);

}  // namespace

const std::filesystem::path& test_home() { return home_dir()->path(); }

void remove_test_home() { home_dir().reset(); }

}  // namespace tavo::desktop::testing
