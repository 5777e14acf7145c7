/*
 * Decodes the JSON of account, user, product, source and device records, and remembers the product
 * ids of an account for a limited time. Each reader passes a static field table to
 * `decode::read_record`, and a reader can serve as a field of another, as the preferences do
 * inside a user. The cache is one instance for the process, keyed by server address and account;
 * `store` stamps a product map with the time and `find` answers from it until it is too old. Both
 * use the same clock under one mutex.
 */
#include "cloud/account.hpp"

#include <locale.h>
#include <wctype.h>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "cloud/decode.hpp"

namespace tavo::cloud {
namespace {

using decode::Field;
using decode::Json;
using decode::Presence;

// Builds one table row. The lambda captures nothing, so the member is pasted in as a name and each
// row is tied to one record type. A macro argument must not contain a bare comma, or it would be
// split in two.
#define TAVO_ACCOUNT_FIELD(R, wire, presence, member, reader)           \
    Field<R> {                                                          \
        wire, presence, [](R& r, const Json& v) -> base::Result<void> { \
            TAVO_DECODE_INTO(r.member, reader(v));                      \
            return {};                                                  \
        }                                                               \
    }

constexpr Presence kReq = Presence::Required;
constexpr Presence kOpt = Presence::Optional;
constexpr Presence kDef = Presence::Defaulted;

}  // namespace

// Any kind other than Select yields "save", so a new enumerator needs its own branch. The cache
// looks products up by this exact text, so the keys of a stored map must match it.
std::string_view product_name(ProductKind kind) {
    return kind == ProductKind::Select ? "select" : "save";
}

base::Result<AccountResponse> read_account_response(const Json& value) {
    // The table is built on the first call and shared afterwards; the language makes that first
    // initialisation thread-safe.
    static const Field<AccountResponse> kFields[] = {
        TAVO_ACCOUNT_FIELD(AccountResponse, "id", kReq, id, decode::uuid),
    };
    return decode::read_record(value, kFields, "AccountResponse");
}

base::Result<Product> read_product(const Json& value) {
    static const Field<Product> kFields[] = {
        TAVO_ACCOUNT_FIELD(Product, "id", kReq, id, decode::uuid),
        TAVO_ACCOUNT_FIELD(Product, "name", kReq, name, decode::string),
    };
    return decode::read_record(value, kFields, "Product");
}

base::Result<UserPreferences> read_user_preferences(const Json& value) {
    static const Field<UserPreferences> kFields[] = {
        TAVO_ACCOUNT_FIELD(UserPreferences, "opt-in-image-data-collection", kOpt,
                           opt_in_image_data_collection, decode::boolean),
    };
    return decode::read_record(value, kFields, "UserPreferences");
}

base::Result<User> read_user(const Json& value) {
    // The user id is read as plain text, unlike the UUIDs of the other records.
    static const Field<User> kFields[] = {
        TAVO_ACCOUNT_FIELD(User, "id", kReq, id, decode::string),
        TAVO_ACCOUNT_FIELD(User, "preferences", kOpt, preferences, read_user_preferences),
    };
    return decode::read_record(value, kFields, "User");
}

base::Result<Source> read_source(const Json& value) {
    // Only the id must be present, so a source that lacks a name or sizes can still be read.
    // `SourceInfo` below is stricter and demands name and kind.
    static const Field<Source> kFields[] = {
        TAVO_ACCOUNT_FIELD(Source, "id", kReq, id, decode::uuid),
        TAVO_ACCOUNT_FIELD(Source, "name", kDef, name, decode::string),
        TAVO_ACCOUNT_FIELD(Source, "kind", kDef, kind, decode::string),
        TAVO_ACCOUNT_FIELD(Source, "total-bytes", kDef, total_bytes, decode::u64),
        TAVO_ACCOUNT_FIELD(Source, "available-bytes", kDef, available_bytes, decode::u64),
        TAVO_ACCOUNT_FIELD(Source, "ephemeral", kDef, ephemeral, decode::boolean),
    };
    return decode::read_record(value, kFields, "Source");
}

base::Result<SourceInfo> read_source_info(const Json& value) {
    static const Field<SourceInfo> kFields[] = {
        TAVO_ACCOUNT_FIELD(SourceInfo, "id", kReq, id, decode::uuid),
        TAVO_ACCOUNT_FIELD(SourceInfo, "name", kReq, name, decode::string),
        TAVO_ACCOUNT_FIELD(SourceInfo, "kind", kReq, kind, decode::string),
    };
    return decode::read_record(value, kFields, "SourceInfo");
}

base::Result<Device> read_device(const Json& value) {
    static const Field<Device> kFields[] = {
        TAVO_ACCOUNT_FIELD(Device, "id", kReq, id, decode::uuid),
        TAVO_ACCOUNT_FIELD(Device, "name", kReq, name, decode::string),
        TAVO_ACCOUNT_FIELD(Device, "kind", kReq, kind, decode::string),
    };
    return decode::read_record(value, kFields, "Device");
}

// Created on first use and shared by all callers until the process ends.
AccountProductsCache& AccountProductsCache::instance() {
    static AccountProductsCache cache;
    return cache;
}

// Gives no value in three cases the caller cannot tell apart: nothing stored, entry too old, or
// product not in the map. An old entry is not erased; it stays until `store` overwrites it.
std::optional<base::Uuid> AccountProductsCache::find(const std::string& base_url,
                                                     const base::Uuid& account, ProductKind kind) {
    std::lock_guard lock(mu_);
    auto it = entries_.find({base_url, account});
    if (it == entries_.end()) return std::nullopt;
    // A clock that was set runs while the mutex is held, so it must not call back into this cache.
    const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
    // An instant ahead of now (a clock that stepped back) counts as fresh.
    if (now > it->second.fetched_at && now - it->second.fetched_at >= kFreshFor) {
        return std::nullopt;
    }
    auto product = it->second.products.find(std::string(product_name(kind)));
    if (product == it->second.products.end()) return std::nullopt;
    return product->second;
}

void AccountProductsCache::store(const std::string& base_url, const base::Uuid& account,
                                 ProductMap products) {
    std::lock_guard lock(mu_);
    const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
    // Replaces the whole map and restarts its age, so products from an earlier store are not
    // merged in.
    entries_[{base_url, account}] = Entry{std::move(products), now};
}

// An empty clock brings back the steady clock.
void AccountProductsCache::set_clock(Clock clock) {
    std::lock_guard lock(mu_);
    clock_ = std::move(clock);
}

std::string lower_product_name(std::string_view name) {
    // The process runs in the "C" locale, whose towlower maps ASCII only.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::string out;
    // Only a first guess, since a lower-case letter can take more bytes than its capital.
    out.reserve(name.size());
    std::size_t i = 0;
    while (i < name.size()) {
        // Moves `i` past the character it reads, which is what ends the loop. Each character is
        // lowered by itself, so "É" becomes "é" whatever its neighbours are.
        const char32_t c = base::next_utf8_char(name, i);
        const auto lowered = utf8 != static_cast<locale_t>(0)
                                 ? towlower_l(static_cast<wint_t>(c), utf8)
                                 : towlower(static_cast<wint_t>(c));
        base::append_utf8(out, static_cast<char32_t>(lowered));
    }
    return out;
}

}  // namespace tavo::cloud
