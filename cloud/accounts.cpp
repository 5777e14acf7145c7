// The account, its products and the user.

#include <nlohmann/json.hpp>

#include "cloud/jsonapi_ext.hpp"
#include "cloud/session.hpp"
#include "cloud/url_ext.hpp"

namespace tavo::cloud {
namespace {

// Session is taken by value, so the coroutine frame holds its own copy and does not depend on the
// caller's object while the request is out.
Awaitable<base::Result<AccountResponse>> account(Session s) {
    auto reply = co_await s.get_request(push_path_segment(s.api_root(), "accounts")).send();
    if (!reply.ok()) co_return std::move(reply).error();
    auto accounts =
        co_await jsonapi::read_list<AccountResponse>(std::move(*reply), &read_account_response);
    if (!accounts.ok()) {
        co_return accounts.error().to_error().context("Invalid response body for get_account");
    }
    // A reply can decode well and still list nothing, and front() below needs at least one
    // element. When there are several accounts, the first one listed is the answer.
    if (accounts->empty()) {
        co_return base::Error("get_account response did not contain any accounts");
    }
    co_return accounts->front();
}

// Asks for accounts/{id}/relationships/products under the API root and folds the list into a map
// keyed by lower-cased name, so a product listed as "SAVE" is found under "save". It goes to the
// service on every call; the cache is product_id()'s business.
Awaitable<base::Result<ProductMap>> products(Session s, base::Uuid account_id) {
    auto url = push_path_segment(
        push_path_segment(
            push_uuid_segment(push_path_segment(s.api_root(), "accounts"), account_id),
            "relationships"),
        "products");
    auto reply = co_await s.get_request(std::move(url)).send();
    if (!reply.ok()) co_return std::move(reply).error();
    auto list = co_await jsonapi::read_list<Product>(std::move(*reply), &read_product);
    if (!list.ok()) co_return list.error().to_error();
    ProductMap map;
    map.reserve(list->size());
    // A later product of the same (lower-cased) name wins.
    for (auto& p : list.value()) map[lower_product_name(p.name)] = p.id;
    co_return map;
}

// Looks in the cache first and fetches the whole product list on a miss, so one request also
// serves later lookups of the other kind. Two callers that miss at the same time each send a
// request, and the later store() replaces the earlier entry.
Awaitable<base::Result<base::Uuid>> product_id(Session s, base::Uuid account_id, ProductKind kind) {
    // The base URL is part of the cache key, so the same account id on two services keeps separate
    // entries.
    const std::string base = s.base_url() ? std::string(s.base_url()->buffer()) : std::string();
    auto& cache = AccountProductsCache::instance();
    if (auto cached = cache.find(base, account_id, kind)) co_return *cached;
    auto fetched = co_await products(s, account_id);
    if (!fetched.ok()) co_return std::move(fetched).error();
    auto it = fetched->find(std::string(product_name(kind)));
    // The id is copied out here because the map is moved into the cache next and must not be
    // searched after that.
    std::optional<base::Uuid> found;
    if (it != fetched->end()) found = it->second;
    // Cached whether or not the product is there.
    cache.store(base, account_id, std::move(*fetched));
    if (!found) {
        co_return base::Error(fmt::format("Account {} has no {} product",
                                          account_id.to_hyphenated(), product_name(kind)));
    }
    co_return *found;
}

Awaitable<base::Result<User>> user(Session s) {
    auto reply = co_await s.get_request(push_path_segment(s.api_root(), "user")).send();
    if (!reply.ok()) co_return std::move(reply).error();
    auto record = co_await jsonapi::read_record<User>(std::move(*reply), &read_user);
    if (!record.ok()) co_return record.error().to_error();
    co_return std::move(record).value();
}

}  // namespace

Awaitable<base::Result<AccountResponse>> Session::get_account() const { return account(*this); }

Awaitable<base::Result<ProductMap>> Session::get_account_products(base::Uuid account_id) const {
    return products(*this, account_id);
}

Awaitable<base::Result<base::Uuid>> Session::get_account_product_id(base::Uuid account_id,
                                                                    ProductKind kind) const {
    return product_id(*this, account_id, kind);
}

Awaitable<base::Result<User>> Session::get_user() const { return user(*this); }

}  // namespace tavo::cloud
