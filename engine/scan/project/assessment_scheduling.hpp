#pragma once
// The assessments task of a project scan: it sends the project's photos to the asset
// runner one trip at a time, in the order the priority cursor chooses, and handles each
// trip's answer: a photo that still lacks a stage goes back to the queues, a complete one
// goes on to the scenes task (and, when sampled, to the shoot-type task), a failed one is
// counted and skipped. The scenes task may send photos back for another assessment. The
// scan fails when fewer than 80 % of the finished photos succeeded.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/concurrency/mpsc.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "data/project.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/progress.hpp"

namespace tavo::engine::scan::project::assessments {

// What the assessments task tells the scenes task about one photo: it completed (with its
// record, without files), or it will not complete in this scan.
struct SceneFeedMessage {
    enum class Kind { Completed, Skipped };
    Kind kind = Kind::Skipped;
    base::Uuid asset_id;
    std::optional<data::Asset> asset;  // Completed only

    static SceneFeedMessage completed(data::Asset asset);
    static SceneFeedMessage skipped(const base::Uuid& asset_id);
};

struct AssessmentInputs {
    data::Project project;
    // The work list, in its order.
    std::vector<data::AssetGroup> assets;
    std::shared_ptr<const ScanContext> context;
    // The scan order and the photo on screen.
    std::shared_ptr<ScanOrderHandle> handles;
    // The shoot-type sample, in the order its turns walk it.
    std::vector<base::Uuid> sample;
    base::mpsc::Sender<SceneFeedMessage> scene_feed;
    // Photos the scenes task wants assessed again. Each request accepted is handled; once
    // nothing is left to assess, the task closes it, and later requests are refused.
    base::mpsc::Receiver<base::Uuid> retries;
    // Each sampled photo, once it completes.
    base::mpsc::Sender<base::Uuid> sample_feed;
    // Fixes the rotation in which ready branches are served, for tests.
    std::optional<std::uint64_t> select_seed;
};

// Runs until every photo is complete or given up; then the success threshold and the
// project's ML versions. Success carries the assessment stage's progress counter (for the
// status update that marks ASSESSED); an empty work list returns at once with an empty
// one. Errors: "Couldn't enqueue asset scan for project {}, asset sender channel closed",
// "Failed to receive asset scan result", the metadata status update's error, "Assessments
// scan for project {} failed to meet minimum success threshold", "Failed to get database
// connection to update project ml versions" or the ML-version write's error. Dropping the
// senders at the end closes the scene and sample feeds.
boost::asio::awaitable<base::Result<ProjectProgressCounter>> scan(AssessmentInputs inputs);

}  // namespace tavo::engine::scan::project::assessments
