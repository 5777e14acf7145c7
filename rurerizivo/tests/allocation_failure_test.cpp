// Memory running out while a stranger's develop text is read fails that read, never the
// process: every allocation past a budget fails, from the parser's first to the frees its
// unwinding does, and the read either fails with bad_alloc or an error, or gives the JSON it
// gives with memory to spare. A free that allocated (the JSON library's destructor does) would
// end this binary with std::terminate.
//
// The budget is kept by this binary's own operator new, which is why these cases have a binary
// of their own: with the sanitizers a failed allocation ends the process as a report rather
// than throwing, so no memory cap can show this from outside.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rurerizivo/lrcat_query/index_functions.hpp"
#include "rurerizivo/lua_table.hpp"

namespace {

std::atomic<bool> g_capped{false};
std::atomic<std::size_t> g_left{0};       // what may still be allocated while capped
std::atomic<std::size_t> g_allocated{0};  // what has been, capped or not

void* allocate(std::size_t size) {
    if (g_capped.load(std::memory_order_relaxed)) {
        std::size_t left = g_left.load(std::memory_order_relaxed);
        do {
            if (size > left) throw std::bad_alloc();
        } while (!g_left.compare_exchange_weak(left, left - size, std::memory_order_relaxed));
    }
    g_allocated.fetch_add(size, std::memory_order_relaxed);
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The forms that return null rather than throw (the standard library's temporary buffers use
// them) go through the same budget, so that every allocation and free here is this file's.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace tavo::rurerizivo {
namespace {

namespace fs = std::filesystem;

// Every allocation from here on fails once `bytes` more have been made, until it goes.
class Cap {
  public:
    explicit Cap(std::size_t bytes) {
        g_left = bytes;
        g_capped = true;
    }
    Cap(const Cap&) = delete;
    Cap& operator=(const Cap&) = delete;
    ~Cap() { g_capped = false; }
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string sparse_list(int top_bit) {
    std::string sparse = "{";
    for (std::uint64_t k = 1; k <= (std::uint64_t{1} << top_bit); k *= 2) {
        sparse += "[" + std::to_string(k) + "] = 1,";
    }
    return sparse + "}";
}

struct Case {
    std::string name;
    std::string text;
};

std::vector<Case> cases() {
    const fs::path folder = fs::path(TAVO_TEST_DATA_DIR) / "rurerizivo" / "lua_texts";
    const std::string sparse = sparse_list(10);
    std::string copies;
    for (int i = 0; i < 20; ++i) copies += sparse + ",";
    std::string reassigned;
    for (int i = 0; i < 20; ++i) reassigned += "s = { a = " + sparse + ", b = { c = {1, 2} } }\n";
    std::string nested;
    for (int i = 0; i < 60; ++i) nested += "{ x = {" + std::to_string(i) + ", 'y'}, [3] = {} },";
    return {
        {"a full develop text", read_file(folder / "develop-full.lua")},
        {"a long list", read_file(folder / "long-list.lua")},
        {"the repeated sparse list", "s = { a = {" + copies + "} }"},
        {"the settings assigned again and again", reassigned},
        {"nested tables, then a text outside the grammar", "s = {" + nested + " x = 1 + 1 }"},
        {"nested tables, then a value with no JSON form", "s = {" + nested + " [true] = {} }"},
    };
}

// The budgets tried: from none to what a whole read allocates, in even steps.
std::vector<std::size_t> budgets(std::size_t whole) {
    std::vector<std::size_t> out;
    constexpr std::size_t kSteps = 48;
    for (std::size_t k = 0; k <= kSteps; ++k) out.push_back(whole * k / kSteps);
    return out;
}

TEST(AllocationFailure, FailsTheReadOfATextAndNothingElse) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto before = g_allocated.load();
        auto whole = lua_table_to_json_value(c.text, "s");
        const std::size_t spent = g_allocated.load() - before;
        const std::string expected = whole.ok() ? whole->dump() : whole.error().message();
        for (const std::size_t budget : budgets(spent)) {
            std::optional<base::Result<nlohmann::json>> value;
            try {
                const Cap cap(budget);
                value.emplace(lua_table_to_json_value(c.text, "s"));
            } catch (const std::bad_alloc&) {
                continue;
            }
            if (value->ok()) {
                EXPECT_EQ((*value)->dump(), expected) << "budget " << budget << " of " << spent;
                // What was read is freed with no memory left at all.
                const Cap cap(0);
                release_json(**value);
                value.reset();
            } else {
                EXPECT_EQ(value->error().message(), expected)
                    << "budget " << budget << " of " << spent;
            }
        }
    }
}

// The index build's monochrome test, called inside SQLite, lets memory running out reach its
// caller (which makes it the statement's failure) and frees the settings without allocating.
TEST(AllocationFailure, TheMonochromeTestLetsItReachItsCaller) {
    const std::string text = "s = { ConvertToGrayscale = true, a = " + sparse_list(14) +
                             ", b = { { 1, 2 }, { x = 'y' } } }";
    const auto before = g_allocated.load();
    ASSERT_TRUE(lrcat_query::is_develop_text_monochrome(text));
    const std::size_t spent = g_allocated.load() - before;
    for (const std::size_t budget : budgets(spent)) {
        try {
            const Cap cap(budget);
            EXPECT_TRUE(lrcat_query::is_develop_text_monochrome(text)) << "budget " << budget;
        } catch (const std::bad_alloc&) {
        }
    }
}

}  // namespace
}  // namespace tavo::rurerizivo
