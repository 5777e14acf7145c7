#pragma once
// The signed-in account and its products, the user with their preferences, and the
// sources and devices of the account's "save" side, as the service answers them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace tavo::cloud {

struct AccountResponse {
    base::Uuid id;
};

struct Product {
    base::Uuid id;
    std::string name;
};

struct UserPreferences {
    std::optional<bool> opt_in_image_data_collection;
};

struct User {
    std::string id;  // text, not parsed
    std::optional<UserPreferences> preferences;
};

// A source as a creation returns it.
struct Source {
    base::Uuid id;
    std::string name;
    std::string kind;
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
    bool ephemeral = false;
};

// A source as a listing shows it.
struct SourceInfo {
    base::Uuid id;
    std::string name;
    std::string kind;
};

struct Device {
    base::Uuid id;
    std::string name;
    std::string kind;
};

// The account's products the engine looks for.
enum class ProductKind { Select, Save };
std::string_view product_name(ProductKind kind);  // "select", "save"

base::Result<AccountResponse> read_account_response(const nlohmann::json& value);
base::Result<Product> read_product(const nlohmann::json& value);
base::Result<UserPreferences> read_user_preferences(const nlohmann::json& value);
base::Result<User> read_user(const nlohmann::json& value);
base::Result<Source> read_source(const nlohmann::json& value);
base::Result<SourceInfo> read_source_info(const nlohmann::json& value);
base::Result<Device> read_device(const nlohmann::json& value);

// An account's products: lower-cased name to id.
using ProductMap = std::unordered_map<std::string, base::Uuid>;

// The products of the accounts seen, per (base URL, account), for an hour of the
// machine's awake time, so that the many calls needing a product id cost no request.
// One for the process; entries are replaced, never removed.
class AccountProductsCache {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kFreshFor{3600};

    static AccountProductsCache& instance();
    // The id of `kind`'s product while the entry is fresh.
    std::optional<base::Uuid> find(const std::string& base_url, const base::Uuid& account,
                                   ProductKind kind);
    void store(const std::string& base_url, const base::Uuid& account, ProductMap products);
    // For tests: the monotonic clock the entries age by.
    void set_clock(Clock clock);

  private:
    struct Entry {
        ProductMap products;
        std::chrono::steady_clock::time_point fetched_at;
    };
    std::mutex mu_;
    Clock clock_;
    std::map<std::pair<std::string, base::Uuid>, Entry> entries_;
};

// Lower-cases each code point (so "SAVE" and "Save" are one product name).
std::string lower_product_name(std::string_view name);

}  // namespace tavo::cloud
