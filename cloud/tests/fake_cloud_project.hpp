#pragma once
// A fake cloud service that runs cloud projects the way the engine's cloud scan expects:
// it creates one project, registers its images with an address in a fake object store,
// takes confirmations, turns each confirmed image into a processed result (one face, one
// body, a scene) a few result polls later, reports the project completed once it is
// sealed and every registered image is processed, and answers the result listings by
// `updated_since` and `limit`. Built on FakeCloud; every request stays recorded there.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud/tests/fake_cloud.hpp"

namespace tavo::cloud::testing {

class FakeCloudProjects {
  public:
    // Serves the routes of one cloud project `project_id` (hyphenated) on `service`, with
    // upload addresses on `store` (made an object store). An image is processed once
    // `polls_to_process` result listings have come after its confirmation.
    FakeCloudProjects(FakeCloud& service, FakeCloud& store, std::string project_id,
                      std::size_t polls_to_process = 2);

    [[nodiscard]] std::size_t registered() const;
    // How many times each image was registered, by image id: one each, however often the
    // client's upload was cut and resumed.
    [[nodiscard]] std::map<std::string, std::size_t> registrations() const;
    [[nodiscard]] std::size_t confirmed() const;
    [[nodiscard]] std::optional<std::uint64_t> sealed_count() const;
    [[nodiscard]] std::size_t listings() const;
    // The photo registered under `file_name` gets an address its store always answers
    // with 500: its upload never succeeds.
    void break_uploads_of(std::string file_name);

  private:
    struct Image {
        std::string file_name;
        std::optional<std::size_t> confirmed_at;    // the listing count at confirmation
        std::optional<std::uint64_t> processed_at;  // its updated-at, in ms after the epoch base
        std::size_t order = 0;
        std::size_t registrations = 0;
    };
    FakeReply create();
    FakeReply register_images(const SeenRequest& request);
    FakeReply confirm(const SeenRequest& request);
    FakeReply seal(const SeenRequest& request);
    FakeReply list(const SeenRequest& request);
    FakeReply status();

    FakeCloud& store_;
    std::string project_id_;
    std::size_t polls_to_process_;
    mutable std::mutex mu_;
    std::map<std::string, Image> images_;
    std::size_t listings_ = 0;
    std::uint64_t clock_ms_ = 0;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::optional<std::uint64_t> sealed_;
    std::set<std::string> broken_;
};

}  // namespace tavo::cloud::testing
