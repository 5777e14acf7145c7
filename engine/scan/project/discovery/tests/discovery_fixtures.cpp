/*
 * Gives a test a folder of empty photo files and a database whose project 1 points at it, runs
 * discovery to its end on the calling thread, and reads back what was stored and announced. The
 * folder path goes both into the project row and into the `project` value passed to discovery, so
 * the two agree until a test changes one. Discovery hands its result out through a local optional,
 * and its events wait in a receiver that was subscribed during construction.
 */
#include "engine/scan/project/discovery/tests/discovery_fixtures.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "query/sql.hpp"

namespace tavo::engine::scan::project::discovery::testing {

namespace fs = std::filesystem;

// The root is one level below the temporary directory, which leaves room beside it for files that
// are outside the project but are cleaned up with it.
PhotoFolder::PhotoFolder() : root_(dir_.path() / "shoot") { fs::create_directories(root_); }

std::string PhotoFolder::at(const std::string& relative) const {
    return (root_ / relative).string();
}

std::string PhotoFolder::add(const std::string& relative, std::int64_t seconds, long nanos) {
    const fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the time set next is the
    // last change made to the file. Adding an existing path empties it and sets its time again.
    std::ofstream(p).flush();
    touch(relative, seconds, nanos);
    return p.string();
}

void PhotoFolder::touch(const std::string& relative, std::int64_t seconds, long nanos) {
    // The first entry is the access time and the second the modification time; both get the same
    // value.
    const timespec times[2] = {{static_cast<time_t>(seconds), nanos},
                               {static_cast<time_t>(seconds), nanos}};
    if (::utimensat(AT_FDCWD, at(relative).c_str(), times, 0) != 0)
        throw std::runtime_error("utimensat failed for " + at(relative));
}

void PhotoFolder::remove(const std::string& relative) { fs::remove(root_ / relative); }

DiscoveryHarness::DiscoveryHarness()
    : services{db.pool(), std::make_shared<base::BlockingPool>("discovery-test", 2), nullptr, {}} {
    db.project(1);
    db.exec(fmt::format("UPDATE projects SET path = '{}' WHERE id = {}", folder.path().string(),
                        query::testing::lit(1)));
    project.id = query::testing::uid(1);
    project.name = "Project 1";
    project.path = folder.path().string();
    project.project_type = data::ProjectType::Local;
    // The subscription follows at once, so events of the first discovery are already caught.
    services.events = sse::SseNotifier::create(shutdown_.token());
    receiver_ = services.events->sender().subscribe();
}

base::Result<DiscoveryLists> DiscoveryHarness::discover() {
    boost::asio::io_context io;
    std::optional<base::Result<DiscoveryLists>> out;
    auto body = [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await get_file_prototypes(project, services));
    };
    boost::asio::co_spawn(io, body, boost::asio::detached);
    io.run();
    // An exception that leaves the coroutine is dropped by `detached`, and io.run() then returns
    // with `out` still empty. This throw is what makes such a case fail the test.
    if (!out) throw std::runtime_error("discovery did not finish");
    return std::move(*out);
}

void DiscoveryHarness::mark_scanned() {
    db.exec(
        fmt::format("UPDATE assets SET status = 7 WHERE project_id = {}", query::testing::lit(1)));
}

std::vector<std::pair<std::string, std::int64_t>> DiscoveryHarness::asset_rows() {
    auto rows = query::load<std::pair<std::string, std::int64_t>>(
        *db.conn(), query::Sql("SELECT path, status FROM assets ORDER BY path"),
        [](const query::Row& row) -> base::Result<std::pair<std::string, std::int64_t>> {
            TAVO_TRY(auto path, row.text(0));
            TAVO_TRY(auto status, row.i64(1));
            return std::pair{path, status};
        });
    if (!rows.ok()) throw std::runtime_error(rows.error().chain());
    return *rows;
}

std::vector<std::string> DiscoveryHarness::file_rows() {
    auto rows =
        query::load<std::string>(*db.conn(), query::Sql("SELECT path FROM files ORDER BY path"),
                                 [](const query::Row& row) { return row.text(0); });
    if (!rows.ok()) throw std::runtime_error(rows.error().chain());
    return *rows;
}

std::vector<std::pair<std::string, std::string>> DiscoveryHarness::events() {
    std::vector<std::pair<std::string, std::string>> out;
    // The loop stops at the first error from try_recv, which is also how an empty channel ends it.
    for (auto r = receiver_.try_recv(); r.ok(); r = receiver_.try_recv())
        out.emplace_back(r->name, sse::event_frame(*r));
    return out;
}

}  // namespace tavo::engine::scan::project::discovery::testing
