#include "engine/util/test_hold.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"

namespace tavo::engine::util {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::util::test_hold";

const std::vector<std::string>& held_places() {
    static const std::vector<std::string> places = [] {
        std::vector<std::string> out;
        const char* value = std::getenv("TAVO_AI_TEST_HOLD");
        std::string_view rest = value ? value : "";
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const auto name = rest.substr(0, comma);
            if (!name.empty()) out.emplace_back(name);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        return out;
    }();
    return places;
}

}  // namespace

bool test_hold_named(std::string_view place) {
    for (const auto& held : held_places())
        if (held == place) return true;
    return false;
}

boost::asio::awaitable<void> test_hold(std::string_view place, base::StopToken stop) {
    if (!test_hold_named(place)) co_return;
    const std::string name(place);
    TAVO_INFO(kTarget, "held at {}", name);
    co_await base::async_wait(std::move(stop));
    TAVO_INFO(kTarget, "released at {}", name);
}

}  // namespace tavo::engine::util
