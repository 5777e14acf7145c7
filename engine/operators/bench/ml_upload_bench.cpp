// The edit-inference ML upload of one photo: a 50 MB DNG zipped with its XMP and JSON
// (read through the 8 KiB buffer in 1024-byte pieces), then asked for an address and PUT
// in 4096-byte pieces to a loopback store. The zip and the PUT are measured apart and
// together, so that a slow piece size shows where it costs.

#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "base/tests/temp_dir.hpp"
#include "cloud/auth_store.hpp"
#include "cloud/session.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "cloud/tests/run_sync.hpp"
#include "engine/operators/edit/ml_upload_sink.hpp"

namespace {

using namespace tavo;  // NOLINT(google-build-using-namespace)
namespace fs = std::filesystem;
using engine::operators::edit::InferenceUploadItem;

// Decimal megabytes, 50,000,000 bytes, not 50 MiB.
constexpr std::size_t kDngBytes = 50u * 1000u * 1000u;

// Holds the photo's files, the loopback server and a session that talks to it. Members are
// destroyed in reverse order, so the session goes before the credentials and the server it was
// made with.
struct UploadFixture {
    base::testing::TempDir dir{"ml-upload-bench"};
    cloud::testing::FakeCloud fake;
    cloud::AuthStore auth;
    std::shared_ptr<const cloud::Session> session;
    InferenceUploadItem item;

    UploadFixture() {
        // Sensor data compresses little: random bytes with a little structure.
        std::string bytes(kDngBytes, '\0');
        // A fixed seed gives the same bytes, and so the same compression work, in each run.
        std::mt19937 rng(7);
        // Each 32-bit draw supplies four bytes. A byte is six random bits plus an offset that
        // steps through 0, 4, up to 28 every 32 bytes, so it is at most 63 + 28 = 91 and fits a
        // signed `char`. The inner bound covers a size that is not a multiple of four.
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
            const auto v = rng();
            for (std::size_t k = 0; k < 4 && i + k < bytes.size(); ++k)
                bytes[i + k] = static_cast<char>(((v >> (8 * k)) & 0x3f) + (i & 0x1f));
        }
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before anything zips it.
        std::ofstream(dir.path() / "IMG_0001.dng", std::ios::binary) << bytes;
        std::ofstream(dir.path() / "IMG_0001.xmp") << std::string(6000, 'x');
        item.image_id = base::Uuid::new_v4();
        item.style_id = base::Uuid::new_v4();
        // No CR3 file is written; the path supplies the folder and stem that the XMP file shares.
        item.xmp_base_path = dir.path() / "IMG_0001.CR3";
        item.dng_path = dir.path() / "IMG_0001.dng";
        auth.set({"tok", "1", "user"});
        auto s = cloud::Session::create(
            boost::urls::url(boost::urls::parse_uri(fake.base_url()).value()), auth, std::nullopt);
        session = std::make_shared<const cloud::Session>(std::move(s).value());
        fake.act_as_object_store();
        // Registered after the id is set, because the id is part of the path. The address in the
        // reply leads back to the same server, so the PUT stays on the loopback. Doubled braces
        // are `fmt` escapes for single ones.
        fake.on("GET", "/api/inference-upload/" + item.image_id.to_hyphenated(),
                cloud::testing::FakeReply::json(
                    200, fmt::format(R"({{"data":{{"type":"u","id":"u","attributes":)"
                                     R"({{"upload-url":"{}/store/image.zip?X-Sig=s"}}}}}})",
                                     fake.base_url())));
    }
};

// Built on the first call and shared by the three benchmarks, so the 50 MB file is generated once,
// and not at all if none of them runs.
UploadFixture& upload_fixture() {
    static UploadFixture f;
    return f;
}

void BM_ZipFiftyMegabyteDng(benchmark::State& state) {
    auto& f = upload_fixture();
    for (auto _ : state) {
        auto zipped = engine::operators::edit::zip_inference_payload(f.item, f.dir.path());
        if (!zipped.ok()) state.SkipWithError(zipped.error().chain().c_str());
        benchmark::DoNotOptimize(zipped);
    }
    // Counts the DNG going in, not the zip coming out; the small XMP and JSON are left out.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDngBytes));
}
// A fixed count of three keeps the run short, instead of letting the library choose how often to
// repeat.
BENCHMARK(BM_ZipFiftyMegabyteDng)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PutZippedDng(benchmark::State& state) {
    auto& f = upload_fixture();
    // Zipped once before the loop, so the timing holds the address request and the PUT, and each
    // iteration sends the same file.
    auto zipped = engine::operators::edit::zip_inference_payload(f.item, f.dir.path());
    if (!zipped.ok()) {
        state.SkipWithError(zipped.error().chain().c_str());
        return;
    }
    for (auto _ : state) {
        // The id must be the fixture's own, as the server's reply is registered under its path.
        auto put = cloud::testing::run_sync(engine::operators::edit::upload_edit_inference(
            *f.session, f.item.image_id, zipped->zip_path));
        if (!put.ok()) state.SkipWithError(put.error().chain().c_str());
    }
    // Uses the size of the zip, which is what travels. The other two benchmarks count DNG bytes,
    // so compare times rather than rates with them.
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * fs::file_size(zipped->zip_path)));
}
BENCHMARK(BM_PutZippedDng)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ZipAndPutFiftyMegabyteDng(benchmark::State& state) {
    auto& f = upload_fixture();
    for (auto _ : state) {
        auto zipped = engine::operators::edit::zip_inference_payload(f.item, f.dir.path());
        // Leaves the loop before `zip_path` is read, since a failed result holds no value to read
        // it from.
        if (!zipped.ok()) {
            state.SkipWithError(zipped.error().chain().c_str());
            break;
        }
        auto put = cloud::testing::run_sync(engine::operators::edit::upload_edit_inference(
            *f.session, f.item.image_id, zipped->zip_path));
        if (!put.ok()) state.SkipWithError(put.error().chain().c_str());
    }
    // Counts DNG bytes, as the zip benchmark does, so the two rates show directly what the upload
    // adds.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDngBytes));
}
BENCHMARK(BM_ZipAndPutFiftyMegabyteDng)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
