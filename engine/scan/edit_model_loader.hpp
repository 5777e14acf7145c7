#pragma once
// How the automatic pre-edit obtains the edit model of a style, and the write-once slot
// through which start-up installs the one implementation (the edit operator's). It lives
// with the scan's shared pieces so that the pre-edit can hold a loader without linking the
// operators, which themselves link the scan.

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/watch.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "cloud/auth_store.hpp"
#include "data/pre_edit_style.hpp"

namespace tavo::ml {
struct EditModel;
}  // namespace tavo::ml

namespace tavo::cloud {
class CloudApi;
}  // namespace tavo::cloud

namespace tavo::engine::scan {

// A loaded packed edit model (ml/edit/packed_model.hpp); code that runs it includes that
// header.
using EditModel = ml::EditModel;

// What the pre-edit hands along with every load: the cloud client its downloads use, or
// the signed-in user's credentials to build one with at the time of the download (so that
// a sign-in after start-up is honoured).
struct ModelLoadContext {
    std::shared_ptr<const cloud::CloudApi> cloud;
    std::optional<cloud::AuthStore> auth;
};

// A pre-edit style names its model by the style and, for the user's own styles, the
// trained version (`model_id`, the sharelink); a catalogue style always uses the version
// the downloadable style list names now.
class PreEditModelLoader {
  public:
    virtual ~PreEditModelLoader() = default;
    // The style's model, downloaded first when it is missing; none when the style has no
    // model to load.
    virtual boost::asio::awaitable<base::Result<std::shared_ptr<const EditModel>>> load_model(
        data::PreEditStyle style, std::shared_ptr<const ModelLoadContext> context) = 0;
    // The sharelink or version the style's model is, when one resolves.
    [[nodiscard]] virtual std::optional<base::Uuid> model_identifier(
        const data::PreEditStyle& style) const = 0;
    [[nodiscard]] virtual bool has_model_source(const data::PreEditStyle& style) const = 0;
    // Has the style's model file in the cache.
    virtual boost::asio::awaitable<base::Result<void>> download_model(
        data::PreEditStyle style, std::shared_ptr<const ModelLoadContext> context) = 0;
    // Whether the model file is there; true for a style with no model to load.
    [[nodiscard]] virtual bool is_model_cached(const data::PreEditStyle& style) const = 0;
};

// Shared, written once: a second install is ignored and answers false. The slot does not
// keep the loader alive: the loader (the edit operator) holds the services that hold this
// slot, and a strong reference would keep them all alive forever.
class EditModelLoaderSlot {
  public:
    EditModelLoaderSlot();
    bool install(std::shared_ptr<PreEditModelLoader> loader);
    [[nodiscard]] std::shared_ptr<PreEditModelLoader> get() const;
    // The loader once one is installed: at once when it is, else as soon as install()
    // runs. A scan resumed at start-up can reach its pre-edit before the edit operator
    // installs itself. Null when the installed loader is gone again.
    boost::asio::awaitable<std::shared_ptr<PreEditModelLoader>> wait_installed() const;

  private:
    mutable std::mutex mu_;
    std::weak_ptr<PreEditModelLoader> loader_;
    bool installed_ = false;
    base::watch::Sender<bool> installed_tx_;
    base::watch::Receiver<bool> installed_rx_;
};

}  // namespace tavo::engine::scan
