#pragma once
// What the scan engine does for stored projects as it starts: every available local project
// is watched for new photos, a scan cut short by a kill or a crash goes on, and the projects
// whose photos a scan without face finding left unassessed are scanned again once the face
// models are there.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/project.hpp"
#include "db/pool.hpp"
#include "engine/scan/requests.hpp"

namespace tavo::ml {
class InferenceEngine;
}

namespace tavo::engine::scan {

// The face models face finding needs, one per orientation.
inline constexpr const char* kFaceModels[] = {"faces_landscape_tiny", "faces_portrait_tiny"};

// A project the watcher watches: a local one, not archived, whose folder is there.
[[nodiscard]] bool is_watchable(const data::Project& project);

// The stored projects that are watchable, in the listing's order.
base::Result<std::vector<base::Uuid>> projects_to_watch(::tavo::db::Connection& conn);

// Asks the watcher to watch every watchable project, waiting for room on its command
// channel; the listing runs on `blocking`. Failures are logged.
boost::asio::awaitable<void> watch_available_projects(::tavo::db::ConnectionPool pool,
                                                      std::shared_ptr<base::BlockingPool> blocking,
                                                      base::mpsc::Sender<WatchCmd> watcher);

// A project whose scan resumes at start-up when it was cut short: a local or Cloud one,
// not archived, whose folder is there.
[[nodiscard]] bool is_resumable(const data::Project& project);

// The projects whose scan was cut short (the engine was killed, crashed or lost power in
// the middle of it): resumable, neither complete nor failed, and not fed by an ingestion
// that is still to finish (its copying resumes the scan itself). In the listing's order.
base::Result<std::vector<base::Uuid>> projects_to_resume(::tavo::db::Connection& conn);

// Forgets the kept upload addresses whose signature has expired: they can upload nothing,
// and a signature is not worth keeping in the library (or its next backup) for nothing. Their
// photos are registered again when their upload goes on. The number forgotten.
base::Result<std::size_t> forget_expired_upload_addresses(::tavo::db::Connection& conn);
// The same in the library file at `database`, when there is one (its backup): nothing is
// created where no file stands.
base::Result<std::size_t> forget_expired_upload_addresses_in(const std::string& database);

// Queues a resume scan for each project of projects_to_resume, so that an interrupted scan
// goes on at start-up without waiting for a client to open the project; the listing runs
// on `blocking`. Failures are logged.
boost::asio::awaitable<void> resume_interrupted_scans(::tavo::db::ConnectionPool pool,
                                                      std::shared_ptr<base::BlockingPool> blocking,
                                                      base::mpsc::Sender<ProjectScanRequest> queue);

// The projects with photos whose metadata was read but whose faces were never looked for
// (a scan without the face models leaves them so): each loses its ASSESSED, SCENES,
// DUPLICATES and PEOPLE bits, so that it is no longer complete and a resumed scan
// assesses those photos and runs the stages built on them again. Archived and package
// projects are left alone. Returns the projects changed.
base::Result<std::vector<base::Uuid>> reopen_projects_awaiting_faces(::tavo::db::Connection& conn);

// The projects marked as having their scenes (SCENES) without a single scene row although
// photos of theirs have a scene identity: an earlier build marked the stage without making
// scenes. Each loses its SCENES, DUPLICATES and PEOPLE bits (the stages built on scenes), so
// that a resumed scan makes them. Archived and package projects are left alone. Returns
// the projects changed.
base::Result<std::vector<base::Uuid>> reopen_projects_without_scenes(::tavo::db::Connection& conn);

// Whether the engine holds both face models.
[[nodiscard]] bool has_face_models(const ml::InferenceEngine& engine);

// With an engine that has the face models: reopens the projects of both kinds above (on
// `blocking`) and queues a resume scan for each. Nothing without them. Failures are logged.
boost::asio::awaitable<void> resume_projects_awaiting_faces(
    ::tavo::db::ConnectionPool pool, std::shared_ptr<base::BlockingPool> blocking,
    std::shared_ptr<ml::InferenceEngine> engine, base::mpsc::Sender<ProjectScanRequest> queue);

}  // namespace tavo::engine::scan
