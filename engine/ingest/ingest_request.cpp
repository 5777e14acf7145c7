#include "engine/ingest/ingest_request.hpp"

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/json_reader.hpp"
#include "base/request_path.hpp"
#include "data/asset_reading.hpp"
#include "data/ingestion.hpp"
#include "data/jsonapi_resource.hpp"

namespace tavo::engine::ingest {
namespace {

using Json = nlohmann::json;

base::Error request_error(std::string message) { return base::Error(std::move(message)); }

// The place in the store of each photo id read, by open addressing over the store's own
// ids: 4 bytes a slot, where a map would take some 50 bytes a photo.
class AssetIndex {
  public:
    explicit AssetIndex(const PendingAssetStore& store) : store_(store) {}

    [[nodiscard]] std::optional<std::uint32_t> find(const base::Uuid& id) const {
        if (slots_.empty()) return std::nullopt;
        for (std::size_t at = slot_of(id);; at = (at + 1) & mask()) {
            const std::uint32_t v = slots_[at];
            if (v == 0) return std::nullopt;
            if (store_.id(v - 1) == id) return v - 1;
        }
    }
    // The photo at `index`, whose id is not in yet.
    void insert(std::uint32_t index) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        place(index);
        ++count_;
    }

  private:
    [[nodiscard]] std::size_t mask() const { return slots_.size() - 1; }
    [[nodiscard]] std::size_t slot_of(const base::Uuid& id) const {
        return std::hash<base::Uuid>{}(id)&mask();
    }
    void place(std::uint32_t index) {
        for (std::size_t at = slot_of(store_.id(index));; at = (at + 1) & mask()) {
            if (slots_[at] == 0) {
                slots_[at] = index + 1;
                return;
            }
        }
    }
    void grow() {
        std::vector<std::uint32_t> old = std::move(slots_);
        slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
        for (const auto v : old)
            if (v != 0) place(v - 1);
    }

    const PendingAssetStore& store_;
    std::vector<std::uint32_t> slots_;  // a photo's index + 1; 0 for a free slot
    std::size_t count_ = 0;
};

// The identifiers of a relationship: none for no data, one, or each of an array.
std::vector<const data::ResourceIdentifier*> identifiers(const data::Relationship& rel) {
    std::vector<const data::ResourceIdentifier*> out;
    if (const auto* one = std::get_if<data::ResourceIdentifier>(&rel.data)) out.push_back(one);
    if (const auto* many = std::get_if<std::vector<data::ResourceIdentifier>>(&rel.data))
        for (const auto& id : *many) out.push_back(&id);
    return out;
}

// The paths a resource carries, checked as they stand before anything reads them, so a
// path that is not plain answers 400 naming its member and why, instead of being normalised
// into another or dropped without a word.
base::Result<void> check_resource_paths(const data::Resource& resource, const std::string& at) {
    const auto check = [](const std::string& field, const Json& value) -> base::Result<void> {
        if (!value.is_string()) return {};
        auto checked = base::parse_request_path(field, value.get_ref<const std::string&>());
        if (!checked.ok()) return std::move(checked).error();
        return {};
    };
    const auto attribute = [&](const char* name) { return resource.attribute(name); };
    if (resource.type == "ingest") {
        if (const auto* v = attribute("source")) TAVO_TRY_VOID(check(at + ".source", *v));
        if (const auto* v = attribute("destination"); v && v->is_string()) {
            const auto& text = v->get_ref<const std::string&>();
            if (!text.empty() && text.front() == '/') {
                TAVO_TRY_VOID(check(at + ".destination", *v));
            } else if (auto problem = data::relative_destination_problem(text);
                       problem && !text.empty()) {
                return base::Error(fmt::format("`{}.destination` {}", at, *problem), 400);
            }
        }
        if (const auto* v = attribute("backup_destinations"); v && v->is_array()) {
            for (std::size_t i = 0; i < v->size(); ++i) {
                const auto& element = (*v)[i];
                if (element.is_string() && element.get_ref<const std::string&>().empty()) continue;
                TAVO_TRY_VOID(check(fmt::format("{}.backup_destinations[{}]", at, i), element));
            }
        }
        return {};
    }
    // The new project's folder is made where the request says: the same door as the rest.
    if (resource.type == "asset" || resource.type == "file" || resource.type == "project") {
        if (const auto* v = attribute("path")) TAVO_TRY_VOID(check(at + ".path", *v));
    }
    return {};
}

// `taken_by`: for each photo of the store, the position + 1 among the request's ingestions
// of the one that named it, 0 while none has; `ingestion_ids` the ids of those read, this
// one's added.
base::Result<IngestRequestItem> read_item(const data::Resource& resource,
                                          const std::shared_ptr<PendingAssetStore>& store,
                                          const AssetIndex& table,
                                          std::vector<std::uint32_t>& taken_by,
                                          std::vector<base::Uuid>& ingestion_ids) {
    auto ingestion = data::parse_ingestion_attributes(resource);
    if (!ingestion.ok()) return ingestion.error().to_error();
    IngestRequestItem item{std::move(*ingestion), {}};
    const data::Relationship* assets = resource.relationship("assets");
    if (!assets) return item;
    if (std::holds_alternative<std::monostate>(assets->data))
        return request_error("The \"assets\" relationship of an ingestion has no data");
    ingestion_ids.push_back(item.ingestion.id);
    const auto own = static_cast<std::uint32_t>(ingestion_ids.size());
    // An identifier that is no UUID, or names a photo that was not included or that an
    // earlier identifier already took, fails the document: the request would import other
    // photos than the ones the photographer picked.
    const auto named = identifiers(*assets);
    std::vector<std::uint32_t> taken;
    taken.reserve(named.size());
    for (const auto* identifier : named) {
        auto id = base::Uuid::parse(identifier->id);
        if (!id.ok())
            return request_error(
                fmt::format("The asset identifier \"{}\" is not a UUID", identifier->id));
        const auto found = table.find(*id);
        // A photo that another ingestion of the request took would go to two places, or
        // leave the rest of this one's photos behind: the request means nothing clear.
        if (found && taken_by[*found] != 0 &&
            ingestion_ids[taken_by[*found] - 1] != item.ingestion.id) {
            return request_error(fmt::format("The photo {} is named by the ingestions {} and {}",
                                             id->to_hyphenated(),
                                             ingestion_ids[taken_by[*found] - 1].to_hyphenated(),
                                             item.ingestion.id.to_hyphenated()));
        }
        if (!found || taken_by[*found] != 0)
            return request_error(
                fmt::format("The photo {} is not among the included assets, or named twice",
                            id->to_hyphenated()));
        taken_by[*found] = own;
        taken.push_back(*found);
    }
    item.assets = PendingAssets(store, std::move(taken));
    return item;
}

// What the reading gathers from the document's resources as they go by.
struct Gathered {
    bool data_is_array = false;
    std::vector<data::Resource> ingestions;
    std::optional<base::Error> data_path_error;
    std::optional<base::Error> included_path_error;
    std::size_t included_count = 0;
    // The photos and files read, packed; each photo id's place in it.
    std::shared_ptr<PendingAssetStore> store = std::make_shared<PendingAssetStore>();
    AssetIndex assets{*store};
    // The files of each photo id not read yet (the first and last of their chain), in the
    // order of `included`; a file of a photo that is not included is left out.
    std::unordered_map<base::Uuid, std::pair<std::uint32_t, std::uint32_t>> files;
    // The first project resource of each id that reads as a project.
    std::map<base::Uuid, data::Project> projects;

    base::Result<void> take_ingestion(data::Resource resource) {
        const std::size_t at = ingestions.size();
        if (!data_path_error) {
            auto checked = check_resource_paths(
                resource, data_is_array ? fmt::format("data[{}].attributes", at)
                                        : std::string("data.attributes"));
            if (!checked.ok()) data_path_error = std::move(checked).error();
        }
        ingestions.push_back(std::move(resource));
        return {};
    }

    void take_included(const data::Resource& resource) {
        const std::size_t at = included_count++;
        if (!included_path_error) {
            auto checked =
                check_resource_paths(resource, fmt::format("included[{}].attributes", at));
            if (!checked.ok()) included_path_error = std::move(checked).error();
        }
        // A request that is refused anyway needs its photos no more.
        if (included_path_error) return;
        if (resource.type == "asset") {
            auto asset = data::parse_asset_attributes(resource);
            if (!asset.ok()) return;
            const base::Uuid id = asset->id;
            // A later asset of an id replaces the earlier one and takes its files.
            if (const auto at = assets.find(id)) {
                store->replace_asset(*at, *asset);
                return;
            }
            const auto at = store->add_asset(*asset);
            assets.insert(at);
            if (auto early = files.find(id); early != files.end()) {
                store->attach_chain(at, early->second.first, early->second.second);
                files.erase(early);
            }
        } else if (resource.type == "file") {
            auto file = data::parse_asset_file_attributes(resource);
            if (!file.ok()) return;
            const base::Uuid owner = file->asset_id;
            // Straight to its photo when that came first, as a listing sends them.
            if (const auto at = assets.find(owner)) {
                store->add_file_of(*at, *file);
                return;
            }
            const auto kept = store->add_file(*file);
            if (auto [early, fresh] = files.try_emplace(owner, kept, kept); !fresh) {
                store->chain_after(early->second.second, kept);
                early->second.second = kept;
            }
        } else if (resource.type == "project") {
            auto project = data::Project::from_resource(resource);
            if (!project.ok()) return;
            const base::Uuid id = project->id;
            projects.try_emplace(id, std::move(*project));
        }
    }

    base::Result<IngestRequest> request() && {
        if (ingestions.empty())
            return request_error(data_is_array
                                     ? "The request's data is an empty array of ingestions"
                                     : "The request has no ingestion as its data");
        if (data_path_error) return std::move(*data_path_error);
        if (included_path_error) return std::move(*included_path_error);
        files.clear();

        IngestRequest out;
        std::vector<std::uint32_t> taken_by(store->asset_count(), 0);
        std::vector<base::Uuid> ingestion_ids;
        for (const auto& resource : ingestions) {
            auto item = read_item(resource, store, assets, taken_by, ingestion_ids);
            if (!item.ok()) return std::move(item).error();
            out.ingestions.push_back(std::move(*item));
        }
        const base::Uuid project_id = out.ingestions.front().ingestion.project_id;
        for (const auto& item : out.ingestions) {
            if (item.ingestion.project_id != project_id)
                return request_error(fmt::format(
                    "The ingestions of one request name different projects (the first names {})",
                    project_id.to_hyphenated()));
        }
        if (auto project = projects.find(project_id); project != projects.end())
            out.project = std::move(project->second);
        return out;
    }
};

// An optional member that must be an object when present (null counts as absent).
base::Result<void> object_or_absent(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null() || it->is_object()) return {};
    return base::Error::format("field `{}` of the document is not an object", name);
}

}  // namespace

base::Result<IngestBody> read_ingest_body(std::string_view text, std::size_t max_depth) {
    // The body's size is bounded by the server before it reaches here.
    const base::json::ReadLimits limits{std::numeric_limits<std::size_t>::max(), max_depth, true};
    Gathered gathered;
    static const std::vector<std::string_view> kStreamed{"data", "included"};
    // `data` and `included` are turned into the request as they are read, a resource at a
    // time; what is left of the document is checked below.
    bool data_whole = false;
    auto root = base::json::read_streaming(
        text, limits, kStreamed,
        [&](std::string_view member, std::optional<std::size_t> index,
            Json&& element) -> base::Result<void> {
            if (member == "data") {
                if (!index) {
                    data_whole = true;
                    if (element.is_null()) return {};
                } else {
                    gathered.data_is_array = true;
                }
                TAVO_TRY(auto resource, data::Resource::from_json(element));
                element = Json();
                return gathered.take_ingestion(std::move(resource));
            }
            if (!index) {
                if (element.is_null()) return {};
                return base::Error("field `included` is not an array");
            }
            TAVO_TRY(auto resource, data::Resource::from_json(element));
            element = Json();
            gathered.take_included(resource);
            return {};
        });
    if (!root.ok()) return std::move(root).error();
    if (!root->is_object()) return base::Error("a JSON:API document is not an object");
    // An empty `data` array hands nothing out: it is the array left in its place.
    if (const auto it = root->find("data"); !data_whole && it != root->end() && it->is_array())
        gathered.data_is_array = true;
    TAVO_TRY_VOID(object_or_absent(*root, "links"));
    TAVO_TRY_VOID(object_or_absent(*root, "meta"));
    TAVO_TRY_VOID(object_or_absent(*root, "jsonapi"));
    if (const auto it = root->find("jsonapi"); it != root->end() && it->is_object()) {
        if (const auto version = it->find("version");
            version != it->end() && !version->is_null() && !version->is_string()) {
            return base::Error("field `version` of `jsonapi` is not a string");
        }
        TAVO_TRY_VOID(object_or_absent(*it, "meta"));
    }
    return IngestBody{std::move(gathered).request()};
}

}  // namespace tavo::engine::ingest
