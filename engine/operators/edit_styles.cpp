// The edit operator's style calls: the style list the front-end shows, one style, a new
// style, an update, and stopping a style's upload on this machine.

#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "edit/style/listing.hpp"
#include "edit/training/local_data.hpp"
#include "engine/operators/edit/model_sources.hpp"
#include "engine/operators/edit_operator.hpp"

namespace tavo::engine::operators {
namespace {

namespace fs = std::filesystem;
using tavo::edit::style::StyleAuthor;
using tavo::edit::style::StyleInfo;

// Removes from the covers folder every file that belongs to no listed style: files whose
// name is no style id at all, and those of styles the account no longer has. Subfolders
// are kept; a folder that cannot be read is only logged.
void reap_style_covers(const fs::path& folder, const std::set<base::Uuid>& listed) {
    TAVO_INFO("tavo_ai_edit", "Reaping style preview cover images");
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const fs::path path = it->path();
        std::error_code kind_ec;
        if (!fs::is_regular_file(path, kind_ec)) continue;
        const std::string stem = path.stem().string();
        if (stem.empty() || !base::is_valid_utf8(stem)) continue;
        auto id = base::Uuid::parse(stem);
        std::error_code removed;
        if (!id.ok()) {
            TAVO_INFO("tavo_ai_edit", "File with non-Uuid name found, filename: {}. Removing it.",
                      stem);
            if (!fs::remove(path, removed) || removed) {
                TAVO_WARN("tavo_ai_edit",
                          "Failed to remove non-Uuid named file in the style covers folder: {}",
                          removed ? removed.message() : "the file is gone");
            }
            continue;
        }
        if (listed.contains(*id)) continue;
        if (!fs::remove(path, removed) || removed) {
            TAVO_WARN("tavo_ai_edit", "Failed to remove style cover file: {}",
                      removed ? removed.message() : "the file is gone");
        }
    }
    if (ec) {
        TAVO_WARN(edit::kEditTarget, "Failed to reap style covers: {}: {}", folder.native(),
                  ec.message());
    }
}

bool style_file_exists(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec;
}

std::optional<StyleAuthor> listed_author(const StyleAuthor& author) {
    if (author.kind == StyleAuthor::Kind::User) return std::nullopt;
    return author;
}

}  // namespace

boost::asio::awaitable<base::Result<std::vector<edit::StyleSummary>>> EditOperator::list_styles(
    std::string authorization, base::Uuid account_id, bool download_models,
    bool reap_style_covers_too) {
    auto client = style_cloud(authorization);
    if (!client.ok()) co_return std::move(client).error();
    const auto cloud = std::move(*client);
    const auto failed = [&](base::Error error) {
        return std::move(error)
            .context(
                fmt::format("Failed to list styles for account {}", account_id.to_hyphenated()))
            .with_status(502);
    };
    const fs::path root = edit_environment_->edit_workspace_dir;
    auto styles = co_await tavo::edit::style::list_account_styles(cloud, account_id, root);
    if (!styles.ok()) co_return failed(std::move(styles).error());

    if (download_models) start_missing_model_downloads(*styles, cloud);
    if (reap_style_covers_too) {
        std::set<base::Uuid> listed;
        for (const auto& s : *styles) listed.insert(s.id);
        auto folder = root / "style-covers";
        if (blocking_) {
            auto reaped = blocking_->submit(
                [folder, listed = std::move(listed)] { reap_style_covers(folder, listed); },
                "reap style covers");
            (void)co_await base::async_join(reaped);
        } else {
            reap_style_covers(folder, listed);
        }
    }

    auto entries = edit::convert_style_summaries(std::move(*styles));
    const std::size_t users = entries.size();
    {
        // A catalogue style the user bought is listed once, as the user's style with the
        // catalogue's words about it; its id is remembered for the catalogue's resources.
        const auto index = style_index();
        for (const auto& catalogue : index.styles) {
            const auto& slug = catalogue.project_info
                                   ? catalogue.project_info->purchased_preset_slug
                                   : std::nullopt;
            edit::StyleSummary* bought = nullptr;
            if (slug) {
                for (std::size_t i = 0; i < users && bought == nullptr; ++i) {
                    if (entries[i].purchased_preset_slug == slug) bought = &entries[i];
                }
            }
            if (bought == nullptr) {
                entries.push_back(edit::convert_style_summary(catalogue));
                continue;
            }
            bought->author = listed_author(catalogue.author);
            bought->description = catalogue.description;
            bought->links = catalogue.links;
            std::lock_guard lock(style_id_aliases_->mu);
            style_id_aliases_->value.insert_or_assign(bought->id, catalogue.id);
        }
    }
    for (auto& entry : entries) {
        if (entry.bundled) {
            entry.model_downloaded = true;
        } else if (entry.model_id) {
            const bool user_model = !entry.author || entry.purchased.value_or(false);
            entry.model_downloaded = style_file_exists(
                user_model ? edit::user_model_cache_path(root, entry.id, *entry.model_id)
                           : edit::artist_model_cache_path(root, entry.id, *entry.model_id));
        }
        if (entry.purchased_preset_slug && !entry.author) entry.author = StyleAuthor::tavo_core();
    }
    co_return entries;
}

boost::asio::awaitable<base::Result<StyleInfo>> EditOperator::get_style(std::string authorization,
                                                                        base::Uuid style_id) {
    {
        const auto index = style_index();
        for (const auto& s : index.styles) {
            if (s.id == style_id) co_return s;
        }
    }
    auto client = style_cloud(authorization);
    if (!client.ok()) co_return std::move(client).error();
    const auto cloud = std::move(*client);
    auto project = co_await cloud->get_select_project(style_id);
    if (!project.ok()) co_return std::move(project).error();
    co_return co_await tavo::edit::style::assemble_style_info(
        std::move(*project), cloud, edit_environment_->edit_workspace_dir);
}

boost::asio::awaitable<base::Result<StyleInfo>> EditOperator::create_style(
    std::string authorization, base::Uuid account_id, std::string name) {
    auto client = style_cloud(authorization);
    if (!client.ok()) co_return std::move(client).error();
    const auto cloud = std::move(*client);
    auto select = co_await cloud->get_account_product_id(account_id, cloud::ProductKind::Select);
    if (!select.ok()) co_return std::move(select).error();
    auto created =
        co_await cloud->create_select_project(*select, std::nullopt, std::move(name), std::nullopt);
    if (!created.ok()) co_return std::move(created).error();
    auto style = tavo::edit::style::summarize_style_versions(*created, {}, std::nullopt);
    TAVO_INFO(edit::kEditTarget, "Created new Edit style with ID {}", style.id.to_hyphenated());
    co_return style;
}

boost::asio::awaitable<base::Result<void>> EditOperator::update_style(
    std::string authorization, edit::UpdateStyleParameters params) {
    auto client = style_cloud(authorization);
    if (!client.ok()) co_return std::move(client).error();
    cloud::SelectProjectUpdate update;
    update.name = std::move(params.name);
    update.locked = params.locked;
    update.allow_corrections = params.allow_corrections;
    auto updated = co_await (*client)->update_select_project(params.style_id, std::move(update));
    if (!updated.ok()) co_return std::move(updated).error();
    co_return base::Result<void>();
}

boost::asio::awaitable<bool> EditOperator::cancel_style_upload(base::Uuid style_id) {
    std::shared_ptr<base::TaskHandle<void>> task;
    bool found = false;
    {
        std::lock_guard lock(upload_operations_->mu);
        auto it = upload_operations_->value.find(style_id);
        if (it != upload_operations_->value.end()) {
            found = true;
            it->second.stop.request_stop();
            task = it->second.task;
        }
    }
    if (!found) co_return false;
    // The folder goes only once the task has ended: a stopping task may still write into
    // it on its way out.
    if (task) (void)co_await base::async_recv(task->receiver());
    const auto remove = [workspace = edit_environment_->edit_workspace_dir, style_id] {
        return ::tavo::edit::training::remove_style_training_data(workspace, style_id);
    };
    base::Result<void> removed = base::ok();
    if (blocking_) {
        auto joined = co_await base::run_blocking(*blocking_, remove, "remove training data");
        removed = std::move(joined);
    } else {
        removed = remove();
    }
    if (!removed.ok()) {
        TAVO_WARN(edit::kEditTarget, "Failed to remove temporary training data for style {}: {}",
                  style_id.to_hyphenated(), removed.error().chain());
    }
    co_return true;
}

}  // namespace tavo::engine::operators
