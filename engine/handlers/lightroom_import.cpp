#include "engine/handlers/lightroom_import.hpp"

#include <sys/stat.h>

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/request_path.hpp"
#include "base/utf8.hpp"
#include "engine/http/reply.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"

namespace tavo::engine::handlers {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using rurerizivo::lrcat_query::LrcatConnection;
using rurerizivo::lrcat_query::Row;
namespace prefs = rurerizivo::preferences;

namespace {

constexpr const char* kTarget = "tavo_revera_engin::handlers::lightroom";
constexpr const char* kImportDatabase = "Temporary Import Data.db";
constexpr const char* kVnd = "application/vnd.api+json";

// One variable's value by the storage class it has.
base::Result<Json> variable_value(const Row& row) {
    if (auto i = row.get_optional_i64("value"); i.ok()) {
        if (!i->has_value()) return Json(nullptr);
        return Json(static_cast<double>(**i));
    }
    if (auto f = row.get_f64("value"); f.ok()) {
        if (!std::isfinite(*f)) return base::Error("Failed to convert real to f64");
        return Json(*f);
    }
    if (auto t = row.get_text("value"); t.ok()) return Json(*t);
    auto blob = row.get_blob("value");
    if (!blob.ok()) return std::move(blob).error();
    std::string text(blob->begin(), blob->end());
    if (!base::is_valid_utf8(text)) return base::Error("Failed to convert blob to string");
    return Json(std::move(text));
}

base::Result<prefs::PrefPreviewBuildQuality> requested_quality(const Json& value) {
    using Kind = prefs::PrefPreviewBuildQuality::Kind;
    struct Name {
        const char* text;
        Kind kind;
    };
    static constexpr Name kNames[] = {{"Minimal", Kind::Minimal},
                                      {"EmbeddedAndSidecar", Kind::EmbeddedAndSidecar},
                                      {"Standard", Kind::Standard},
                                      {"Final", Kind::Final}};
    if (value.is_string()) {
        for (const auto& n : kNames)
            if (value.get_ref<const std::string&>() == n.text)
                return prefs::PrefPreviewBuildQuality(n.kind);
    }
    return base::Error(fmt::format("import_preview_build_quality must be one of Minimal, "
                                   "EmbeddedAndSidecar, Standard, Final; got {}",
                                   value.dump()))
        .with_status(400);
}

}  // namespace

base::Result<Json> summarize_import(const base::RequestPath& catalog_path) {
    const fs::path folder = fs::path(catalog_path.str()).parent_path();
    struct stat st{};
    if (folder.empty() || ::stat((folder / kImportDatabase).c_str(), &st) != 0)
        return base::Error("Temporary Import Data.db does not exist").with_status(404);
    auto fail = [](base::Error e) {
        return base::Error(fmt::format("Error summarizing import: {}", e.chain())).with_status(422);
    };
    auto connection = LrcatConnection::open(folder / kImportDatabase);
    if (!connection.ok()) return fail(std::move(connection).error());
    auto rows = rurerizivo::lrcat_query::query(
        *connection, "SELECT * FROM Adobe_variablesTable;", {},
        [](const Row& row) -> base::Result<std::pair<std::string, Json>> {
            TAVO_TRY(auto name, row.get_text("name"));
            TAVO_TRY(auto value, variable_value(row));
            return std::pair<std::string, Json>{std::move(name), std::move(value)};
        });
    if (!rows.ok()) {
        const bool conversion = rows.error().message().starts_with("Failed to convert");
        return fail(conversion
                        ? std::move(rows).error()
                        : std::move(rows).error().context("Could not query Adobe_variablesTable"));
    }
    Json out = Json::object();
    for (auto& [name, value] : *rows) out[name] = std::move(value);  // a later row wins
    return out;
}

base::Result<void> update_import_settings(const prefs::DefaultsTool& tool, const Json& body) {
    auto parsed = prefs::LrcPrefs::from_json(nlohmann::json::parse(body.dump()));
    if (!parsed.ok()) return std::move(parsed).error().with_status(400);
    const Json* quality = nullptr;
    if (body.is_object() && body.contains("import_preview_build_quality"))
        quality = &body["import_preview_build_quality"];
    else if (body.is_array() && body.size() == 3)
        quality = &body[2];
    if (quality == nullptr)
        return base::Error("missing field `import_preview_build_quality`").with_status(400);
    TAVO_TRY(parsed->import_preview_build_quality, requested_quality(*quality));
    // A null preset asks for no preset; only a missing one leaves the stored choice alone.
    const bool null_preset = (body.is_object() && body.contains("import_develop_settings_id") &&
                              body["import_develop_settings_id"].is_null()) ||
                             (body.is_array() && body.size() == 3 && body[0].is_null());
    if (null_preset) parsed->import_develop_settings_id = prefs::NoPreset{};
    TAVO_TRACE(kTarget, "Updating LRC preferences: {}", prefs::debug_text(*parsed));
    auto updated = prefs::update_lrc_prefs(tool, *parsed);
    if (!updated.ok())
        return base::Error(fmt::format("Error updating settings: {}", updated.error().chain()))
            .with_status(422);
    return base::ok();
}

filters::LightroomHandlers lightroom_import_handlers(LightroomImportServices services) {
    auto shared = std::make_shared<const LightroomImportServices>(std::move(services));
    filters::LightroomHandlers h;
    h.summarize_import = [shared](const filters::LightroomContext&, Json body) -> filters::Task {
        if (!body.is_object() && !body.is_array())
            co_return base::Error("invalid type, expected struct SummarizeImportRequest")
                .with_status(400);
        const Json* path = body.is_object()
                               ? (body.contains("catalog_path") ? &body["catalog_path"] : nullptr)
                               : (body.size() == 1 ? &body[0] : nullptr);
        if (path == nullptr || !path->is_string())
            co_return base::Error("missing field `catalog_path`").with_status(400);
        auto checked =
            base::parse_request_path("catalog_path", path->get_ref<const std::string&>());
        if (!checked.ok()) co_return std::move(checked).error();
        // Named before the co_await, as are the jobs below: some optimising compilers destroy the
        // captures of a lambda written inside a co_await expression twice.
        auto job = [p = std::move(*checked)] { return summarize_import(p); };
        auto summary = co_await base::run_blocking(*shared->blocking, std::move(job),
                                                   "lightroom::summarize_import");
        if (!summary.ok()) co_return std::move(summary).error();
        co_return http::Reply::with_body(200, kVnd, summary->dump());
    };
    h.settings = [shared](const filters::LightroomContext&, Json body) -> filters::Task {
        auto job = [shared, body = std::move(body)] {
            return update_import_settings(shared->defaults, body);
        };
        auto updated =
            co_await base::run_blocking(*shared->blocking, std::move(job), "lightroom::settings");
        if (!updated.ok()) co_return std::move(updated).error();
        co_return http::Reply::with_body(200, kVnd, "");
    };
    return h;
}

}  // namespace tavo::engine::handlers
