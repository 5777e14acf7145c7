// The hot statements of a scan (a photo's status update, a photo's faces) with the
// connection's prepared statements reused, against preparing the same text on every call.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "db/pool.hpp"
#include "query/assets.hpp"
#include "query/bench/bench_library.hpp"
#include "query/faces.hpp"
#include "query/sql.hpp"

namespace {

using namespace tavo;

// The timed loops wrap around at this count. photo() keeps 16 bits of the number, so up to 65,536
// photos can exist before two of them would share an id.
constexpr int kPhotos = 5'000;
constexpr int kFacesPerPhoto = 3;

// Derives the id from the number, so the inserts and the timed loops name the same photos without
// a stored list. The number goes into the last two bytes, high byte first: 4,999 is 0x1387 and
// gives 0x13, then 0x87.
base::Uuid photo(int n) {
    base::Uuid::Bytes b{};
    b[0] = 0xcc;
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

using query::bench::check;

// One migrated library with photos and their faces, filled once.
struct Library : query::bench::MigratedLibrary {
    Library() {
        auto conn = connection();
        // The photos below point at this project by the same 16 zero bytes.
        check(
            conn->exec("INSERT INTO projects (id, status, created_at, name, path) VALUES "
                       "(zeroblob(16), 0, '2024-01-01 00:00:00', 'bench', '/bench')"));
        // Puts the 20,000 inserts (5,000 photos, 15,000 faces) into one commit; outside a
        // transaction SQLite commits each statement on its own, which is far slower.
        check(conn->exec("BEGIN"));
        for (int n = 0; n < kPhotos; ++n) {
            check(conn->exec(fmt::format(
                "INSERT INTO assets (id, project_id, status, path) VALUES (x'{}', zeroblob(16), "
                "7, '/bench/IMG_{:05}.CR3')",
                photo(n).to_simple(), n)));
            for (int f = 0; f < kFacesPerPhoto; ++f)
                check(conn->exec(fmt::format(
                    "INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class) "
                    "VALUES (randomblob(16), x'{}', 0.1, 0.2, 0.1, 0.2, 0.9, 1)",
                    photo(n).to_simple())));
        }
        check(conn->exec("COMMIT"));
    }
};

Library& library() {
    // Built on the first call and then shared by both benchmarks. They ask for it before their
    // timed loops, so the filling is not measured.
    static Library lib;
    return lib;
}

// The same statement as the query function, prepared anew each time.
base::Result<db::Statement> prepare_uncached(db::Connection& conn, const std::string& sql,
                                             const std::vector<query::Value>& binds) {
    TAVO_TRY(db::Statement stmt, conn.prepare(sql));
    // SQLite numbers parameters from 1. Only 64-bit integers and blobs are bound here, so a
    // statement with another kind of value needs a further branch.
    int index = 1;
    for (const auto& value : binds) {
        const auto& v = value.storage();
        if (const auto* i = std::get_if<std::int64_t>(&v))
            TAVO_TRY_VOID(stmt.bind_int(index, *i));
        else if (const auto* blob = std::get_if<query::Blob>(&v))
            TAVO_TRY_VOID(stmt.bind_blob(index, *blob));
        ++index;
    }
    return stmt;
}

void BM_StatusUpdate(benchmark::State& state) {
    const bool cached = state.range(0) != 0;
    auto conn = library().pool->get();
    if (!conn.ok()) throw std::runtime_error(conn.error().chain());
    // The photos were inserted with status 7, so repeated updates leave the stored status as it
    // was.
    const auto status = data::AssetStatus::try_from(7);
    if (!status.ok()) throw std::runtime_error(status.error().chain());
    // Has to stay the same statement as the one update_status runs, or the two cases no longer
    // compare equal work.
    const std::string sql = "UPDATE `assets` SET `status` = ? WHERE (`assets`.`id` = ?)";
    int n = 0;
    for (auto _ : state) {
        const base::Uuid id = photo(n++ % kPhotos);
        if (cached) {
            auto changed = query::assets::update_status(**conn, id, *status);
            if (!changed.ok()) throw std::runtime_error(changed.error().chain());
        } else {
            // The statement is made and dropped inside the loop, so its preparation is part of
            // each measured pass.
            auto stmt = prepare_uncached(**conn, sql, {status->to_i32(), id});
            if (!stmt.ok()) throw std::runtime_error(stmt.error().chain());
            if (!stmt->step().ok()) throw std::runtime_error("step failed");
        }
    }
    state.SetLabel(cached ? "statement reused" : "prepared per call");
}
// Argument 1 runs the reused case, 0 the one prepared per call.
BENCHMARK(BM_StatusUpdate)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_FacesOfAPhoto(benchmark::State& state) {
    const bool cached = state.range(0) != 0;
    auto conn = library().pool->get();
    if (!conn.ok()) throw std::runtime_error(conn.error().chain());
    const std::string sql = std::string("SELECT ") + query::faces::kFaceColumns +
                            " FROM `faces` WHERE (`faces`.`asset_id` = ?)";
    int n = 0;
    for (auto _ : state) {
        const base::Uuid id = photo(n++ % kPhotos);
        if (cached) {
            auto faces = query::faces::faces(**conn, id);
            // Checking the count keeps a lookup that finds no faces from passing as a fast one.
            if (!faces.ok() || faces->size() != kFacesPerPhoto)
                throw std::runtime_error("faces failed");
            // Marks the result as used, so the optimizer cannot drop the work that produced it.
            benchmark::DoNotOptimize(faces->data());
        } else {
            auto stmt = prepare_uncached(**conn, sql, {id});
            if (!stmt.ok()) throw std::runtime_error(stmt.error().chain());
            std::vector<data::Face> faces;
            while (*stmt->step()) {
                auto face = query::faces::decode_face(query::Row(*stmt));
                if (!face.ok()) throw std::runtime_error(face.error().chain());
                faces.push_back(std::move(*face));
            }
            if (faces.size() != kFacesPerPhoto) throw std::runtime_error("faces failed");
            benchmark::DoNotOptimize(faces.data());
        }
    }
    state.SetLabel(cached ? "statement reused" : "prepared per call");
}
BENCHMARK(BM_FacesOfAPhoto)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
