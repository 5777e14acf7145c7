#pragma once
// How the scanner and the styled renders obtain the edit model of a style, and the
// write-once slot through which start-up installs the one implementation.

#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace tavo::ml {
struct EditModel;
}  // namespace tavo::ml

namespace tavo::engine::operators {

// A loaded packed edit model (ml/edit/packed_model.hpp); code that runs it includes that
// header.
using EditModel = ml::EditModel;

class EditModelLoader {
  public:
    virtual ~EditModelLoader() = default;
    // The style's model when it is on disk.
    virtual boost::asio::awaitable<base::Result<std::shared_ptr<const EditModel>>> load_edit_model(
        base::Uuid style_id) = 0;
    // The style's model, downloaded first when it is missing.
    virtual boost::asio::awaitable<base::Result<std::shared_ptr<const EditModel>>>
    load_or_download_edit_model(base::Uuid style_id) = 0;
};

// Shared, written once: a second install is ignored and answers false. The slot does not
// keep the loader alive: the loader (the edit operator) holds the services that hold this
// slot, and a strong reference would keep them all alive forever.
class EditModelLoaderSlot {
  public:
    bool install(std::shared_ptr<EditModelLoader> loader);
    [[nodiscard]] std::shared_ptr<EditModelLoader> get() const;

  private:
    mutable std::mutex mu_;
    std::weak_ptr<EditModelLoader> loader_;
    bool installed_ = false;
};

}  // namespace tavo::engine::operators
