// The program runtime, the private program files, the worker threads of the DINOv3 and
// ConvNeXt fusion models, and the once-only slots the models are loaded into.

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <barrier>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "base/uuid.hpp"
#include "ml/convnext_fusion.hpp"
#include "ml/dinov3.hpp"
#include "ml/program_hosts.hpp"
#include "ml/program_module.hpp"
#include "ml/tests/program_fixtures.hpp"

// Handed to posix_spawn in killed_holder, so the shell inherits this process's environment,
// including the PATH it finds mkdir and head through.
extern char** environ;

namespace tavo::ml {
namespace {

namespace fs = std::filesystem;
using program::ProgramError;
using testing::program_bytes;
using testing::program_files;

// A program file the test owns, outside the private folder.
struct ProgramFile {
    // The random name keeps test processes that run at the same time from writing to one another's
    // files.
    fs::path path = fs::temp_directory_path() / ("ml-program-" + base::Uuid::new_v4().to_simple());
    // The stream is local to the constructor, so it is flushed and closed before a module can open
    // the path. An empty vector still creates a file, of zero length.
    explicit ProgramFile(const std::vector<std::uint8_t>& bytes) {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    ~ProgramFile() {
        // The error_code overload reports failure without throwing, which matters in a destructor
        // that may run during unwinding.
        std::error_code ec;
        fs::remove(path, ec);
    }
};

std::vector<float> zeros(std::size_t n) { return std::vector<float>(n, 0.0f); }

// Builds a tensor argument over densely packed row-major data. For sizes 1, 3, 256, 256 the
// strides come out as 196608, 65536, 256, 1.
program::FloatTensorArg tensor(const std::vector<float>& data, std::vector<std::int32_t> sizes) {
    std::vector<std::int32_t> strides(sizes.size());
    std::int32_t stride = 1;
    // The test happens before the decrement, so the unsigned index runs from the last axis down to
    // 0 without wrapping, and an empty size list skips the loop.
    for (std::size_t k = sizes.size(); k-- > 0;) {
        strides[k] = stride;
        stride *= sizes[k];
    }
    auto made = program::make_float_tensor(data, sizes, strides);
    // std::get throws bad_variant_access if make_float_tensor returned an error, so sizes that
    // don't fit the data fail the calling test here.
    return std::move(std::get<program::FloatTensorArg>(made));
}

TEST(ProgramModuleTest, LoadsAnOnnxProgramAndRunsForward) {
    ProgramFile file(program_bytes("prog_eye9"));
    auto module = program::open_onnx_program_module(file.path);
    const auto input = zeros(3 * 256 * 256);
    std::vector<program::FloatTensorArg> inputs;
    inputs.push_back(tensor(input, {1, 3, 256, 256}));

    // Running before load must be refused with InvalidState; the same inputs succeed once the
    // module is loaded, so the refusal is about the order of calls.
    EXPECT_EQ(module->execute("forward", inputs).error, ProgramError::InvalidState);
    ASSERT_EQ(module->load(program::Verification::Minimal), ProgramError::Ok);
    auto result = module->execute("forward", inputs);
    ASSERT_EQ(result.error, ProgramError::Ok);
    ASSERT_EQ(result.outputs.size(), 1u);
    EXPECT_EQ(result.outputs[0].tag, program::ValueTag::Tensor);
    EXPECT_EQ(result.outputs[0].scalar_type, program::ScalarType::Float);
    EXPECT_EQ(result.outputs[0].sizes, (std::vector<std::int64_t>{1, 9}));
    // Exact comparison is fine because all nine values are sums of powers of two and have exact
    // float forms.
    EXPECT_EQ(result.outputs[0].floats,
              (std::vector<float>{4.0f, 1.0f, 0.0f, -1.0f, 0.5f, -2.0f, 0.25f, -0.5f, 2.0f}));

    // The module is loaded by now, so these two refusals come from the arguments: a method name it
    // does not have, and an input list that is too short.
    EXPECT_EQ(module->execute("backward", inputs).error, ProgramError::InvalidArgument);
    EXPECT_EQ(module->execute("forward", {}).error, ProgramError::InvalidArgument);
}

TEST(ProgramModuleTest, RefusesWhatItCannotLoadOrRunWithTheRuntimeCodes) {
    ProgramFile corrupt(
        std::vector<std::uint8_t>{'n', 'o', 't', ' ', 'a', ' ', 'g', 'r', 'a', 'p'});
    // Opening does not report a bad file; it returns a module in all three cases here and the
    // problem surfaces in load. Bytes that are no graph, or no bytes at all, give InvalidProgram,
    // while a path that does not exist gives AccessFailed.
    EXPECT_EQ(program::open_onnx_program_module(corrupt.path)->load(program::Verification::Minimal),
              ProgramError::InvalidProgram);
    ProgramFile empty(std::vector<std::uint8_t>{});
    EXPECT_EQ(program::open_onnx_program_module(empty.path)->load(program::Verification::Minimal),
              ProgramError::InvalidProgram);
    EXPECT_EQ(program::open_onnx_program_module(fs::temp_directory_path() / "no-such-program")
                  ->load(program::Verification::Minimal),
              ProgramError::AccessFailed);

    // A graph declared for 8 x 8 images fails at run time on a 256 x 256 one.
    ProgramFile small(program_bytes("prog_eye_small_input"));
    auto module = program::open_onnx_program_module(small.path);
    // Loading succeeds although the graph cannot take the image below, so a wrong input size is
    // found at execute and not before.
    ASSERT_EQ(module->load(program::Verification::Minimal), ProgramError::Ok);
    const auto input = zeros(3 * 256 * 256);
    std::vector<program::FloatTensorArg> inputs;
    inputs.push_back(tensor(input, {1, 3, 256, 256}));
    EXPECT_EQ(module->execute("forward", inputs).error, ProgramError::Internal);

    // A 64-bit integer output is reported with its element type and no float values.
    ProgramFile ints(program_bytes("prog_eye_int"));
    // Reassigning destroys the previous module. The inputs vector is used again unchanged for this
    // one.
    module = program::open_onnx_program_module(ints.path);
    ASSERT_EQ(module->load(program::Verification::Minimal), ProgramError::Ok);
    auto result = module->execute("forward", inputs);
    ASSERT_EQ(result.error, ProgramError::Ok);
    EXPECT_EQ(result.outputs[0].scalar_type, program::ScalarType::Long);
    EXPECT_TRUE(result.outputs[0].floats.empty());
    EXPECT_EQ(program::name(result.outputs[0].scalar_type), "Long");
}

TEST(ProgramModuleTest, FloatTensorsFollowTheirSizesAndStrides) {
    const std::vector<float> data = {0, 1, 2, 3, 4, 5};
    struct Case {
        std::vector<std::int32_t> sizes, strides;
        std::optional<std::vector<float>> values;  // nothing: InvalidArgument
    };
    // Element (i, j) is read from offset i * strides[0] + j * strides[1]. With sizes 3, 2 and
    // strides 1, 3 the offsets are 0, 3, 1, 4, 2, 5. Data longer than needed is accepted, as the 1
    // x 3 case shows; the largest offset must stay below 6. Sizes 3, 3 with strides 3, 1 would
    // reach 2 * 3 + 2 = 8.
    const std::vector<Case> cases = {
        {{2, 3}, {3, 1}, std::vector<float>{0, 1, 2, 3, 4, 5}},
        {{3, 2}, {1, 3}, std::vector<float>{0, 3, 1, 4, 2, 5}},  // the transpose
        {{1, 3}, {3, 1}, std::vector<float>{0, 1, 2}},
        {{2, 3}, {3}, std::nullopt},      // ranks differ
        {{2, -3}, {3, 1}, std::nullopt},  // negative size
        {{2, 3}, {3, -1}, std::nullopt},  // negative stride
        {{3, 3}, {3, 1}, std::nullopt},   // data too short
        {{2, 3}, {4, 1}, std::nullopt},   // last offset 6 is past the data
    };
    for (const auto& c : cases) {
        auto made = program::make_float_tensor(data, c.sizes, c.strides);
        if (!c.values) {
            // An ASSERT, because std::get on the next line would throw if a tensor had been made.
            ASSERT_TRUE(std::holds_alternative<ProgramError>(made));
            EXPECT_EQ(std::get<ProgramError>(made), ProgramError::InvalidArgument);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<program::FloatTensorArg>(made));
        auto arg = std::move(std::get<program::FloatTensorArg>(made));
        // data() yields the elements in dense row-major order whatever the source strides were, so
        // it is compared with the expected values directly.
        EXPECT_EQ(std::vector<float>(arg.data().begin(), arg.data().end()), *c.values);
    }
}

TEST(ProgramTempFileTest, FilesArePrivateAndGoWithTheirOwner) {
    auto dir = program::private_program_dir();
    ASSERT_TRUE(dir.ok()) << dir.error().chain();
    struct stat st{};
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries. Only the owner may list or
    // enter the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A second call returns the same folder, which is what lets program_files count the files of
    // the whole process.
    EXPECT_EQ(*program::private_program_dir(), *dir);

    // Counts are compared with this starting value and not with zero, so files held elsewhere in
    // the process do not upset the test.
    const std::size_t before = program_files();
    fs::path path;
    {
        auto file = program::ProgramTempFile::create();
        ASSERT_TRUE(file.ok()) << file.error().chain();
        // The path is copied out because the file object ends with this block, and the checks
        // after it need the name.
        path = file->path();
        EXPECT_EQ(path.parent_path(), *dir);
        ASSERT_TRUE(file->write_all(std::vector<std::uint8_t>(100000, 7)).ok());
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 100000);
        EXPECT_EQ(program_files(), before + 1);
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(program_files(), before);
}

// A program that was killed while it held a model: a shell makes a folder named as this
// system's programs name theirs, puts a program's bytes in it and kills itself.
pid_t killed_holder(const fs::path& parent) {
    // With sh -c the first operand after the script becomes $0, here the parent folder, and $$ is
    // the shell's own process id. The && chain reaches the kill only when the folder and file were
    // made. SIGKILL cannot be caught, so the shell gets no chance to clean up.
    const std::string script =
        "d=\"$0/tavo-programs-$$-k1ll3d\"; mkdir -m 700 \"$d\" && "
        "head -c 100000 /dev/zero > \"$d/program-a1b2c3\" && kill -9 $$";
    std::vector<std::string> args = {"/bin/sh", "-c", script, parent.string()};
    std::vector<char*> argv;
    // argv holds pointers into the strings of args, so args must not change from here until the
    // spawn. The list has to end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number directly. The -1 given back on failure is caught by the
    // caller's check for a positive id.
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    // Waiting reaps the shell, so the id returned belongs to a process that has fully ended and is
    // not a zombie. The status is not examined; the caller checks that the program file exists
    // instead.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

TEST(ProgramTempFileTest, TheFolderNamesItsProcessAndTheFoldersOfEndedProcessesGo) {
    auto own = program::private_program_dir();
    ASSERT_TRUE(own.ok()) << own.error().chain();
    EXPECT_EQ(program::parse_program_dir_owner(own->filename().string()), ::getpid());
    // A name yields an owner only with the right prefix, a positive all-digit id and a
    // six-character ending. The refused names each break one of these: no id part, a
    // five-character ending, id 0, an empty id, letters in the id, another prefix.
    for (const auto& [name, owner] : std::vector<std::pair<std::string, std::optional<pid_t>>>{
             {"tavo-programs-4242-aB3xYz", 4242},
             {"tavo-programs-aB3xYz", std::nullopt},
             {"tavo-programs-4242-aB3xY", std::nullopt},
             {"tavo-programs-0-aB3xYz", std::nullopt},
             {"tavo-programs--aB3xYz", std::nullopt},
             {"tavo-programs-12ab-aB3xYz", std::nullopt},
             {"other-4242-aB3xYz", std::nullopt},
         }) {
        EXPECT_EQ(program::parse_program_dir_owner(name), owner) << name;
    }

    // The sweep runs in a folder of the test's own, so the real program folders of other processes
    // are not touched.
    const base::testing::TempDir parent("ml-program-dirs");
    const pid_t killed = killed_holder(parent.path());
    ASSERT_GT(killed, 0);
    // The spawned shell's id is also the $$ in its script, so the folder name can be rebuilt here.
    const fs::path gone = parent / fmt::format("tavo-programs-{}-k1ll3d", killed);
    ASSERT_TRUE(fs::exists(gone / "program-a1b2c3"));
    // Kept: this process's folder, one of a process that runs (the parent of this one), an
    // earlier program's folder without a process id that is recent, a file and a link
    // with a folder's name, and folders of other names.
    const fs::path mine = parent / fmt::format("tavo-programs-{}-m1n3ab", ::getpid());
    const fs::path running = parent / fmt::format("tavo-programs-{}-runn1n", ::getppid());
    const fs::path recent_legacy = parent / "tavo-programs-r3c3nt";
    const fs::path old_legacy = parent / "tavo-programs-0ld0ld";
    // The ids in this name and the next two are far above the largest process id of Linux,
    // 4194304, so no running process can account for these entries being kept.
    const fs::path file = parent / "tavo-programs-99999999-f1l3ab";
    const fs::path link = parent / "tavo-programs-99999998-l1nkab";
    const fs::path other = parent / "tavo-other-99999997-abcdef";
    // The files are written before the folder's time is set back below, because creating an entry
    // in a folder renews its modification time and would make old_legacy look recent.
    for (const auto& dir : {mine, running, recent_legacy, old_legacy, other}) {
        fs::create_directory(dir);
        std::ofstream(dir / "program-x") << "bytes";
    }
    std::ofstream(file) << "bytes";
    fs::create_directory_symlink(gone, link);
    // Two days old: a folder of an earlier program, whose process cannot be told.
    const auto two_days_ago = std::chrono::system_clock::to_time_t(
        std::chrono::system_clock::now() - std::chrono::hours(48));
    const utimbuf times{two_days_ago, two_days_ago};
    ASSERT_EQ(::utime(old_legacy.c_str(), &times), 0);

    // The two are the killed shell's folder and the two-day-old one without an id. Both contain a
    // file, so removal has to be recursive.
    EXPECT_EQ(program::remove_stale_program_dirs(parent.path()), 2u);
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_FALSE(fs::exists(old_legacy));
    for (const auto& kept : {mine, running, recent_legacy, file, other}) {
        EXPECT_TRUE(fs::exists(kept)) << kept;
    }
    // The link's target has just been removed, so fs::exists would follow it and say false.
    // is_symlink looks at the link itself, which is why it is checked apart from the others.
    EXPECT_TRUE(fs::is_symlink(link));
    // Nothing more is stale.
    EXPECT_EQ(program::remove_stale_program_dirs(parent.path()), 0u);
}

// ---- worker threads ----------------------------------------------------------------

struct WorkerRoots {
    testing::ModelRoots roots;
    // The factories it hands out share its counters and records through shared pointers, so a test
    // can read here what a worker thread wrote.
    testing::RecordingFactory opened;
};

TEST(ProgramWorkerTest, EyeWorkerServesOnItsOwnLowPriorityThreadUntilShutDown) {
    WorkerRoots w;
    w.roots.add_bytes("dinov3_eye", program_bytes("prog_eye9"));
    const std::size_t before = program_files();
    // The opening has already been recorded when load returns, so the records are read below
    // without taking their mutex.
    auto model = dinov3::load(dinov3::Dinov3Kind::Eye, w.roots.dirs(), w.opened.options());
    ASSERT_TRUE(model.ok()) << model.error().chain();
    EXPECT_EQ(program_files(), before + 1);  // the program, while the worker lives
    ASSERT_EQ(w.opened.records->size(), 1u);
    // The name was noted by the thread that opened the module, which shows that opening happens on
    // the worker and not on the caller of load.
    EXPECT_EQ(w.opened.records->front().thread_name, "dinov3-eye");
    EXPECT_GE(w.opened.records->front().nice, 15);  // or lower, when the test already ran so

    // A 10 x 40 crop of 1200 bytes, neither square nor the 256 x 256 the graph was given directly
    // above; assess accepts it as it is.
    const image::Rgb8Image crop{10, 40, std::vector<std::uint8_t>(10 * 40 * 3, 90)};
    auto logits = (*model)->assess(crop);
    ASSERT_TRUE(logits.ok()) << logits.error().chain();
    EXPECT_EQ(*logits,
              (std::vector<float>{4.0f, 1.0f, 0.0f, -1.0f, 0.5f, -2.0f, 0.25f, -0.5f, 2.0f}));

    (*model)->shutdown();
    // The program file goes at shutdown, while the model object still exists. A later assess gets
    // an error reply and does not wait for a worker that has ended.
    EXPECT_EQ(program_files(), before);
    auto gone = (*model)->assess(crop);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().chain(), "dinov3 worker thread is gone");
}

TEST(ProgramWorkerTest, ManyCallersShareOneWorker) {
    WorkerRoots w;
    w.roots.add_bytes("dinov3_mouth", program_bytes("prog_mouth17"));
    auto model = dinov3::load(dinov3::Dinov3Kind::Mouth, w.roots.dirs(), w.opened.options());
    ASSERT_TRUE(model.ok()) << model.error().chain();
    std::vector<std::thread> callers;
    // Successes are counted atomically and checked on the test's thread after the joins, so a
    // failed call shows up as a count below 6.
    std::atomic<int> answered{0};
    for (int i = 0; i < 6; ++i) {
        callers.emplace_back([&] {
            const image::Rgb8Image crop{32, 32, std::vector<std::uint8_t>(32 * 32 * 3, 10)};
            auto logits = (*model)->assess(crop);
            if (logits.ok() && logits->size() == 17) ++answered;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(answered.load(), 6);
    // Six callers, one opened module: the calls go through the same worker and do not open the
    // program again.
    EXPECT_EQ(w.opened.records->size(), 1u);
}

TEST(ProgramWorkerTest, RequestFailuresAreRepliesAndTheWorkerKeepsServing) {
    struct Case {
        const char* program;
        const char* message;  // empty: accepted
    };
    // The messages also fix where a reply is refused: a wrong value count, a wrong element type,
    // or a failure of the run itself.
    const Case cases[] = {
        {"prog_eye_two_outputs", ""},  // the first output alone, shape (9)
        {"prog_eye8", "dinov3 model returned 8 values, expected 9"},
        {"prog_eye_int", "dinov3 model output is not f32 (scalar type Long)"},
        {"prog_eye_small_input", "ExecuTorch forward failed for dinov3: Internal"},
        {"prog_eye_nan", ""},  // non-finite logits pass unchanged
    };
    const image::Rgb8Image crop{256, 256, std::vector<std::uint8_t>(256 * 256 * 3, 200)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // New roots for each case, since every program here is stored under the same model name.
        WorkerRoots w;
        w.roots.add_bytes("dinov3_eye", program_bytes(c.program));
        auto model = dinov3::load(dinov3::Dinov3Kind::Eye, w.roots.dirs(), w.opened.options());
        ASSERT_TRUE(model.ok()) << model.error().chain();
        // The second round shows that the worker outlived the first. Had a failed request ended
        // it, the message would change to the one about the thread being gone.
        for (int round = 0; round < 2; ++round) {
            auto logits = (*model)->assess(crop);
            if (*c.message == '\0') {
                ASSERT_TRUE(logits.ok()) << logits.error().chain();
                // Only the count is compared, which also suits the NaN program, because NaN is not
                // equal to itself.
                EXPECT_EQ(logits->size(), 9u);
            } else {
                ASSERT_FALSE(logits.ok());
                EXPECT_EQ(logits.error().chain(), c.message);
            }
        }
    }
}

// A module factory that throws: the worker ends before it answers its start-up.
std::unique_ptr<program::ProgramModule> throwing_factory(const fs::path&) {
    // Thrown on the worker thread. The exception must not escape it, since that would terminate
    // the process; the caller sees the fixed message about dying during init and not this text.
    throw std::runtime_error("the runtime fell over");
}

TEST(ProgramWorkerTest, StartUpFailuresMakeTheModelUnavailableAndLeaveNoFile) {
    const std::vector<std::uint8_t> corrupt = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* name;
        std::optional<std::vector<std::uint8_t>> bytes;  // nothing: no model file
        bool os_floor_met;
        bool throwing;
        const char* message;
    };
    // Both models go through the same four failures: empty bytes, bytes that are no program, a
    // system below the floor, and a throwing factory. The last two use a valid program, so the
    // bytes cannot be the cause of the error.
    const std::vector<Case> cases = {
        {"dinov3_eye", std::vector<std::uint8_t>{}, true, false,
         "dinov3 model: bytes empty after deobfuscation"},
        {"dinov3_eye", corrupt, true, false,
         "ExecuTorch failed to load dinov3 .pte: InvalidProgram"},
        {"dinov3_eye", program_bytes("prog_eye9"), false, false,
         "DINOv3 model requires macOS 14+; current OS is below that floor"},
        {"dinov3_eye", program_bytes("prog_eye9"), true, true,
         "dinov3 worker thread died during init"},
        {"scene_ranking", std::vector<std::uint8_t>{}, true, false,
         "convnext fusion: bytes empty after deobfuscation"},
        {"scene_ranking", corrupt, true, false,
         "ExecuTorch failed to load convnext fusion .pte: InvalidProgram"},
        {"scene_ranking", program_bytes("prog_convnext_sums"), false, false,
         "convnext fusion requires macOS 14+; current OS is below that floor"},
        {"scene_ranking", program_bytes("prog_convnext_sums"), true, true,
         "convnext fusion worker thread died during init"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        testing::ModelRoots roots;
        if (c.bytes) roots.add_bytes(c.name, *c.bytes);
        program::ProgramHostOptions options{c.os_floor_met, program::open_onnx_program_module};
        if (c.throwing) options.open_module = throwing_factory;
        const std::size_t before = program_files();
        // The two load functions return different result types, so the error is copied out here
        // and the checks after the branches serve both.
        base::Error error;
        if (std::string_view(c.name) == "dinov3_eye") {
            auto model = dinov3::load(dinov3::Dinov3Kind::Eye, roots.dirs(), options);
            ASSERT_FALSE(model.ok());
            error = model.error();
        } else {
            auto model = convnext_fusion::load(roots.dirs(), options);
            ASSERT_FALSE(model.ok());
            error = model.error();
        }
        EXPECT_EQ(error.chain(), c.message);
        // Whatever a failed start-up wrote to the private folder must be gone by the time load
        // returns.
        EXPECT_EQ(program_files(), before);
    }
    // Roots with no model at all: the lookup fails before there are bytes to examine. Only part of
    // the message is matched.
    testing::ModelRoots none;
    auto missing = dinov3::load(dinov3::Dinov3Kind::Mouth, none.dirs(), {});
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().chain().find("Model dinov3_mouth not found in any search root"),
              std::string::npos);
}

// ---- lazy slots ----------------------------------------------------------------------

TEST(LazyModelSlotTest, ConcurrentFirstUsersShareOneLoad) {
    program::LazyModelSlot<int> slot;
    std::atomic<int> hosts{0};
    // Releases the four threads together so that their first uses overlap. The number must equal
    // the number of threads; with fewer arriving they would wait for ever.
    std::barrier start(4);
    // Sized up front, so each thread writes its own element without a lock and nothing is
    // reallocated.
    std::vector<int*> seen(4, nullptr);
    std::vector<std::thread> users;
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value because the loop variable changes while the threads run.
        users.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = program::load_model_slot(slot, "counting", [&] {
                ++hosts;
                return base::Result<std::unique_ptr<int>>(std::make_unique<int>(7));
            });
        });
    }
    for (auto& t : users) t.join();
    EXPECT_EQ(hosts.load(), 1);
    ASSERT_NE(seen[0], nullptr);
    // The same address for all four shows that the value belongs to the slot and callers merely
    // borrow it.
    for (int* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(*seen[0], 7);
}

TEST(LazyModelSlotTest, AFailedLoadIsLoggedOnceAndNeverRetried) {
    // Must exist before the first load, or the warning checked below would be missed.
    base::log::ScopedCapture capture(base::log::Level::Warn);
    program::LazyModelSlot<int> slot;
    int hosts = 0;
    auto failing = [&] {
        ++hosts;
        return base::Result<std::unique_ptr<int>>(
            base::Error("dinov3 model: bytes empty after deobfuscation"));
    };
    EXPECT_EQ(program::load_model_slot(slot, "dinov3 eye", failing), nullptr);
    // The second call gets null without running the loader again: hosts stays at 1 and no second
    // warning appears.
    EXPECT_EQ(program::load_model_slot(slot, "dinov3 eye", failing), nullptr);
    EXPECT_EQ(hosts, 1);
    // A failed load fills the slot too. That separates "tried and failed" from "not tried yet" and
    // is what prevents a retry.
    EXPECT_TRUE(slot.filled());
    EXPECT_TRUE(capture->contains(base::log::Level::Warn,
                                  "dinov3 eye load failed: dinov3 model: bytes empty after "
                                  "deobfuscation"));
    EXPECT_EQ(capture->count(base::log::Level::Warn), 1u);
}

// A module whose run throws, held in place: the lock is poisoned for later users.
struct ThrowingModule : program::ProgramModule {
    program::ProgramError load(program::Verification) override { return ProgramError::Ok; }
    // Throws whether or not load was called, so the test below can go straight to execute.
    program::ExecuteResult execute(std::string_view,
                                   std::span<const program::FloatTensorArg>) override {
        throw std::runtime_error("boom");
    }
};

TEST(InPlaceProgramTest, AThreadUnwoundWhileHoldingTheLockPoisonsIt) {
    auto file = program::ProgramTempFile::create();
    ASSERT_TRUE(file.ok());
    // Copied before the file is moved into held, after which the moved-from object should not be
    // asked for its path.
    const fs::path path = file->path();
    {
        program::InPlaceProgram held(std::make_unique<ThrowingModule>(), std::move(*file));
        // The guard has to live inside this block: the exception must pass through its scope, so
        // that it is destroyed during unwinding. That is what marks the lock as poisoned.
        EXPECT_THROW(
            {
                auto guard = held.lock();
                ASSERT_TRUE(guard.ok());
                (void)(*guard)->module().execute("forward", {});
            },
            std::runtime_error);
        // A later user gets an error in place of a guard, so the module that failed midway is not
        // used again.
        auto again = held.lock();
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().message(), "poisoned lock: another task failed inside");
        // Poisoning does not remove the program file. It stays as long as held does and goes when
        // the block ends.
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace tavo::ml
