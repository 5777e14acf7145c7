#include "engine/util/test_hold.hpp"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"

namespace tavo::engine::util {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::util::test_hold";

// A place and whether it holds only the first job to reach it ("name@once"): a test that
// stops a job there and then resumes it in the same engine needs the resumed job to go on.
struct HeldPlace {
    std::string name;
    bool once = false;
};

const std::vector<HeldPlace>& held_places() {
    static const std::vector<HeldPlace> places = [] {
        constexpr std::string_view kOnce = "@once";
        std::vector<HeldPlace> out;
        const char* value = std::getenv("TAVO_AI_TEST_HOLD");
        std::string_view rest = value ? value : "";
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            std::string_view name = rest.substr(0, comma);
            const bool once = name.ends_with(kOnce);
            if (once) name.remove_suffix(kOnce.size());
            if (!name.empty()) out.push_back({std::string(name), once});
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        return out;
    }();
    return places;
}

const HeldPlace* held_place(std::string_view place) {
    for (const auto& held : held_places())
        if (held.name == place) return &held;
    return nullptr;
}

// Whether a place held once has already held a job.
bool already_held(const std::string& place) {
    static std::mutex mu;
    static std::set<std::string> held;
    const std::lock_guard lock(mu);
    return !held.insert(place).second;
}

}  // namespace

bool test_hold_named(std::string_view place) { return held_place(place) != nullptr; }

boost::asio::awaitable<void> test_hold(std::string_view place, base::StopToken stop) {
    const HeldPlace* held = held_place(place);
    if (held == nullptr) co_return;
    const std::string name(place);
    if (held->once && already_held(name)) co_return;
    TAVO_INFO(kTarget, "held at {}", name);
    co_await base::async_wait(std::move(stop));
    TAVO_INFO(kTarget, "released at {}", name);
}

}  // namespace tavo::engine::util
