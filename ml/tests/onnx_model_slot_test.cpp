// Building sessions from model bytes and running them through a model slot.

#include <array>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ml/onnx_model_slot.hpp"
#include "ml/ort_env.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::ml {
namespace {

using namespace std::chrono_literals;

// Takes the name without its extension. The folder comes from a macro the build defines, so the
// tests do not depend on the working directory.
std::vector<std::uint8_t> model_bytes(const std::string& name) {
    return xor_stream::testing::read_file(std::string(TAVO_TEST_MODELS_DIR) + "/" + name + ".onnx");
}

// Throws when the session cannot be built, because a fatal gtest assertion may only be used in a
// function returning void. gtest reports the exception as the calling test's failure.
OnnxModelSlot make_slot(const std::string& name) {
    auto session = new_session_from_bytes(name, model_bytes(name));
    if (!session.ok()) throw std::runtime_error(session.error().chain());
    return OnnxModelSlot(std::move(*session));
}

TEST(OnnxModelSlotTest, EnvironmentIsCreatedOnceForAllThreads) {
    // Each thread writes its own element and the vector is not resized while they run, so no lock
    // is needed. A thread that gets an error leaves its null behind.
    std::vector<Ort::Env*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] {
            auto env = ort_env();
            if (env.ok()) seen[i] = *env;
        });
    }
    for (auto& t : threads) t.join();
    std::set<Ort::Env*> distinct(seen.begin(), seen.end());
    // One distinct value could also mean that all four threads failed and left null, which is why
    // the null check follows.
    ASSERT_EQ(distinct.size(), 1u);
    EXPECT_NE(*distinct.begin(), nullptr);
}

TEST(OnnxModelSlotTest, SessionsAreBuiltFromBytesAndBadBytesNameTheModel) {
    EXPECT_TRUE(new_session_from_bytes("add_relu", model_bytes("add_relu")).ok());
    const std::string garbage = "\x08\x07garbage that is not a protobuf\xff\xfe";
    const std::vector<std::vector<std::uint8_t>> bad = {
        {},
        {garbage.begin(), garbage.end()},
        {0x08, 0x08, 0x12, 0x0a, 't', 'a', 'v', 'o', 0x80, 0x01},
    };
    for (const auto& bytes : bad) {
        // The name is only a label for the error here; the bytes decide whether a session can be
        // built.
        auto session = new_session_from_bytes("eyes", bytes);
        ASSERT_FALSE(session.ok()) << bytes.size();
        EXPECT_EQ(session.error().message(), "Failed to build the session of model eyes");
        // The top message names the model, and the reason is kept one level down as the cause, so
        // both have to be present.
        ASSERT_NE(session.error().cause(), nullptr);
        EXPECT_FALSE(session.error().cause()->message().empty());
    }
}

TEST(OnnxModelSlotTest, InputsBindByPositionAndOnlyTheFirstOutputIsRead) {
    auto slot = make_slot("two_inputs");
    // Declared order is zeta (1x3) then alpha (1x1); the first output is their product.
    const std::array<float, 3> zeta{1.0f, 2.0f, 3.0f};
    const std::array<float, 1> alpha{2.0f};
    // Inputs carry no names, so their order here is the binding. Sorting by name would put alpha
    // first and hand the 1 x 1 tensor to the input declared as 1 x 3.
    const std::array<TensorInput, 2> inputs{TensorInput{zeta, {1, 3}}, TensorInput{alpha, {1, 1}}};
    auto out = slot.run(inputs);
    ASSERT_TRUE(out.ok()) << out.error().chain();
    // The 1 x 1 alpha is broadcast over zeta: 2 * {1, 2, 3} = {2, 4, 6}.
    EXPECT_EQ(out->values, (std::vector<float>{2.0f, 4.0f, 6.0f}));
    EXPECT_EQ(out->shape, (std::vector<std::int64_t>{1, 3}));

    // The same output read in place, under the lock.
    auto sum = slot.run_with(inputs, [](const FloatOutputView& view) {
        float s = 0;
        for (float v : view.values) s += v;
        return s;
    });
    ASSERT_TRUE(sum.ok());
    // run_with hands back what the callback returned, here 2 + 4 + 6, without a copy of the output
    // being made by the test.
    EXPECT_EQ(*sum, 12.0f);
}

TEST(OnnxModelSlotTest, FailedRunsLeaveTheSlotUsable) {
    auto slot = make_slot("add_relu");
    auto ints = make_slot("int_output");
    const std::array<float, 3> x{1.0f, 3.0f, -1.0f};
    const std::array<float, 4> four{1, 2, 3, 4};
    const TensorInput good{x, {1, 3}};
    struct Case {
        const char* name;
        OnnxModelSlot* slot;
        std::vector<TensorInput> inputs;
        std::string message_part;
    };
    const std::vector<Case> cases = {
        {"shape that does not hold the values", &slot, {TensorInput{x, {1, 4}}}, ""},
        {"shape the model does not take", &slot, {TensorInput{four, {1, 4}}}, ""},
        {"too many inputs", &slot, {good, good}, "the model declares 1 input(s), 2 were given"},
        {"integer first output", &ints, {good}, "the model's first output is int64, not float32"},
    };
    for (const auto& c : cases) {
        auto out = c.slot->run(c.inputs);
        ASSERT_FALSE(out.ok()) << c.name;
        // An empty message_part is found at position 0 of any message, so the two shape cases only
        // require that the run fails. The other two also pin the wording.
        EXPECT_NE(out.error().message().find(c.message_part), std::string::npos)
            << c.name << ": " << out.error().message();
        // These failures come back as error results and no exception crosses the lock, so the slot
        // must not count as poisoned.
        EXPECT_FALSE(c.slot->poisoned()) << c.name;
    }
    // The same slot has just failed three times. A correct result from it now shows that those
    // runs left nothing behind in the session.
    auto out = slot.run(std::span(&good, 1));
    ASSERT_TRUE(out.ok()) << out.error().chain();
    EXPECT_EQ(out->values, (std::vector<float>{2.0f, 1.0f, 0.0f}));
}

TEST(OnnxModelSlotTest, AnExceptionInsideARunPoisonsTheSlotForGood) {
    auto slot = make_slot("add_relu");
    const std::array<float, 3> x{1.0f, 3.0f, -1.0f};
    const TensorInput input{x, {1, 3}};
    EXPECT_THROW((void)slot.run_with(std::span(&input, 1),
                                     [](const FloatOutputView&) -> int {
                                         // The callback runs while the slot's lock is held, so an
                                         // exception leaving it both poisons the slot and reaches
                                         // the caller unchanged.
                                         throw std::runtime_error("bad output handling");
                                     }),
                 std::runtime_error);
    EXPECT_TRUE(slot.poisoned());
    // Once poisoned, the slot refuses both ways of locking, and it does so with an error result
    // instead of another exception.
    for (auto mode : {LockMode::Plain, LockMode::Timed}) {
        auto out = slot.run(std::span(&input, 1), mode);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().message(), kPoisonedLock);
    }

    // An exception while the plain guard is held poisons too; one thrown after it was
    // released does not.
    auto other = make_slot("add_relu");
    EXPECT_THROW(
        {
            auto g = other.lock();
            (void)g;
            throw std::logic_error("inside");
        },
        std::logic_error);
    EXPECT_TRUE(other.poisoned());
    auto clean = make_slot("add_relu");
    EXPECT_THROW(
        {
            {
                auto g = clean.lock();
            }
            throw std::logic_error("after");
        },
        std::logic_error);
    EXPECT_FALSE(clean.poisoned());
}

TEST(OnnxModelSlotTest, TimedLocksAddTheirWaitToTheCallingThreadsTotal) {
    // A clock that moves 5 ms on every reading makes each timed wait exactly 5 ms.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    auto session = new_session_from_bytes("add_relu", model_bytes("add_relu"));
    ASSERT_TRUE(session.ok());
    // The clock moves before it returns, so two successive readings differ by 5 ms. The lambda
    // shares ownership of the time point, which keeps it alive for as long as the slot holds the
    // clock.
    OnnxModelSlot slot(std::move(*session), [now] { return *now += 5ms; });
    const std::array<float, 3> x{1.0f, 3.0f, -1.0f};
    const TensorInput input{x, {1, 3}};

    // The total adds up over all timed locks of a thread, so anything earlier tests left on this
    // one has to be cleared first.
    reset_lock_wait_total();
    ASSERT_TRUE(slot.run(std::span(&input, 1), LockMode::Plain).ok());
    EXPECT_EQ(lock_wait_total(), 0ns);
    ASSERT_TRUE(slot.run(std::span(&input, 1), LockMode::Timed).ok());
    ASSERT_TRUE(slot.run(std::span(&input, 1), LockMode::Timed).ok());
    // Two timed runs at 5 ms each. The plain run before them contributed nothing.
    EXPECT_EQ(lock_wait_total(), 10ms);

    // Starting from -1 makes the 0 below proof that the new thread wrote it. That thread took no
    // timed lock, so this thread's 10 ms must not be visible there.
    std::chrono::nanoseconds other_thread{-1};
    std::thread([&] { other_thread = lock_wait_total(); }).join();
    EXPECT_EQ(other_thread, 0ns);
    reset_lock_wait_total();
    EXPECT_EQ(lock_wait_total(), 0ns);
}

}  // namespace
}  // namespace tavo::ml
