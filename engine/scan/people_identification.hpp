#pragma once
// The last step of a local project's scan: its faces are grouped into people, the face
// crops that the new grouping makes stale are dropped, and the crops of the new display
// faces are cut again in the background. It never fails its caller: every failure ends in
// a log line.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/project.hpp"
#include "db/pool.hpp"
#include "engine/cache/face_crop_cache.hpp"
#include "engine/scan/context.hpp"
#include "people/people_pipeline.hpp"

namespace tavo::engine::scan {

// The people identification of one project (people::run_people_pipeline in the build),
// reporting its phase through the scan's progress.
using PeoplePipeline = std::function<base::Result<people::IdentificationOutcome>(
    ::tavo::db::ConnectionPool pool, const base::Uuid& project_id,
    const std::atomic<bool>& interrupted, people::ProgressReporter& progress)>;

struct PeopleIdentificationServices {
    // Where the identification and the crops' file work run.
    base::BlockingPool* blocking = nullptr;
    // The caches the crops are dropped from and pre-filled into.
    cache::FaceCropSources crops;
    PeoplePipeline pipeline = people::run_people_pipeline;

    // The build's own: the process-wide caches, loading on `blocking`.
    static PeopleIdentificationServices standard(base::BlockingPool& blocking) {
        return {&blocking, cache::FaceCropSources::shared(blocking), people::run_people_pipeline};
    }
};

// For a local project with `FaceEmbeddingV2` enabled: runs the identification on the
// blocking pool and waits for it, its progress going out as the people stage of the
// project's scan (skipped while the scan is interrupted). On success it empties the face crop
// cache, starts the pre-population of the reported display faces on the calling executor (when
// there are any) and logs "people identification completed at end of scan"; on failure, a thrown
// exception included ("People identification task panicked"), it logs the warning "people
// identification at end of scan failed: {}" and leaves the cache alone. Other projects and
// a disabled flag return at once without a log line.
boost::asio::awaitable<void> identify_people(std::shared_ptr<const ScanContext> context,
                                             base::Uuid project_id, data::ProjectType project_type,
                                             PeopleIdentificationServices services);

}  // namespace tavo::engine::scan
