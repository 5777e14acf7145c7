// A photo's intermediate DNG: one conversion however many tasks ask at once, reuse from
// the cell and from disk, regeneration of a vanished file, failures that leave nothing
// behind and are tried again, and a cancelled conversion that leaves no temporary file.

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "edit/linear_dng.hpp"
#include "engine/scan/project/pre_edit/intermediate_dng.hpp"
#include "engine/scan/project/pre_edit/styled_render_service.hpp"
#include "jaypeg/compressor.hpp"
#include "libraw/tests/dng_writer.hpp"
#include "xmp/file_io.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::engine::scan::project::pre_edit {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds properties of two namespaces, so a test can tell the removal of the Camera Raw settings
// from the loss of the whole packet.
const std::string kConverterXmp =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
    "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" crs:Exposure2012=\"+0.5\" "
    "crs:Version=\"17.4\" dc:format=\"image/dng\"/></rdf:RDF></x:xmpmeta>";

// Converts by writing a small DNG carrying Camera Raw settings, after `delay`; or fails.
class FakeConverter final : public edit::DngConverter {
  public:
    asio::awaitable<base::Result<void>> convert(const edit::DngConversionRequest& r,
                                                bool) override {
        // The run is counted and its request recorded before any wait, so a test can see a
        // conversion that is still under way. The partial file is also written first, which gives
        // a failed or cancelled run something to leave behind.
        ++runs;
        requests.push_back(r);
        if (write_partial) std::ofstream(r.output_path()) << "partial";
        if (delay > 0ms) {
            asio::steady_timer timer(co_await asio::this_coro::executor, delay);
            // A terminal cancellation ends this wait with an exception, so the DNG below is not
            // written and the partial file stays as it is until the caller cleans up.
            co_await timer.async_wait(asio::use_awaitable);
        }
        if (fail) co_return base::Error("boom");
        edit::LinearDng dng;
        // 24 samples are 4 x 2 pixels with three samples each.
        dng.image = {4, 2, std::vector<std::uint16_t>(24, 5000)};
        dng.xmp = kConverterXmp;
        libraw::testing::write_file(r.output_path(), edit::write_linear_dng(dng));
        co_return base::Result<void>{};
    }
    std::atomic<int> runs{0};
    std::vector<edit::DngConversionRequest> requests;
    std::chrono::milliseconds delay{0};
    bool fail = false;
    bool write_partial = false;
};

// Callers are coroutines on one context that the test thread runs, so those started before the run
// overlap. Each stores its outcome under its own number in the results map, as a path or as a text
// beginning with "error: ".
class IntermediateDngTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto env = std::make_shared<scan::EditEnvironment>();
        env->edit_workspace_dir = dir_.path() / "edit";
        env->converter = fake_;
        // The environment must be complete before the cells are built from it; a test that swaps
        // the converter has to build new cells as well.
        env_ = env;
        cells_ = std::make_shared<IntermediateDngCells>(env_, blocking_);
        raw_ = dir_.path() / "IMG_0001.CR3";
        std::ofstream(raw_) << "not a raw file";  // its preview cannot be read: full size
    }
    fs::path dest() const {
        return cache::intermediate_dng_path(env_->edit_workspace_dir, project_, asset_);
    }
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        // The folder need not exist before the first conversion, and iterating over a missing
        // directory would throw.
        if (!fs::exists(dest().parent_path())) return out;
        for (const auto& e : fs::directory_iterator(dest().parent_path())) {
            if (e.path().filename().string().find(".tmp-") != std::string::npos) {
                out.push_back(e.path().filename().string());
            }
        }
        return out;
    }
    // Starts a caller on the context; its result lands in `results[slot]`.
    void start(int slot, DngLane lane, asio::cancellation_slot cancel = {}) {
        // Captures by value what changes from call to call. co_spawn keeps its own copy of the
        // lambda, so the coroutine may outlive this function.
        auto body = [this, slot, lane]() -> asio::awaitable<void> {
            auto r = co_await ensure_intermediate_dng(*cells_, project_, asset_, "tentative", lane,
                                                      raw_);
            results_[slot] = r.ok() ? r->string() : "error: " + r.error().chain();
        };
        // Binding the slot lets a signal reach the coroutine and whatever it is awaiting. With the
        // default, unconnected slot the caller cannot be cancelled. A cancelled body leaves by
        // exception before it stores a result, so its number stays missing from the map.
        asio::co_spawn(io_, body, asio::bind_cancellation_slot(cancel, asio::detached));
    }
    std::string ensure(DngLane lane = DngLane::Bulk) {
        // Number 99 is kept apart from the small numbers the tests pass to start() themselves.
        start(99, lane);
        // A context that ran out of work is stopped, and a further run() would return at once
        // without this restart.
        io_.restart();
        io_.run();
        return results_[99];
    }

    // Declared first and so destroyed last, after the pool, the cells and the context that work
    // with paths inside it.
    libraw::testing::TempDir dir_;
    std::shared_ptr<FakeConverter> fake_ = std::make_shared<FakeConverter>();
    std::shared_ptr<base::BlockingPool> blocking_ =
        std::make_shared<base::BlockingPool>("dng-test", 4);
    scan::EngineSettings env_;
    std::shared_ptr<IntermediateDngCells> cells_;
    base::Uuid project_ = base::Uuid::new_v4();
    base::Uuid asset_ = base::Uuid::new_v4();
    fs::path raw_;
    asio::io_context io_;
    std::map<int, std::string> results_;
};

TEST_F(IntermediateDngTest, ConcurrentCallersShareOneConversionIntoTheProjectFolder) {
    base::log::ScopedCapture capture(base::log::Level::Debug);
    // Keeps the first conversion running long enough for the other two callers to find it in
    // progress.
    fake_->delay = 50ms;
    start(1, DngLane::Bulk);
    // Comes after a bulk caller on purpose: it then waits for a conversion that was started in the
    // bulk lane, which is what the warning further down reports.
    start(2, DngLane::Interactive);
    start(3, DngLane::Bulk);
    io_.run();
    EXPECT_EQ(fake_->runs, 1);
    const std::string expected = dest().string();
    EXPECT_EQ(dest().filename(), asset_.to_simple() + ".v2.dng");
    EXPECT_EQ(results_, (std::map<int, std::string>{{1, expected}, {2, expected}, {3, expected}}));
    EXPECT_TRUE(leftovers().empty());

    // The conversion went to "<asset>.v2.tmp-<uuid>.dng" beside the destination, full size
    // (the RAW's preview is unreadable), with the pre-edit's fixed options.
    const auto& r = fake_->requests.at(0);
    EXPECT_EQ(r.output_dir, dest().parent_path());
    EXPECT_TRUE(r.output_name.starts_with(asset_.to_simple() + ".v2.tmp-")) << r.output_name;
    // After the asset id come 8 characters for ".v2.tmp-", 32 for the uuid without hyphens and 4
    // for ".dng".
    EXPECT_EQ(r.output_name.size(), asset_.to_simple().size() + 8 + 32 + 4);
    EXPECT_EQ(r.long_side, std::nullopt);
    EXPECT_EQ(r.lane, 1);
    ASSERT_TRUE(r.compression);
    EXPECT_EQ(r.compression->distance_tenths, 20);
    EXPECT_EQ(r.compression->effort, 3);

    const std::string asset = asset_.to_hyphenated();
    EXPECT_TRUE(capture->contains(
        base::log::Level::Info,
        fmt::format("intermediate DNG decoding from RAW: asset={} phase=tentative raw={} dest={} "
                    "side=None",
                    asset, raw_.string(), expected)));
    // The waited time differs from run to run, so the message is matched by what stands before and
    // after that number.
    bool inherited = false;
    for (const auto& rec : capture->records()) {
        if (rec.level == base::log::Level::Warn &&
            rec.message.starts_with("interactive intermediate DNG inherited the bulk lane: asset=" +
                                    asset + " phase=tentative waited=") &&
            rec.message.ends_with("ms dest=" + expected)) {
            inherited = true;
        }
    }
    EXPECT_TRUE(inherited);
    // Of the three callers the first converts, the second waits as interactive and the third waits
    // as bulk. Only the second may log the line, hence a count of exactly one.
    std::size_t lines = 0;  // only the interactive waiter says so
    for (const auto& rec : capture->records()) {
        lines += rec.message.starts_with("interactive intermediate DNG inherited") ? 1 : 0;
    }
    EXPECT_EQ(lines, 1u);

    // The Camera Raw settings are gone; the other namespaces stay.
    auto read = xmp::file_io::read_file_xmp(dest(), xmp::file_io::kReadOnlyXmp);
    ASSERT_TRUE(read.packet.ok() && read.packet->has_value());
    EXPECT_FALSE((*read.packet)->exists(xmp::ns::crs, "Exposure2012"));
    EXPECT_EQ((*read.packet)->get_text(xmp::ns::dc, "format"), "image/dng");

    // The next request is answered from the cell.
    capture->clear();
    EXPECT_EQ(ensure(), expected);
    EXPECT_EQ(fake_->runs, 1);
    EXPECT_TRUE(capture->contains(base::log::Level::Debug,
                                  fmt::format("intermediate DNG reused (OnceCell hit): asset={} "
                                              "phase=tentative dest={}",
                                              asset, expected)));
}

TEST_F(IntermediateDngTest, AFileOnDiskIsReusedAndAVanishedOneIsMadeAgain) {
    base::log::ScopedCapture capture(base::log::Level::Debug);
    ASSERT_EQ(ensure(), dest().string());
    // A fresh engine: new cells, the file from the earlier run.
    cells_ = std::make_shared<IntermediateDngCells>(env_, blocking_);
    EXPECT_EQ(ensure(DngLane::Interactive), dest().string());
    EXPECT_EQ(fake_->runs, 1);
    EXPECT_TRUE(capture->contains(
        base::log::Level::Info,
        fmt::format("intermediate DNG reused from disk (OnceCell miss, file present): asset={} "
                    "phase=tentative dest={}",
                    asset_.to_hyphenated(), dest().string())));
    // The lane of the request is recorded even though the file was reused and nothing was
    // converted.
    EXPECT_EQ(cells_->dng_lane_of(asset_), DngLane::Interactive);

    // Holding the old cell across the regeneration keeps it alive, so its address cannot be reused
    // and the comparison below really tells two cells apart.
    auto old_cell = cells_->intermediate_dng_cell(project_, asset_);
    // The cell still holds the path at this point. The next call must check that the file exists
    // and, finding it gone, put a new cell in place instead of returning a dead path.
    fs::remove(dest());
    EXPECT_EQ(ensure(), dest().string());
    EXPECT_EQ(fake_->runs, 2);
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        fmt::format("intermediate DNG vanished, regenerating: asset={} phase=tentative dest={}",
                    asset_.to_hyphenated(), dest().string())));
    EXPECT_NE(cells_->intermediate_dng_cell(project_, asset_), old_cell);
    EXPECT_EQ(old_cell->get(), std::optional<fs::path>(dest()));  // its holder keeps its path
}

TEST_F(IntermediateDngTest, AFailedConversionLeavesNothingAndIsTriedAgain) {
    fake_->fail = true;
    // Both failing runs write their output before they fail, so the empty folder checked below
    // shows a cleanup and not merely that nothing was written.
    fake_->write_partial = true;
    const std::string error = ensure();
    EXPECT_EQ(error, fmt::format("error: Generating intermediate DNG for asset {}: Failed to "
                                 "convert RAW to intermediate DNG: DNG conversion retry attempted, "
                                 "but failed again: boom",
                                 asset_.to_hyphenated()));
    EXPECT_EQ(fake_->runs, 2);  // the run and its retry on the background converter
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(dest()));

    fake_->fail = false;
    EXPECT_EQ(ensure(), dest().string());
    // Two failed runs plus this one. A cell that kept the failure would have returned the old
    // error without a third run.
    EXPECT_EQ(fake_->runs, 3);
}

TEST_F(IntermediateDngTest, ACancelledConversionRemovesItsTemporaryFileAndHandsTheTurnOn) {
    // Far longer than the polling loop below, which gives up after about 200 x 5 ms = 1 s, so the
    // first conversion is still waiting when the cancellation arrives.
    fake_->delay = 10s;
    fake_->write_partial = true;
    asio::cancellation_signal cancel;
    start(1, DngLane::Bulk, cancel.slot());
    start(2, DngLane::Interactive);
    // Runs the context in short slices until the conversion has begun. Running it to the end here
    // would sit out the whole ten seconds and leave nothing to cancel.
    for (int i = 0; i < 200 && fake_->runs == 0; ++i) io_.run_for(5ms);
    ASSERT_EQ(fake_->runs, 1);
    // Proves that there is a temporary file to remove; without this the final check could pass for
    // nothing.
    ASSERT_EQ(leftovers().size(), 1u);
    // The first run has already set its timer and is not affected. Only the conversion that the
    // waiter starts next reads the new delay, so this must come before the context runs again.
    fake_->delay = 0ms;
    cancel.emit(asio::cancellation_type::terminal);
    io_.run();
    // Uses count() because operator[] would insert an empty entry for the cancelled caller.
    EXPECT_EQ(results_.count(1), 0u);         // the cancelled caller got nothing
    EXPECT_EQ(results_[2], dest().string());  // the waiter ran its own conversion
    EXPECT_EQ(fake_->runs, 2);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(IntermediateDngTest, TheStandInMakesAnEighthSizeDngOfARealRaw) {
    // Copies the fixture's environment and changes only the converter, which here runs a real
    // program with a limit of two minutes. The cells are rebuilt below because the earlier ones
    // were made with the fake converter.
    auto env = std::make_shared<scan::EditEnvironment>(*env_);
    env->converter = std::make_shared<edit::ProgramDngConverter>(TAVO_DNG_CONVERT_BINARY,
                                                                 std::chrono::minutes(2));
    env_ = env;
    cells_ = std::make_shared<IntermediateDngCells>(env_, blocking_);
    libraw::testing::DngLayout layout;
    layout.raw_width = 640;
    layout.raw_height = 480;
    // The buffer holds 400 x 300 pixels of 3 bytes. The preview is deliberately smaller than the
    // 640 x 480 RAW, so the size of the result shows which of the two it was derived from.
    jaypeg::PixelImage preview{std::vector<std::uint8_t>(400 * 300 * 3, 100), std::nullopt, 400,
                               300, 3};
    layout.jpeg_thumbnail = *jaypeg::Compressor().compress(preview, 80).into_result();
    layout.jpeg_width = 400;
    layout.jpeg_height = 300;
    raw_ = dir_.path() / "IMG_0002.dng";
    libraw::testing::write_file(raw_, libraw::testing::make_dng(layout).bytes);

    ASSERT_EQ(ensure(), dest().string());
    std::ifstream in(dest(), std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    auto dng = edit::read_linear_dng(bytes);
    ASSERT_TRUE(dng.ok()) << dng.error().chain();
    // An eighth of the RAW's own long side would be 640 / 8 = 80.
    EXPECT_EQ(std::max(dng->image.width, dng->image.height), 50u);  // 400 / 8
    EXPECT_EQ(dng->xmp.find("crs:"), std::string::npos);
}

TEST(IntermediateDngCellsTest, TablesKeepWhatIsHeldOrKept) {
    IntermediateDngCells cells;
    const auto p = base::Uuid::new_v4(), a = base::Uuid::new_v4(), b = base::Uuid::new_v4();
    // This pointer is kept to the end of the test, while the one for b below is dropped at once
    // and leaves b's cell held by the table alone.
    auto held = cells.intermediate_dng_cell(p, a);
    EXPECT_EQ(cells.intermediate_dng_cell(p, a), held);
    cells.intermediate_dng_cell(p, b);
    cells.record_dng_lane(a, DngLane::Bulk);
    cells.record_dng_lane(b, DngLane::Interactive);
    EXPECT_EQ(cells.dng_lane_of(base::Uuid::new_v4()), std::nullopt);

    // An empty list keeps no asset by name. A cell that somebody still holds survives
    // nevertheless, so that a running conversion and later callers go on sharing it; the recorded
    // lanes go in either case.
    cells.retain_intermediate_dng_cells({});
    EXPECT_EQ(cells.cell_count(p), 1u);  // a's cell is held
    EXPECT_EQ(cells.dng_lane_of(a), std::nullopt);
    EXPECT_EQ(cells.dng_lane_of(b), std::nullopt);

    auto fresh = cells.replace_stale_intermediate_dng_cell(p, a, held);
    EXPECT_NE(fresh, held);
    // The second call names a cell that is no longer in the table, so it gets the replacement
    // already made. Two tasks that notice the same vanished file thus end up on one new cell and
    // not on two.
    EXPECT_EQ(cells.replace_stale_intermediate_dng_cell(p, a, held), fresh);
}

}  // namespace
}  // namespace tavo::engine::scan::project::pre_edit
