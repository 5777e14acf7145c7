#pragma once
// The project listings being made at one moment, so that listings of the same query and
// count wait for one reply instead of each reading the same rows.

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tavo::engine::handlers::projects {

// The listings being made now, by what they are made for: the operator that keeps them, the
// key their reply is kept under (the project and the query's meaning), and the project's
// count their reads began under. A
// listing that finds one of its own kind and count waits for that reply rather than read
// the same rows beside it: after each commit of a scan, every client polling the project
// misses at once, and they would otherwise each read and write the same reply.
class ListingsInMaking {
  public:
    using Text = std::shared_ptr<const std::string>;

    // What a listing's reply comes from: its own reads (`lead`, or a lead that failed), or
    // the one made by the lead.
    struct Turn {
        bool lead = false;
        std::shared_future<Text> made;  // a null text when the lead made none
    };

    Turn take(const void* keeper, const std::string& key, std::uint64_t generation) {
        const std::lock_guard lock(mu_);
        for (const auto& making : making_) {
            if (making.keeper == keeper && making.generation == generation && making.key == key)
                return {false, making.made};
        }
        auto promise = std::make_shared<std::promise<Text>>();
        Turn turn{true, promise->get_future().share()};
        making_.push_back({keeper, key, generation, std::move(promise), turn.made});
        return turn;
    }

    // The lead's end: its text (null when it made none) goes to those waiting for it.
    void end(const void* keeper, const std::string& key, std::uint64_t generation, Text text) {
        std::shared_ptr<std::promise<Text>> promise;
        {
            const std::lock_guard lock(mu_);
            for (auto it = making_.begin(); it != making_.end(); ++it) {
                if (it->keeper == keeper && it->generation == generation && it->key == key) {
                    promise = std::move(it->promise);
                    making_.erase(it);
                    break;
                }
            }
        }
        if (promise) promise->set_value(std::move(text));
    }

  private:
    struct Making {
        const void* keeper;
        std::string key;
        std::uint64_t generation;
        std::shared_ptr<std::promise<Text>> promise;
        std::shared_future<Text> made;
    };
    std::mutex mu_;
    std::vector<Making> making_;  // guarded by mu_
};

}  // namespace tavo::engine::handlers::projects
