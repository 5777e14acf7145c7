// Latency of GET /projects/{id}/assets over HTTP on loopback, with faces and their eye,
// focus and mouth assessments included and a sort: a project of 100 photos in a database
// of 10,000 photos, the same while a writer commits a rating of the project every 2 ms (as
// a scan commits while the desktop polls: nearly every listing misses its kept reply), and
// a whole project of 10,000 photos. Each benchmark thread is one keep-alive client; the p50
// and p99 latencies over all clients are printed, and the committing case's p99 beside the
// unchanged project's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "db/sqlite.hpp"
#include "engine/handlers/projects.hpp"
#include "engine/http/layers.hpp"
#include "engine/http/server.hpp"
#include "engine/operators/assets.hpp"
#include "engine/operators/faces.hpp"
#include "engine/operators/projects.hpp"
#include "query/faces.hpp"
#include "query/tests/test_db.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace tavo;  // NOLINT(google-build-using-namespace)

constexpr int kSmallProjectPhotos = 100;
constexpr int kTotalPhotos = 10'000;

base::Uuid numbered(std::uint8_t tag, int n) {
    base::Uuid::Bytes b{};
    b[0] = tag;
    b[12] = static_cast<std::uint8_t>(n >> 24);
    b[13] = static_cast<std::uint8_t>(n >> 16);
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

// Project 1 holds the first 100 photos, project 2 the other 9,900, project 3 all 10,000
// again; every photo has a RAW and a JPEG file and one face with its assessments.
void seed(query::testing::TestDb& db) {
    db.exec("BEGIN");
    for (int p = 1; p <= 3; ++p) {
        db.exec(fmt::format(
            "INSERT INTO projects (id, created_at, name, path, status, generate_previews) VALUES "
            "(x'{}', '2024-01-01 10:00:00', "
            "'P{}', '/shoot', 367, 0)",
            numbered(1, p).to_simple(), p));
    }
    std::vector<data::Face> faces;
    std::vector<data::EyeAssessment> eyes;
    std::vector<data::FocusAssessment> focus;
    std::vector<data::MouthAssessment> mouths;
    int serial = 0;
    for (int copy = 0; copy < 2; ++copy) {
        for (int n = 0; n < kTotalPhotos; ++n) {
            const int project = copy == 1 ? 3 : (n < kSmallProjectPhotos ? 1 : 2);
            const auto asset = numbered(2, ++serial);
            db.exec(fmt::format(
                "INSERT INTO assets (id, project_id, status, path, rating, color) VALUES (x'{}', "
                "x'{}', 7, '/shoot/IMG_{}', {}, 'red')",
                asset.to_simple(), numbered(1, project).to_simple(), n, n % 6));
            for (const char* ext : {"CR3", "JPG"}) {
                db.exec(
                    fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES (x'{}', "
                                "x'{}', '/shoot/IMG_{}.{}', 1)",
                                numbered(3, serial * 2 + (ext[0] == 'C' ? 0 : 1)).to_simple(),
                                asset.to_simple(), n, ext));
            }
            data::Face f;
            f.id = numbered(4, serial);
            f.asset_id = asset;
            f.xmax = 0.5f;
            f.ymax = 0.5f;
            faces.push_back(f);
            data::EyeAssessment e;
            e.id = numbered(5, serial);
            e.face_id = f.id;
            eyes.push_back(e);
            data::FocusAssessment fo;
            fo.id = numbered(6, serial);
            fo.face_id = f.id;
            focus.push_back(fo);
            data::MouthAssessment m;
            m.id = numbered(7, serial);
            m.face_id = f.id;
            mouths.push_back(m);
        }
    }
    auto& conn = *db.conn();
    if (!query::faces::insert_faces(conn, faces).ok() ||
        !query::faces::insert_eye_assessments(conn, eyes).ok() ||
        !query::faces::insert_focus_assessments(conn, focus).ok() ||
        !query::faces::insert_mouth_assessments(conn, mouths).ok()) {
        std::abort();
    }
    db.exec("COMMIT");
}

class RunningEngine {
  public:
    // The engine's own pool settings: concurrent listings each take a connection of their
    // own, as they do in the engine (the test pool leaves the engine one connection).
    RunningEngine() : db(::tavo::db::DbPoolOptions{}) {
        seed(db);
        auto registry = std::make_shared<engine::db::EngineDatabase>(db.pool());
        // A scanner whose sort order someone reads, as in the engine.
        auto [order_tx, order_rx] = base::watch::channel(engine::scan::ScanOrder{});
        order_.emplace(std::move(order_rx));
        auto scanner =
            std::make_shared<engine::scan::scanner::Scanner>(engine::scan::scanner::ScannerChannels{
                {},
                base::mpsc::unbounded<engine::scan::ProjectScanRequest>().first,
                base::mpsc::bounded<engine::scan::WatchCmd>(8).first,
                std::move(order_tx),
                base::mpsc::bounded<std::shared_ptr<engine::scan::PauseBarrier>>(1).first,
                std::make_shared<engine::scan::MountedDrives>(),
                base::broadcast::channel<engine::scan::DriveEvent>(8).first});
        engine::filters::ProjectsContext context;
        context.bundle.project = std::make_shared<engine::operators::ProjectsOperator>(
            registry, scanner, std::shared_ptr<engine::cache::DiskPreviewCache>(), nullptr,
            base::mpsc::unbounded<base::Uuid>().first);
        context.bundle.assets = std::make_shared<engine::operators::AssetsOperator>(
            registry, nullptr, nullptr,
            base::mpsc::unbounded<engine::scan::scanner::AssetsRequest>().first);
        context.bundle.faces = std::make_shared<engine::operators::FacesOperator>(registry);
        context.blocking = std::make_shared<base::BlockingPool>("bench-blocking", 16);
        work_.emplace(asio::make_work_guard(context_));
        auto tree = engine::http::wrap_route_tree(
            engine::filters::projects_routes(std::move(context),
                                             engine::handlers::projects::handlers()),
            engine::http::build_cors_config({std::string(engine::http::front_end_origin())}));
        server_ = *engine::http::Server::start(context_, "127.0.0.1", 0, std::move(tree));
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~RunningEngine() {
        server_->stop();
        work_.reset();
        context_.stop();
        for (auto& t : threads_) t.join();
    }
    [[nodiscard]] std::uint16_t port() const { return server_->port(); }

    query::testing::TestDb db;

  private:
    std::optional<base::watch::Receiver<engine::scan::ScanOrder>> order_;
    asio::io_context context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::shared_ptr<engine::http::Server> server_;
    std::vector<std::thread> threads_;
};

RunningEngine& engine_under_test() {
    static RunningEngine engine;
    return engine;
}

std::mutex latencies_mu;
std::vector<double> latencies_ms;  // guarded by latencies_mu

double percentile(std::vector<double> sorted, double p) {
    if (sorted.empty()) return 0;
    std::sort(sorted.begin(), sorted.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

void list_project(benchmark::State& state, int project) {
    auto& engine = engine_under_test();
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), engine.port()));
    const std::string target = "/projects/" + numbered(1, project).to_hyphenated() +
                               "/assets?include=eyes,focus,mouth&sort=-rating";
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    beast::flat_buffer buffer;
    std::vector<double> mine;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bhttp::write(stream, req);
        // A whole 10,000-photo project answers well over the parser's default 8 MB.
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(std::uint64_t{1} << 30);
        bhttp::read(stream, buffer, parser);
        const auto& res = parser.get();
        mine.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        if (res.result_int() != 200) state.SkipWithError("unexpected status");
        bytes = res.body().size();
        benchmark::DoNotOptimize(res.body().data());
    }
    {
        const std::lock_guard lock(latencies_mu);
        latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations());
}

void clear_latencies(const benchmark::State&) {
    const std::lock_guard lock(latencies_mu);
    latencies_ms.clear();
}

// The percentiles over every client's requests, reported once the clients are done.
void report_percentiles(const benchmark::State& state) {
    (void)state;
    const std::lock_guard lock(latencies_mu);
    fmt::print("    {} requests: p50 {:.2f} ms, p99 {:.2f} ms\n", latencies_ms.size(),
               percentile(latencies_ms, 0.50), percentile(latencies_ms, 0.99));
}

// Commits a new rating of project 1's first photo every 2 ms from a connection of its own,
// while it lives.
class Committer {
  public:
    explicit Committer(std::string path) : thread_([this, path = std::move(path)] { run(path); }) {}
    ~Committer() {
        stop_ = true;
        thread_.join();
    }
    Committer(const Committer&) = delete;
    Committer& operator=(const Committer&) = delete;
    [[nodiscard]] std::size_t commits() const { return commits_; }

  private:
    void run(const std::string& path) {
        auto conn = ::tavo::db::Connection::open(path);
        if (!conn.ok() || !conn->exec("PRAGMA busy_timeout=5000").ok()) std::abort();
        const auto photo = numbered(2, 1).to_simple();
        for (int n = 0; !stop_; ++n) {
            if (!conn->exec(fmt::format("UPDATE assets SET rating = {} WHERE id = x'{}'", n % 6,
                                        photo))
                     .ok())
                std::abort();
            ++commits_;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> commits_{0};
    std::thread thread_;
};

std::optional<Committer> committer;
// The p99 of the last run of the unchanged 100-photo project at each client count.
std::map<int, double> unchanged_p99_ms;

void remember_unchanged_p99(const benchmark::State& state) {
    {
        const std::lock_guard lock(latencies_mu);
        unchanged_p99_ms[state.threads()] = percentile(latencies_ms, 0.99);
    }
    report_percentiles(state);
}

void start_committing(const benchmark::State& state) {
    clear_latencies(state);
    committer.emplace(engine_under_test().db.path());
}

void stop_committing(const benchmark::State& state) {
    const std::size_t commits = committer->commits();
    committer.reset();
    report_percentiles(state);
    const std::lock_guard lock(latencies_mu);
    const auto unchanged = unchanged_p99_ms.find(state.threads());
    fmt::print("    {} commits; p99 {:.2f}x the unchanged project's\n", commits,
               unchanged == unchanged_p99_ms.end() || unchanged->second <= 0
                   ? 0.0
                   : percentile(latencies_ms, 0.99) / unchanged->second);
}

void BM_ListHundredPhotoProject(benchmark::State& state) { list_project(state, 1); }
BENCHMARK(BM_ListHundredPhotoProject)
    ->Threads(1)
    ->Threads(10)
    ->UseRealTime()
    ->Setup(clear_latencies)
    ->Teardown(remember_unchanged_p99);

void BM_ListHundredPhotoProjectWhileItCommits(benchmark::State& state) { list_project(state, 1); }
BENCHMARK(BM_ListHundredPhotoProjectWhileItCommits)
    ->Threads(1)
    ->Threads(10)
    ->UseRealTime()
    ->Setup(start_committing)
    ->Teardown(stop_committing);

void BM_ListTenThousandPhotoProject(benchmark::State& state) { list_project(state, 3); }
BENCHMARK(BM_ListTenThousandPhotoProject)
    ->Threads(1)
    ->Threads(10)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Setup(clear_latencies)
    ->Teardown(report_percentiles);

}  // namespace
