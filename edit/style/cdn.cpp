/*
 * Builds the URL of a style's file, downloads it on the blocking pool and turns each way this can
 * go wrong into an error worded for that kind of resource. fetch_style_resource drives the
 * source's request and then checks status and body; EditCdnSession::request supplies the response
 * over HTTP. The wording comes from one constant table indexed by the resource kind.
 */
#include "edit/style/cdn.hpp"

#include <array>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"

namespace tavo::edit::style {
namespace {

struct KindTexts {
    const char* file;
    const char* url;
    const char* send;
    const char* fetch;
    const char* status;
    const char* body;
};

// Indexed by the value of StyleResourceKind, so the rows must stay in the enum's order: Cover 0,
// Previews 1, AuthorImage 2, Model 3. Model has a null file name because resource_file_name builds
// that name itself and returns before it reads the table.
constexpr std::array<KindTexts, 4> kTexts{{
    {"covers.bin", "Couldn't build style cover URL for downloaded style {}",
     "Could not send request for downloaded style cover",
     "Failed to fetch style cover from CDN for style {}",
     "Failed to retrieve downloadable style cover: {}",
     "Couldn't get response bytes for downloadable style cover"},
    {"previews.bin", "Couldn't build style preview URL for downloaded style {}",
     "Could not send request for downloaded style previews",
     "Failed to fetch style previews from CDN for style {}",
     "Failed to retrieve downloadable style previews: {}",
     "Couldn't get response bytes for downloadable style previews"},
    {"author.jpg", "Couldn't build style author image URL for downloaded style {}",
     "Could not send request for downloaded style author image",
     "Failed to fetch style author image from CDN for style {}",
     "Failed to retrieve downloadable style author image: {}",
     "Couldn't get response bytes for downloadable style author image"},
    {nullptr, "Couldn't build model URL for downloaded style {}",
     "Could not send request for downloaded style model",
     "Failed to fetch model from CDN for style {}",
     "Failed to retrieve downloadable style model: {}",
     "Couldn't get response bytes for downloadable style model"},
}};

const KindTexts& texts(StyleResourceKind kind) { return kTexts[static_cast<std::size_t>(kind)]; }

// The pattern is known only at run time, so fmt checks it then and throws on a mistake. The url,
// fetch and status texts each take one value; send and body are used as they stand.
std::string with(const char* pattern, const std::string& value) {
    return fmt::format(fmt::runtime(pattern), value);
}

}  // namespace

std::string resource_file_name(StyleResourceKind kind) {
    if (kind == StyleResourceKind::Model) return fmt::format("model.{}", kModelExtension);
    return texts(kind).file;
}

base::Result<std::string> styles_base_url(const std::string& edit_resources_base_url) {
    return resolve_url(edit_resources_base_url, "styles/");
}

base::Result<std::string> EditCdnSession::resource_url(StyleResourceKind kind,
                                                       const base::Uuid& style_id,
                                                       const base::Uuid& version_id) const {
    const auto path = fmt::format("{}/{}/{}", style_id.to_hyphenated(), version_id.to_hyphenated(),
                                  resource_file_name(kind));
    // This is relative resolution: base_url_ needs its closing "/", or its last segment gives way
    // to the path.
    auto url = resolve_url(base_url_, path);
    if (!url.ok()) {
        return std::move(url).error().context(with(texts(kind).url, style_id.to_hyphenated()));
    }
    return url;
}

boost::asio::awaitable<base::Result<HttpGetResponse>> EditCdnSession::request(
    StyleResourceKind kind, base::Uuid style_id, base::Uuid version_id, AbortFlag abort) {
    auto url = resource_url(kind, style_id, version_id);
    if (!url.ok()) co_return std::move(url).error();
    // The job holds the client, the URL and the flag itself, so they last as long as the blocking
    // call. Without a flag, a null pointer is passed.
    auto job = [client = client_, u = std::move(*url), abort]() {
        return client->get(u, true, abort.get());
    };
    auto response = co_await base::run_blocking(*blocking_, std::move(job), "style resource GET");
    if (!response.ok()) co_return std::move(response).error().context(texts(kind).send);
    co_return response;
}

boost::asio::awaitable<base::Result<ResourceBytes>> fetch_style_resource(
    StyleResourceKind kind, std::shared_ptr<StyleResourceSource> source, base::Uuid style_id,
    base::Uuid version_id, AbortFlag abort) {
    const auto& t = texts(kind);
    auto response = co_await source->request(kind, style_id, version_id, std::move(abort));
    if (!response.ok()) {
        co_return std::move(response).error().context(with(t.fetch, style_id.to_hyphenated()));
    }
    // A 404 for a cover gives "Failed to retrieve downloadable style cover: " and the status text;
    // 204 and 206 are refused the same way.
    if (response->status != 200) co_return base::Error(with(t.status, response->status_text()));
    if (!response->body.ok()) co_return std::move(response->body).error().context(t.body);
    co_return std::move(response->body).value();
}

}  // namespace tavo::edit::style
