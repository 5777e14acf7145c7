#pragma once
// Places where a job can be held until it is stopped, for the tests that stop or kill the
// engine in the middle of that job: held there, the job is mid-way whatever the speed of
// the build or the machine. TAVO_AI_TEST_HOLD names the places held, separated by commas
// ("ingest_asset_copied,inference_items_inferred"); a name ending in "@once" holds only the
// first job to reach its place. A run without it holds nowhere.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "base/concurrency/stop.hpp"

namespace tavo::engine::util {

// Whether TAVO_AI_TEST_HOLD names `place` (read once per process).
bool test_hold_named(std::string_view place);

// When TAVO_AI_TEST_HOLD names `place`: logs "held at <place>" and returns once `stop`
// fires. Otherwise returns at once.
boost::asio::awaitable<void> test_hold(std::string_view place, base::StopToken stop);

}  // namespace tavo::engine::util
