#pragma once
// Style resources on the edit-resources service. Every published version of a
// downloadable style has up to four files below the styles base URL,
// "<style>/<version>/<file>": a cover container, a previews container, the author's
// portrait and the packed style model. The fetching tasks (fetch.hpp) reach them through
// StyleResourceSource; the engine's implementation is EditCdnSession over one HTTP client.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "edit/style/http_get.hpp"

namespace tavo::edit::style {

enum class StyleResourceKind { Cover, Previews, AuthorImage, Model };

inline constexpr std::string_view kModelExtension = "nml";

// "covers.bin", "previews.bin", "author.jpg", "model.nml".
std::string resource_file_name(StyleResourceKind kind);

// The resource's bytes, held whole in memory.
using ResourceBytes = std::string;

// Where a transfer can be abandoned from: set it and the request ends.
using AbortFlag = std::shared_ptr<std::atomic<bool>>;

class StyleResourceSource {
  public:
    virtual ~StyleResourceSource() = default;

    // Starts the download of one resource: the response whatever its status (its body read
    // only for status 200), or the error that kept it from arriving.
    virtual boost::asio::awaitable<base::Result<HttpGetResponse>> request(StyleResourceKind kind,
                                                                          base::Uuid style_id,
                                                                          base::Uuid version_id,
                                                                          AbortFlag abort) = 0;
};

// The styles base URL: "styles/" resolved against the edit-resources base URL, so a base
// ending in "/" gets "styles/" appended and any other has its last segment replaced.
base::Result<std::string> styles_base_url(const std::string& edit_resources_base_url);

class EditCdnSession final : public StyleResourceSource {
  public:
    EditCdnSession(std::string base_url, std::shared_ptr<const HttpGetClient> client,
                   std::shared_ptr<base::BlockingPool> blocking)
        : base_url_(std::move(base_url)),
          client_(std::move(client)),
          blocking_(std::move(blocking)) {}

    boost::asio::awaitable<base::Result<HttpGetResponse>> request(StyleResourceKind kind,
                                                                  base::Uuid style_id,
                                                                  base::Uuid version_id,
                                                                  AbortFlag abort) override;

    // The resource's URL below the styles base.
    [[nodiscard]] base::Result<std::string> resource_url(StyleResourceKind kind,
                                                         const base::Uuid& style_id,
                                                         const base::Uuid& version_id) const;
    [[nodiscard]] const std::string& base_url() const { return base_url_; }

  private:
    std::string base_url_;
    std::shared_ptr<const HttpGetClient> client_;
    std::shared_ptr<base::BlockingPool> blocking_;
};

// One resource's bytes: the source's response checked for status 200 exactly and its
// body read whole (an empty body is an empty resource).
boost::asio::awaitable<base::Result<ResourceBytes>> fetch_style_resource(
    StyleResourceKind kind, std::shared_ptr<StyleResourceSource> source, base::Uuid style_id,
    base::Uuid version_id, AbortFlag abort = nullptr);

}  // namespace tavo::edit::style
