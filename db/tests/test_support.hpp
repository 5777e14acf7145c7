#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"
#include "db/migrations.hpp"
#include "db/sqlite.hpp"

namespace tavo::db::testing {

// A fresh folder of the test's own, memory-backed when the machine has it: the tests sync
// every commit, and what they check does not depend on the disk.
class TempDir : public ::tavo::base::testing::TempDir {
  public:
    TempDir();
};

// Applies the first `count` embedded migrations in list order, each recorded.
void migrate_to(Connection& conn, std::size_t count);

// Runs SQL that a test needs to succeed.
void exec(Connection& conn, const std::string& sql);
std::string text(Connection& conn, const std::string& sql);
std::int64_t integer(Connection& conn, const std::string& sql);

// A 16-byte id literal for SQL, x'..' with every byte `n`.
std::string id(int n);

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

}  // namespace tavo::db::testing
