#pragma once
// What the edit operator's unit tests build their operator on: an io_context that worker
// threads run for the operator's tasks, the engine's pool for blocking work, and the
// operator's parts filled in, so a test sets only the parts it is about.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "engine/operators/edit_operator.hpp"
#include "engine/scan/edit_environment.hpp"
#include "engine/scan/scanner/scanner.hpp"

namespace tavo::engine::testing {

// A scanner nobody serves: the edit operator holds one, and these tests never scan.
std::shared_ptr<scan::scanner::Scanner> idle_scanner();

struct EditOperatorTestSetup {
    // The blocking pool's name and size.
    std::string pool;
    std::size_t blocking_threads = 2;
    // The threads that run the io_context.
    int io_threads = 2;
};

class EditOperatorTest : public ::testing::Test {
  protected:
    explicit EditOperatorTest(EditOperatorTestSetup setup);

    // Starts the io_context's threads; a test's own SetUp calls this first.
    void SetUp() override;
    // Drops the operator, joins the threads once the io_context has run out of work, and
    // drains the blocking pool while the test's own files and servers are still there.
    void TearDown() override;

    // The parts for an operator over `env`: a notifier of its own, the idle scanner, the
    // io_context for inference and the long-running tasks, the blocking pool, an analytics
    // sender no session listens to, a plug-in bridge expecting no catalog hash, and no edit
    // model.
    operators::EditOperatorBuilder operator_builder(scan::EngineSettings env);
    operators::EditOperatorInputs operator_inputs(scan::EngineSettings env);

    boost::asio::io_context ioc_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        ioc_.get_executor()};
    std::vector<std::thread> threads_;
    std::shared_ptr<base::BlockingPool> blocking_;
    std::shared_ptr<operators::EditOperator> op_;

  private:
    int io_threads_;
};

}  // namespace tavo::engine::testing
