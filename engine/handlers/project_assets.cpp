// The listing of a project's photos and the report of the photo on screen.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/memory_trim.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "data/json_text.hpp"
#include "data/scene.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "engine/handlers/asset_document.hpp"
#include "engine/handlers/listings_in_making.hpp"
#include "engine/handlers/project_bodies.hpp"
#include "engine/handlers/projects.hpp"
#include "engine/handlers/resource_writer.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/http/jsonapi_query.hpp"
#include "engine/http/reply.hpp"
#include "engine/operators/assets.hpp"
#include "engine/operators/faces.hpp"
#include "engine/operators/projects.hpp"
#include "engine/util/sort.hpp"
#include "query/duplicates.hpp"

namespace tavo::engine::handlers::projects {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::handlers::projects";
// About what a photo's resource and an included resource take as text, so that the reply
// grows once or twice rather than a dozen times.
constexpr std::size_t kBytesPerPhoto = 700;
constexpr std::size_t kBytesPerIncluded = 400;

// A listing's text: kept replies share it, and it is sent from where it lies.
using Body = std::shared_ptr<const std::string>;

// A reply's text: the first `size` bytes of one text (a kept one, shared), then, when set,
// a text of its own.
struct ReplyText {
    Body head;
    std::size_t size = 0;
    Body tail = nullptr;
};

ReplyText whole_text(Body body) {
    const std::size_t size = body->size();
    return {std::move(body), size};
}

http::Reply listing_reply(ReplyText text) {
    auto span_of = [](const std::string& part, std::size_t size) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(part.data()),
                                             size);
    };
    std::vector<std::span<const std::uint8_t>> parts{span_of(*text.head, text.size)};
    if (text.tail) parts.push_back(span_of(*text.tail, text.tail->size()));
    auto owner =
        std::make_shared<const std::pair<Body, Body>>(std::move(text.head), std::move(text.tail));
    http::SharedBody shared{std::move(owner), std::move(parts)};
    return http::Reply::with_shared_body(200, http::kJsonApiMediaType, std::move(shared));
}

// The kept replies' key: the project and what the reply makes of the query, its sort and
// the kinds of records it includes, so that queries that differ only in their text (the
// order of the parameters or of the included names, parameters the listing does not read)
// share one reply.
std::string listing_key(const base::Uuid& id, const http::JsonApiQuery& options,
                        const std::optional<util::SortSetting>& sort) {
    std::string key = id.to_simple();
    if (sort) {
        key += fmt::format("|sort={},{}", static_cast<int>(sort->field),
                           static_cast<int>(sort->order));
    }
    if (options.include) key += fmt::format("|include={}", included_kinds(*options.include));
    return key;
}

// Of every listing of the process.
ListingsInMaking& listings_in_making() {
    static ListingsInMaking making;
    return making;
}

std::optional<util::SortSetting> sort_of(const http::JsonApiQuery& options) {
    if (options.sort && !options.sort->empty())
        return util::parse_sort_param(options.sort->front());
    return std::nullopt;
}

// What every listing does before it reads, a kept reply served or not: the stamp, the query
// read, and the operator's own first steps. With the count of commits taken once they are
// done, and the reply kept for the query at that count, if any.
struct Begun {
    http::JsonApiQuery options;
    std::optional<util::SortSetting> sort;
    bool resume = false;  // the project's scan was queued to resume
    std::uint64_t generation = 0;
    std::optional<operators::ProjectsOperator::KeptReply> kept;
    bool complete = false;  // the project's scan had ended
};

// Seconds since the epoch, UTC: the resolution of the project's last-access stamp.
std::int64_t stamp_second() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

base::Result<Begun> begin_listing(const operators::OperatorBundle& bundle, const base::Uuid& id,
                                  const std::string& query) {
    const std::string project = id.to_hyphenated();
    base::log::Span span(base::log::Level::Info, kTarget, "assets",
                         {{"id", project}, {"query", query}});
    // 1. A failing stamp never reaches the client. One this second holds already (clients
    // that follow a scan ask hundreds of times a second) is not read again: each read takes
    // one of the connections the scan's writes need.
    const std::int64_t second = stamp_second();
    const std::uint64_t unstamped = ::tavo::db::project_generation(id);
    if (!bundle.project->stamped_this_second(id, second)) {
        if (auto touched = bundle.project->touch_last_accessed(id); !touched.ok()) {
            TAVO_WARN(kTarget, "unable to set last modified for project `{}` with err `{}`",
                      project, touched.error().chain());
        } else {
            bundle.project->note_stamp(id, second, unstamped);
        }
    } else {
        bundle.project->note_stamp(id, second, unstamped);
    }
    // 2-3.
    Begun out{http::JsonApiQuery::parse_or_empty(query), std::nullopt, false, 0, std::nullopt};
    out.sort = sort_of(out.options);
    const std::uint64_t before = ::tavo::db::project_generation(id);
    TAVO_TRY(out.resume, bundle.project->begin_listing(id, out.sort, &out.complete));
    // Taken before any of the reads: a commit that ends after this moves the count, and a
    // reply made of reads that may have missed it is never served.
    out.generation = ::tavo::db::project_generation(id);
    if (before == out.generation) bundle.project->note_begun(id, out.generation, out.resume);
    out.kept =
        bundle.project->kept_listing(listing_key(id, out.options, out.sort), id, out.generation);
    return out;
}

// What the listing reads before its faces: the photos with their files and scenes, and
// the duplicate groups.
struct Listing {
    http::JsonApiQuery options;
    std::optional<util::SortSetting> sort;
    bool resume = false;
    std::uint64_t generation = 0;
    operators::AssetListing listing;
    std::vector<query::duplicates::DuplicateGroupSummary> groups;
    // Whether the groups were read: a reply without them is not kept.
    bool groups_read = false;
};

base::Result<Listing> read_listing(const operators::OperatorBundle& bundle, const base::Uuid& id,
                                   const std::string& query, Begun begun) {
    const std::string project = id.to_hyphenated();
    base::log::Span span(base::log::Level::Info, kTarget, "assets",
                         {{"id", project}, {"query", query}});
    Listing out{
        std::move(begun.options), begun.sort, begun.resume, begun.generation, {}, {}, false};
    // 4.
    TAVO_TRY(out.listing, bundle.project->listed_assets(id, begun.sort));
    // 5.
    if (out.listing.assets.empty() && out.listing.scenes.empty()) {
        if (!bundle.project->get(id).ok())
            return base::Error("Found no project matching the given id", 404);
    }
    // 6.
    if (auto read = bundle.project->duplicate_groups(id); !read.ok()) {
        TAVO_WARN(kTarget, "Failed to load duplicate groups for project {}: {}", project,
                  read.error().chain());
    } else {
        out.groups = std::move(*read);
        out.groups_read = true;
    }
    return out;
}

// The listing as a serialised document, or the error that ends the request. A reply that
// holds everything asked for is kept for its query until the project's listed rows change.
// The reply up to the faces it includes: the photos as "data", then the scenes and the
// duplicate groups, the first resources of "included". `next` writes the comma before each
// included resource but the first, and goes on for the faces after them.
void write_photos_scenes_and_groups(
    ResourceWriter& writer, std::string& out, const operators::AssetListing& listing,
    std::span<const query::duplicates::DuplicateGroupSummary> groups,
    const std::function<void()>& next) {
    out += "{\"data\":[";
    for (std::size_t i = 0; i < listing.assets.size(); ++i) {
        if (i > 0) out += ',';
        write_asset_with_file_types(writer, listing.assets[i]);
    }
    out += "],\"included\":[";
    for (const auto& scene : listing.scenes) {
        next();
        write_scene(writer, scene);
    }
    for (const auto& group : groups) {
        next();
        write_duplicate_group(writer, group);
    }
}

base::Result<Body> write_listing(const operators::OperatorBundle& bundle, const base::Uuid& id,
                                 const Listing& read) {
    const auto& listing = read.listing;
    // 7-8.
    std::optional<IncludedFaces> faces;
    if (read.options.include) {
        std::vector<base::Uuid> ids;
        ids.reserve(listing.assets.size());
        for (const auto& group : listing.assets) ids.push_back(group.asset.id);
        TAVO_TRY(auto included, read_faces_with_includes_of_project(
                                    *bundle.assets, *bundle.faces, id, ids, *read.options.include));
        faces = std::move(included);
    }
    // 9-10. Each resource is written into the reply's text as soon as it is built, and
    // dropped: the listing is never held as a tree besides its text.
    std::string out;
    out.reserve(kBytesPerPhoto * listing.assets.size() +
                kBytesPerIncluded *
                    (listing.scenes.size() + read.groups.size() + (faces ? faces->count() : 0)));
    ResourceWriter writer(out);
    bool first = true;
    const std::function<void()> next = [&] {
        if (!first) out += ',';
        first = false;
    };
    write_photos_scenes_and_groups(writer, out, listing, read.groups, next);
    if (faces) faces->write(writer, next);
    out += "]}";
    auto body = std::make_shared<const std::string>(std::move(out));
    if (read.groups_read && (!faces || faces->whole()))
        bundle.project->keep_listing(listing_key(id, read.options, read.sort), id, read.generation,
                                     {body, read.resume});
    return body;
}

// The whole listing at the count `begun` took: the kept reply, or one made now from reads
// that began under that count. Listings that miss at the same count for the same query
// (every client asking after a commit) wait for the first one's reply instead of reading
// the same rows beside it.
// A listing's turn among those of the same key and count being made (ListingsInMaking): the
// text made by the one that leads, or, for the lead, its own to hand to those waiting. Those
// waiting get the text, or none when the lead made none: they then read themselves.
class ListingTurn {
  public:
    ListingTurn(const operators::OperatorBundle& bundle, std::string key, std::uint64_t generation)
        : keeper_(bundle.project.get()), key_(std::move(key)), generation_(generation) {
        auto turn = making().take(keeper_, key_, generation_);
        lead_ = turn.lead;
        if (!lead_) made_ = turn.made.get();
    }
    ListingTurn(const ListingTurn&) = delete;
    ListingTurn& operator=(const ListingTurn&) = delete;
    ~ListingTurn() {
        if (lead_) making().end(keeper_, key_, generation_, std::move(text_));
    }

    // The text another listing made, when this one waited for it.
    [[nodiscard]] const Body& made() const { return made_; }
    // The lead's text, for those waiting.
    void hand_on(Body text) { text_ = std::move(text); }

  private:
    static ListingsInMaking& making() { return listings_in_making(); }
    const void* keeper_;
    std::string key_;
    std::uint64_t generation_;
    bool lead_ = false;
    Body made_;
    Body text_;
};

base::Result<Body> whole_listing(const operators::OperatorBundle& bundle, const base::Uuid& id,
                                 const std::string& query, Begun begun) {
    if (begun.kept) return std::move(begun.kept->text);
    ListingTurn turn(bundle, listing_key(id, begun.options, begun.sort), begun.generation);
    if (turn.made()) return turn.made();
    // Reads only, on connections of their own: a listing never waits for a connection the
    // scan's writes hold, nor holds one from them.
    const ::tavo::db::ReadersOnly reading;
    TAVO_TRY(auto read, read_listing(bundle, id, query, std::move(begun)));
    auto body = write_listing(bundle, id, read);
    if (body.ok()) turn.hand_on(*body);
    return body;
}

// The last element of a path as std::filesystem names it: what follows the last '/', empty
// for a path that ends in one. Read in place: a listing asks this of every file it holds.
std::string_view file_name_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The offset of a file name's extension dot, as std::filesystem finds it: none for "." and
// "..", nor for a name whose only dot leads.
std::size_t extension_dot(std::string_view name) {
    if (name == "." || name == "..") return std::string_view::npos;
    const auto dot = name.rfind('.');
    return dot == 0 ? std::string_view::npos : dot;
}

// The file stem, none when the path has no file name.
std::optional<std::string_view> file_stem(std::string_view path) {
    const auto name = file_name_of(path);
    if (name.empty()) return std::nullopt;
    return name.substr(0, extension_dot(name));
}

bool is_ascii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Calls `take` with each extension, as text valid as UTF-8. A photo's path is its files'
// path without their extension ("/a/IMG.1" for "/a/IMG.1.JPG"), so a file is the photo's
// when its stem is the photo's name; a photo path that still carries an extension is
// matched stem to stem.
template <typename Take>
void for_each_file_type(const data::AssetGroup& group, Take&& take) {
    const auto stem = file_stem(group.asset.path);
    const auto name = file_name_of(group.asset.path);
    for (const auto& file : group.files) {
        const auto own = file_stem(file.path);
        if (own != stem && !(own && !name.empty() && *own == name)) continue;
        const auto name = file_name_of(file.path);
        const auto dot = extension_dot(name);
        if (dot == std::string_view::npos) continue;
        const auto type = name.substr(dot + 1);
        if (is_ascii(type)) {
            take(type);
        } else {
            take(std::string_view(base::utf8_lossy(type)));
        }
    }
}

}  // namespace

data::Resource asset_resource_with_file_types(const data::AssetGroup& group) {
    data::Resource resource = group.asset.serialize();
    nlohmann::json types = nlohmann::json::array();
    for_each_file_type(group, [&](std::string_view type) { types.push_back(std::string(type)); });
    resource.attributes["file_types"] = std::move(types);
    return resource;
}

void write_asset_with_file_types(ResourceWriter& w, const data::AssetGroup& group) {
    const data::Asset& a = group.asset;
    // The attributes in the byte order of their names, as the attribute map keeps them;
    // the rarely set ones whose numbers need the serialiser's own formatting are built as
    // the resource builds them.
    bool first = true;
    auto key = [&](std::string_view name) {
        w.raw(first ? "\"" : ",\"");
        first = false;
        w.raw(name);
        w.raw("\":");
    };
    char digits[16];
    auto integer = [&](std::int64_t v) {
        const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        w.raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    };
    auto boolean = [&](bool v) { w.raw(v ? "true" : "false"); };
    // Built exactly as the resource's own attributes are, when any is set.
    const bool rare = a.iso || a.pseudo_index || a.crop_left || a.crop_top || a.crop_right ||
                      a.crop_bottom || a.crop_angle || a.hot_point_x || a.hot_point_y ||
                      a.hot_point_heat || a.sobel_score || a.laplacian_global ||
                      a.gradient_coherence || a.style;
    std::optional<data::Resource> full;
    if (rare) full = a.serialize();
    auto built = [&](std::string_view name) {
        if (!full) return;
        const auto it = full->attributes.find(name);
        if (it == full->attributes.end()) return;
        key(name);
        w.value(*it);
    };

    w.raw("{\"type\":\"asset\",\"id\":\"");
    w.raw(a.id.to_simple());
    w.raw("\",\"attributes\":{");
    if (a.capture_time) {
        key("capture_time");
        w.string(base::format_iso(*a.capture_time));
    }
    if (a.color) {
        key("color");
        w.string(*a.color);
    }
    built("crop");
    key("file_types");
    w.raw("[");
    bool first_type = true;
    for_each_file_type(group, [&](std::string_view type) {
        if (!first_type) w.raw(",");
        first_type = false;
        w.string(type);
    });
    w.raw("]");
    if (a.hide) {
        key("hide");
        boolean(*a.hide);
    }
    built("hot_point");
    built("iso");
    if (a.lens) {
        key("lens");
        w.string(*a.lens);
    }
    if (a.model) {
        key("model");
        w.string(*a.model);
    }
    key("path");
    w.string(a.path);
    built("pseudo_capture_index");
    if (a.rating) {
        key("rating");
        integer(*a.rating);
    }
    if (a.rotation) {
        key("rotation");
        integer(a.rotation->code());
    }
    built("saliency_sharpness");
    if (a.serial) {
        key("serial");
        w.string(*a.serial);
    }
    key("status");
    // The bits as stored: the failure bit is the highest of 32, not a sign.
    integer(static_cast<std::uint32_t>(a.status.to_i32()));
    built("style");
    if (a.tagged) {
        key("tagged");
        boolean(*a.tagged);
    }
    w.raw("},\"relationships\":{\"project\":{\"data\":{\"type\":\"project\",\"id\":\"");
    w.raw(a.project_id.to_simple());
    w.raw("\"}}}}");
}

void write_scene(ResourceWriter& w, const data::Scene& s) {
    // The attributes in the byte order of their names, as the attribute map keeps them.
    char digits[16];
    auto integer = [&](std::int64_t v) {
        const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        w.raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    };
    auto score = [&](std::string_view key, const std::optional<float>& v) {
        if (!v) return;
        w.raw(key);
        w.number(static_cast<double>(*v));  // widened: 0.1f is written 0.10000000149011612
    };
    w.raw("{\"type\":\"scene\",\"id\":\"\",\"attributes\":{\"context_type\":");
    w.string(data::to_text(s.context_type));
    if (s.distill_rank) {
        w.raw(",\"distill_rank\":");
        integer(*s.distill_rank);
    }
    w.raw(",\"distill_result\":");
    w.string(data::to_text(s.distill_result));
    score(",\"focus_score\":", s.focus_score);
    w.raw(",\"focus_score_calculation\":");
    w.string(data::to_text(s.focus_score_calculation));
    score(",\"image_assessment_score_grey\":", s.image_assessment_score_grey);
    score(",\"image_assessment_score_red\":", s.image_assessment_score_red);
    if (s.orientation) {
        w.raw(",\"orientation\":");
        w.string(*s.orientation);
    }
    score(",\"relative_sharpness_score\":", s.relative_sharpness_score);
    w.raw(",\"scene_id\":");
    integer(s.scene_id);
    score(",\"scene_ranking_score\":", s.scene_ranking_score);
    w.raw("},\"relationships\":{\"asset\":{\"data\":{\"type\":\"asset\",\"id\":\"");
    w.raw(s.asset_id.to_simple());
    w.raw("\"}}}}");
}

void write_duplicate_group(ResourceWriter& w, const query::duplicates::DuplicateGroupSummary& g) {
    w.raw("{\"type\":\"duplicate_group\",\"id\":\"");
    w.raw(g.duplicate_group_id.to_simple());
    w.raw("\",\"attributes\":{\"member_asset_ids\":[");
    for (std::size_t i = 0; i < g.members.size(); ++i) {
        w.raw(i > 0 ? ",\"" : "\"");
        w.raw(g.members[i].to_simple());
        w.raw("\"");
    }
    w.raw("],\"primary_asset_id\":\"");
    w.raw(g.primary.to_simple());
    w.raw("\"}}");
}

// ---- the texts of photos, for the replies of changes
//
// What a reply of changes says of one photo, as text: its resource, and its scenes and (for
// one kind of include) its faces with what accompanies them. A photo no longer in the
// project has a text that says so.
struct PhotoText {
    bool listed = false;
    std::string photo;     // its resource in "data"
    std::string included;  // its scenes, then its faces and theirs, comma-separated
};
using PhotoTextPtr = std::shared_ptr<const PhotoText>;

bool same_text(const PhotoText& a, const PhotoText& b) {
    return a.listed == b.listed && a.photo == b.photo && a.included == b.included;
}

// The texts of the photos just read (`listing`, with `faces` read for them in that order
// when the query includes them).
std::vector<std::pair<base::Uuid, PhotoTextPtr>> photo_texts_of(
    const operators::AssetListing& listing, const IncludedFaces* faces) {
    std::vector<std::pair<base::Uuid, std::shared_ptr<PhotoText>>> texts;
    texts.reserve(listing.assets.size());
    std::unordered_map<base::Uuid, std::size_t> index;
    index.reserve(listing.assets.size());
    std::string scratch;
    ResourceWriter writer(scratch);
    for (std::size_t i = 0; i < listing.assets.size(); ++i) {
        const auto& group = listing.assets[i];
        auto text = std::make_shared<PhotoText>();
        text->listed = true;
        scratch.clear();
        write_asset_with_file_types(writer, group);
        text->photo = scratch;
        index.emplace(group.asset.id, i);
        texts.emplace_back(group.asset.id, std::move(text));
    }
    auto append = [&](PhotoText& text, auto&& write) {
        scratch.clear();
        if (!text.included.empty()) scratch += ',';
        write();
        text.included += scratch;
    };
    for (const auto& scene : listing.scenes) {
        const auto at = index.find(scene.asset_id);
        if (at == index.end()) continue;
        append(*texts[at->second].second, [&] { write_scene(writer, scene); });
    }
    if (faces) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            auto& text = *texts[i].second;
            scratch.clear();
            bool any = !text.included.empty();
            faces->write_photo(writer, i, [&] {
                if (any) scratch += ',';
                any = true;
            });
            text.included += scratch;
        }
    }
    std::vector<std::pair<base::Uuid, PhotoTextPtr>> out;
    out.reserve(texts.size());
    for (auto& [photo, text] : texts) out.emplace_back(photo, std::move(text));
    return out;
}

// ---- the listing of what changed since an earlier reply
//
// `filter[changed_since]=VERSION` asks for what changed since the reply that named VERSION:
// the photos that changed or came (data), their scenes and, with `include`, their faces
// and what accompanies them (included), the duplicate groups when any changed (included,
// all of them, with "duplicate_groups": true in meta), and in meta the new "version", the
// ids of the photos "removed" and, when photos came, went or moved, the "order" of every
// photo's id. A VERSION this process cannot answer from (none, another run's, one too old)
// gets "complete": true: the full listing with its meta, whose data and included replace
// everything. Such a listing has no sort: it is in the order of the photos' paths.

constexpr std::string_view kChangedSince = "changed_since";

// A version as the client hands it back: this process's epoch and the project's count.
std::string version_text(std::uint64_t generation) {
    return fmt::format("{:x}.{}", ::tavo::db::generation_epoch(), generation);
}

// The count a version names, none when this process did not give it.
std::optional<std::uint64_t> version_count(std::string_view text) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::uint64_t epoch = 0;
    std::uint64_t count = 0;
    const auto e = std::from_chars(text.data(), text.data() + dot, epoch, 16);
    if (e.ec != std::errc() || e.ptr != text.data() + dot) return std::nullopt;
    const auto c = std::from_chars(text.data() + dot + 1, text.data() + text.size(), count);
    if (c.ec != std::errc() || c.ptr != text.data() + text.size()) return std::nullopt;
    if (epoch != ::tavo::db::generation_epoch()) return std::nullopt;
    return count;
}

// Whether the query asks for what changed, and since which count (none: since nothing).
std::optional<std::optional<std::uint64_t>> changed_since(const http::JsonApiQuery& options) {
    const auto it = options.filter.find(kChangedSince);
    if (it == options.filter.end()) return std::nullopt;
    if (it->second.size() != 1) return std::optional<std::uint64_t>();
    return version_count(it->second.front());
}

// Appends `,"name":["id",...]` to a reply's meta.
void write_ids(std::string& out, std::string_view name, std::span<const base::Uuid> list) {
    out += ",\"";
    out += name;
    out += "\":[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        out += i > 0 ? ",\"" : "\"";
        out += list[i].to_simple();
        out += '"';
    }
    out += ']';
}

// Appends `"meta":{...}` members common to every reply of changes.
void write_version(std::string& out, std::uint64_t generation) {
    out += "\"version\":\"";
    out += version_text(generation);
    out += '"';
}

base::Result<ReplyText> complete_changes(const operators::OperatorBundle& bundle,
                                         const base::Uuid& id, const std::string& query,
                                         Begun begun) {
    const std::uint64_t generation = begun.generation;
    TAVO_TRY(Body full, whole_listing(bundle, id, query, std::move(begun)));
    // The full document with its meta: `]}` ends it. The whole listing is sent from where it
    // is kept, its last byte left for the meta.
    std::string meta = ",\"meta\":{\"complete\":true,";
    write_version(meta, generation);
    meta += "}}";
    const std::size_t size = full->size() - 1;
    return ReplyText{std::move(full), size, std::make_shared<const std::string>(std::move(meta))};
}

// ---- the project's changes as last published
//
// Clients that follow a scan each ask from a version of their own, a few times a second,
// while the scan commits dozens of times a second. Rather than each ask reading what
// changed since its version behind the scan's writes, one build after a commit reads the
// photos that commit changed (and only those) and publishes, at the count its reads began
// under, every photo's text with the count of its last change, the photos' order and the
// duplicate groups. An ask then only gathers the texts changed since its version: it waits
// for the version of its count, which one build makes for every client asking.

struct Published {
    std::uint64_t generation = 0;  // the count the reads began under
    std::uint64_t horizon = 0;     // the oldest count it answers from
    struct Photo {
        PhotoTextPtr text;
        std::uint64_t changed_at = 0;  // the count of the version that changed its text
    };
    // Every photo, those gone too while they are followed, in shards by id: a version shares
    // with the one before it the shards of the photos it did not change. Shards of a few
    // photos each, so that a build after a commit of a few dozen photos copies (and the
    // version it replaces frees) about as many, not most of the project's.
    using Shard = std::unordered_map<base::Uuid, Photo>;
    static constexpr std::size_t kShards = 1024;
    static std::size_t shard_of(const base::Uuid& photo) {
        return std::hash<base::Uuid>{}(photo) % kShards;
    }
    std::array<std::shared_ptr<const Shard>, kShards> shards;
    [[nodiscard]] const Photo* find(const base::Uuid& photo) const {
        const auto& shard = shards[shard_of(photo)];
        if (!shard) return nullptr;
        const auto at = shard->find(photo);
        return at == shard->end() ? nullptr : &at->second;
    }
    // The photos whose text changed, by the count of the version that changed it, in that
    // order: a photo may be named more than once.
    std::vector<std::pair<std::uint64_t, base::Uuid>> log;
    std::vector<base::Uuid> order;  // every listed photo, in the order of the paths
    std::uint64_t order_at = 0;
    std::string groups;  // the duplicate groups' resources, comma-separated
    std::uint64_t groups_at = 0;
    std::size_t bytes = 0;
    std::chrono::steady_clock::time_point made;
};
using PublishedPtr = std::shared_ptr<const Published>;

// The versions of one project's listing for one meaning of the query, as one operator
// publishes them.
class PublishedListing {
  public:
    // A reply made from a version for a version of the client, kept while that version is
    // the last one: every client that asked from the same version gets the same reply.
    struct Kept {
        std::uint64_t generation = 0;
        std::unordered_map<std::uint64_t, std::shared_future<Body>> replies;
    };

    std::mutex mu;
    std::condition_variable published_cv;
    std::condition_variable wanted_cv;            // an ask wants a later version
    std::chrono::steady_clock::time_point asked;  // guarded by mu: the last ask's time
    PublishedPtr published;                       // guarded by mu
    bool building = false;                        // guarded by mu
    bool broken = false;       // guarded by mu: texts cannot be made of this query's reads
    bool failed = false;       // guarded by mu: the last build failed
    std::uint64_t wanted = 0;  // guarded by mu: the count the next build is asked to reach
    Kept kept;                 // guarded by mu
    // Asks held for a later version than the last one (guarded by mu): each one's timer is
    // cancelled on its own executor once a later version is published.
    struct Held {
        boost::asio::any_io_executor executor;
        std::weak_ptr<boost::asio::steady_timer> timer;
    };
    std::vector<Held> held;

    // Ends every hold; with mu held.
    void wake_held() {
        for (auto& ask : held) {
            boost::asio::post(ask.executor, [timer = std::move(ask.timer)] {
                if (const auto alive = timer.lock()) alive->cancel();
            });
        }
        held.clear();
    }
};
using PublishedListingPtr = std::shared_ptr<PublishedListing>;

// Of every listing of the process: the operator that keeps them and the listing's key.
class PublishedListings {
  public:
    PublishedListingPtr get(const void* keeper, const std::string& key) {
        const std::lock_guard lock(mu_);
        auto& slot = listings_[{keeper, key}];
        if (!slot) slot = std::make_shared<PublishedListing>();
        return slot;
    }
    PublishedListingPtr find(const void* keeper, const std::string& key) const {
        const std::lock_guard lock(mu_);
        const auto at = listings_.find({keeper, key});
        return at == listings_.end() ? nullptr : at->second;
    }
    // Lets go of the listing `listing` of `key`; whether it was there.
    bool drop(const void* keeper, const std::string& key, const PublishedListingPtr& listing) {
        PublishedListingPtr dropped;  // let go after the lock is
        const std::lock_guard lock(mu_);
        const auto at = listings_.find({keeper, key});
        if (at == listings_.end() || at->second != listing) return false;
        dropped = std::move(at->second);
        listings_.erase(at);
        return true;
    }

    // Lets go of the listings no client asked of for `unasked`, but those a build or a held
    // ask still uses; whether any went.
    bool let_go_unasked(std::chrono::steady_clock::duration unasked) {
        std::vector<std::pair<std::pair<const void*, std::string>, PublishedListingPtr>> all;
        {
            const std::lock_guard lock(mu_);
            all.assign(listings_.begin(), listings_.end());
        }
        const auto now = std::chrono::steady_clock::now();
        bool any = false;
        for (const auto& [at, listing] : all) {
            bool idle = false;
            {
                const std::lock_guard lock(listing->mu);
                idle =
                    !listing->building && listing->held.empty() && now - listing->asked >= unasked;
            }
            // An ask that took it meanwhile goes on with its own; the next one builds anew.
            if (idle) any = drop(at.first, at.second, listing) || any;
        }
        return any;
    }

  private:
    mutable std::mutex mu_;
    std::map<std::pair<const void*, std::string>, PublishedListingPtr> listings_;  // guarded
};

PublishedListings& published_listings() {
    static PublishedListings listings;
    return listings;
}

// How long a listing's kept texts stay once no client asks for them. A window asks every
// couple of seconds while its folder scans and stops once the scan ends: the texts of a
// folder nobody follows (tens of megabytes for 20,000 photos) go, and the next listing reads
// the database again.
constexpr auto kKeptUnasked = std::chrono::seconds(10);

// Lets go of the listings' kept texts, the operators' and the published versions, once the
// listing asks have stopped for kKeptUnasked, and hands what they held back to the system.
class UnaskedListings {
  public:
    void asked(const std::shared_ptr<operators::ProjectsOperator>& keeper) {
        {
            const std::lock_guard lock(mu_);
            std::erase_if(keepers_, [](const auto& k) { return k.expired(); });
            const bool known = std::any_of(keepers_.begin(), keepers_.end(), [&](const auto& k) {
                return !k.owner_before(keeper) && !keeper.owner_before(k);
            });
            if (!known) keepers_.push_back(keeper);
        }
        trimmer_.ask();
    }

  private:
    void let_go() {
        std::vector<std::shared_ptr<operators::ProjectsOperator>> keepers;
        {
            const std::lock_guard lock(mu_);
            for (const auto& k : keepers_)
                if (auto alive = k.lock()) keepers.push_back(std::move(alive));
        }
        // No ask came for kKeptUnasked: a text served since was made by an ask begun before
        // and still under way, and stays for it.
        constexpr auto unused = kKeptUnasked / 2;
        published_listings().let_go_unasked(unused);
        for (const auto& keeper : keepers) {
            keeper->let_go_unserved_listings(unused);
            // Each connection a listing read through keeps the pages it read, up to its cache
            // size: a 20,000-photo project's rows fill every reader's cache, and they would
            // stay for good. An open package's listings read through its own pool.
            if (const auto& registry = keeper->registry()) {
                registry->pool.release_memory();
                for (auto pool : registry->packages.pools()) pool.release_memory();
            }
        }
        keepers.clear();
        base::release_freed_memory_soon();
    }

    std::mutex mu_;
    std::vector<std::weak_ptr<operators::ProjectsOperator>> keepers_;  // guarded by mu_
    base::QuietTrimmer trimmer_{[this] { let_go(); }, kKeptUnasked};
};

UnaskedListings& unasked_listings() {
    // The published listings are made first, so that they outlive the trimmer's last run.
    (void)published_listings();
    static UnaskedListings listings;
    return listings;
}

// About the texts of a 20,000-photo project with the window's includes: a larger project's
// asks read their changes themselves.
constexpr std::size_t kPublishedBytes = std::size_t{64} << 20;
// How long an ask waits for the version of its count before it reads its changes itself.
constexpr auto kBuildWait = std::chrono::seconds(5);
// Versions are built after the commits of each kFollowInterval while a client asked within
// kFollowAfterAsk, the count checked every kFollowPoll (every kFollowInterval once it has
// not moved for kFollowQuiet).
constexpr auto kFollowAfterAsk = std::chrono::seconds(3);
constexpr auto kFollowQuiet = std::chrono::milliseconds(100);
constexpr auto kFollowPoll = std::chrono::milliseconds(3);
constexpr auto kFollowInterval = std::chrono::milliseconds(15);
// How soon after the last build began the next one begins when an ask waits for it: a scan
// commits hundreds of times a second, and clients that ask the moment they are answered
// would otherwise keep a build running all the time.
constexpr auto kWaitedInterval = std::chrono::milliseconds(6);
// The most photos' changes a reply gathers on the request's own thread.
constexpr std::ptrdiff_t kMostOnLoop = 64;
// How long the versions of a project whose scan has ended are kept once nothing changes.
constexpr auto kKeptAfterScan = std::chrono::seconds(10);
// How long an ask that finds nothing new since its version waits for a later version while
// the project's versions are kept, before it is answered: a client that asks again the
// moment it is answered then costs a few hundred asks a second, not thousands, and is sent
// a version's changes as soon as it is published.
constexpr auto kUnchangedHold = std::chrono::milliseconds(5);
// How long an ask from a version the scan's commits have passed waits on its event loop for
// the version of its count before a worker answers it: that version's build is due within a
// kWaitedInterval of the last one, unless it reads most of the project.
constexpr auto kCountHold = std::chrono::milliseconds(250);

std::size_t size_of(const PhotoText& text) {
    return sizeof text + text.photo.size() + text.included.size();
}

// The next version after `prev` (none: the first, for a client at `since`), or none when
// texts cannot be made of the query's reads.
base::Result<std::optional<PublishedPtr>> build_published(
    const operators::OperatorBundle& bundle, const base::Uuid& id,
    const std::optional<std::vector<std::string>>& include, const PublishedPtr& prev,
    std::uint64_t since) {
    const ::tavo::db::ReadersOnly reading;
    // Taken before any read: a commit that ends after it is named by the next build.
    const std::uint64_t generation = ::tavo::db::project_generation(id);
    if (prev && prev->generation == generation) return std::optional<PublishedPtr>(prev);
    auto next = std::make_shared<Published>();
    if (prev) *next = *prev;
    next->generation = generation;
    next->made = std::chrono::steady_clock::now();
    operators::AssetListing listing;
    std::optional<IncludedFaces> faces;
    std::optional<std::vector<query::duplicates::DuplicateGroupSummary>> groups;
    std::optional<std::vector<base::Uuid>> order;
    // The photos whose rows changed since `prev` (or since `since`), read or not; none when
    // every photo was read.
    std::optional<std::vector<base::Uuid>> named;
    bool whole = !prev;
    if (prev) {
        // Only the photos changed are read, however many: the others' texts are kept.
        TAVO_TRY(auto read, bundle.project->changed_assets(
                                id,
                                [&id, from = prev->generation] {
                                    return ::tavo::db::listed_changes_since(id, from);
                                },
                                {}, true));
        if (read.changes.complete) {
            whole = true;
        } else {
            std::vector<base::Uuid> present;
            present.reserve(read.listing.assets.size());
            for (const auto& group : read.listing.assets) present.push_back(group.asset.id);
            if (include) {
                TAVO_TRY(auto included, read_faces_with_includes_of_assets(
                                            *bundle.assets, *bundle.faces, id, present, *include));
                faces = std::move(included);
            }
            if (read.changes.groups) {
                TAVO_TRY(auto read_groups, bundle.project->duplicate_groups(id));
                groups = std::move(read_groups);
            }
            listing = std::move(read.listing);
            order = std::move(read.order);
            named = std::move(read.changes.assets);
        }
    }
    if (whole) {
        TAVO_TRY(listing, bundle.project->listed_assets(id, std::nullopt));
        std::vector<base::Uuid> ids;
        ids.reserve(listing.assets.size());
        for (const auto& group : listing.assets) ids.push_back(group.asset.id);
        if (include) {
            TAVO_TRY(auto included, read_faces_with_includes_of_project(
                                        *bundle.assets, *bundle.faces, id, ids, *include));
            faces = std::move(included);
        }
        TAVO_TRY(auto read_groups, bundle.project->duplicate_groups(id));
        groups = std::move(read_groups);
        order = std::move(ids);
    }
    if (faces && !faces->whole()) return std::optional<PublishedPtr>();
    // The first version: a photo its client's version already shows, as the changes since
    // then say, is not sent to it again.
    std::optional<::tavo::db::ListedChanges> first_changes;
    if (!prev) {
        first_changes = ::tavo::db::listed_changes_since(id, since);
        next->horizon = first_changes->complete ? generation : since;
    }
    std::unordered_set<base::Uuid> changed_first;
    if (first_changes && !first_changes->complete)
        changed_first.insert(first_changes->assets.begin(), first_changes->assets.end());
    // The shards this version changed, copied from the last one's as they are first changed.
    std::array<Published::Shard*, Published::kShards> own{};
    auto set = [&](const base::Uuid& photo, PhotoTextPtr text) {
        if (const auto* was = next->find(photo); was && same_text(*was->text, *text)) return;
        const std::size_t index = Published::shard_of(photo);
        if (!own[index]) {
            auto copy = next->shards[index]
                            ? std::make_shared<Published::Shard>(*next->shards[index])
                            : std::make_shared<Published::Shard>();
            own[index] = copy.get();
            next->shards[index] = std::move(copy);
        }
        auto& slot = (*own[index])[photo];
        if (slot.text) next->bytes -= size_of(*slot.text);
        next->bytes += size_of(*text);
        slot.text = std::move(text);
        if (!prev && !changed_first.contains(photo) && next->horizon < generation) {
            slot.changed_at = since;
            return;
        }
        slot.changed_at = generation;
        next->log.emplace_back(generation, photo);
    };
    const auto texts = photo_texts_of(listing, faces ? &*faces : nullptr);
    std::unordered_set<base::Uuid> read_now;
    read_now.reserve(texts.size());
    for (const auto& [photo, text] : texts) {
        read_now.insert(photo);
        set(photo, text);
    }
    // The photos named but not read, and (after a whole read) those no longer listed, are gone.
    const auto gone = std::make_shared<const PhotoText>();
    if (named) {
        for (const auto& photo : *named)
            if (!read_now.contains(photo)) set(photo, gone);
    } else if (prev) {
        for (const auto& shard : prev->shards) {
            if (!shard) continue;
            for (const auto& [photo, kept] : *shard)
                if (!read_now.contains(photo)) set(photo, gone);
        }
    } else if (first_changes && !first_changes->complete) {
        for (const auto& photo : first_changes->assets)
            if (!read_now.contains(photo)) set(photo, gone);
    }
    if (order && (!prev || *order != prev->order)) {
        // Every photo the order names has its text: a client merges none it was not sent.
        for (const auto& photo : *order) {
            const auto* at = next->find(photo);
            if (at == nullptr || !at->text->listed)
                return base::Error("the photos' order names a photo that was not read", 500);
        }
        next->order = std::move(*order);
        next->order_at =
            (!prev && next->horizon < generation && first_changes && !first_changes->order)
                ? since
                : generation;
    }
    if (groups) {
        std::string text;
        ResourceWriter writer(text);
        for (std::size_t i = 0; i < groups->size(); ++i) {
            if (i > 0) text += ',';
            write_duplicate_group(writer, (*groups)[i]);
        }
        if (!prev || text != prev->groups) {
            next->bytes += text.size();
            if (prev) next->bytes -= prev->groups.size();
            next->groups = std::move(text);
            next->groups_at =
                (!prev && next->horizon < generation && first_changes && !first_changes->groups)
                    ? since
                    : generation;
        }
    }
    if (next->bytes > kPublishedBytes) return std::optional<PublishedPtr>();
    // A photo changed at every stage of a scan is named once a stage: once the names are
    // many times the photos, each keeps only its last.
    std::size_t photos = 0;
    for (const auto& shard : next->shards) photos += shard ? shard->size() : 0;
    if (next->log.size() > 4 * photos + 1024) {
        std::vector<std::pair<std::uint64_t, base::Uuid>> log;
        log.reserve(photos);
        for (const auto& shard : next->shards) {
            if (!shard) continue;
            for (const auto& [photo, kept] : *shard)
                if (kept.changed_at > next->horizon) log.emplace_back(kept.changed_at, photo);
        }
        std::sort(log.begin(), log.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        next->log = std::move(log);
    }
    return std::optional<PublishedPtr>(std::move(next));
}

// What a listing begun now would find before its reads, noted at the project's count when no
// commit ends during the reads: a build that begins under the same count then makes a
// version that an ask held on its event loop is answered from without a worker's reads.
void note_listing_start(const operators::OperatorBundle& bundle, const base::Uuid& id) {
    const std::uint64_t before = ::tavo::db::project_generation(id);
    const auto resume = bundle.project->would_resume(id);
    if (resume.ok() && ::tavo::db::project_generation(id) == before)
        bundle.project->note_begun(id, before, *resume);
}

// Builds versions of `listing` until one reaches the count last wanted, on a worker of
// `pool`; nothing when a build is already under way.
void publish(const std::shared_ptr<base::BlockingPool>& pool,
             const operators::OperatorBundle& bundle, const base::Uuid& id,
             std::optional<std::vector<std::string>> include, PublishedListingPtr listing,
             std::uint64_t since) {
    {
        const std::lock_guard lock(listing->mu);
        if (listing->building || listing->broken) return;
        listing->building = true;
        listing->failed = false;
    }
    pool->post([bundle, id, include = std::move(include), listing, since] {
        for (;;) {
            PublishedPtr prev;
            bool waited = false;
            {
                const std::lock_guard lock(listing->mu);
                prev = listing->published;
                waited = listing->wanted > (prev ? prev->generation : 0);
            }
            // Only asks that wait for a build need it to know how a listing begins.
            if (waited) note_listing_start(bundle, id);
            auto built = build_published(bundle, id, include, prev, since);
            std::unique_lock lock(listing->mu);
            if (!built.ok()) {
                TAVO_WARN(kTarget, "Failed to publish the listing of project {}: {}",
                          id.to_hyphenated(), built.error().chain());
                listing->building = false;
                listing->failed = true;
                listing->published_cv.notify_all();
                listing->wake_held();
                return;
            }
            if (!*built) {
                listing->broken = true;
                listing->published = nullptr;
                listing->building = false;
                listing->published_cv.notify_all();
                listing->wake_held();
                return;
            }
            if (**built != listing->published) {
                listing->published = std::move(**built);
                listing->kept = {listing->published->generation, {}};
                listing->wake_held();
            }
            listing->published_cv.notify_all();
            // While clients ask and commits keep coming, the commits of each kFollowInterval
            // are built together, so that an ask finds its version made; an ask that waits for
            // a later one has it a kWaitedInterval after the last build began, however many
            // clients ask and however often the scan commits.
            const auto quiet_from = std::chrono::steady_clock::now();
            if (listing->published->generation >= listing->wanted &&
                quiet_from - listing->asked > kFollowAfterAsk) {
                listing->building = false;
                return;
            }
            for (;;) {
                const auto now = std::chrono::steady_clock::now();
                const auto since_made = now - listing->published->made;
                const bool waited = listing->wanted > listing->published->generation;
                const bool quiet = now - quiet_from >= kFollowQuiet;
                if (waited) {
                    if (since_made >= kWaitedInterval) break;
                } else if (::tavo::db::project_generation(id) > listing->published->generation) {
                    if (since_made >= kFollowInterval) break;
                } else if (quiet && now - listing->asked > kFollowAfterAsk) {
                    listing->building = false;
                    return;
                }
                // A project quiet for a moment (a scan between its steps, before it finds
                // its photos) is still followed, more slowly, while clients ask: else the
                // next ask would wait for a build of every photo its next step commits.
                if (waited) {
                    listing->wanted_cv.wait_for(lock, kWaitedInterval - since_made);
                } else {
                    listing->wanted_cv.wait_for(lock, quiet ? kFollowInterval : kFollowPoll);
                }
            }
        }
    });
}

// The reply of changes since `since` at version `at`: the photos whose text changed later
// (data), their scenes and faces (included), the groups when they changed, and in meta the
// version, the photos gone and, when it changed, the order.
Body reply_of(const Published& at, std::uint64_t since) {
    std::string out;
    if (since >= at.generation) {
        out = "{\"data\":[],\"included\":[],\"meta\":{";
        write_version(out, at.generation);
        out += "}}";
        return std::make_shared<const std::string>(std::move(out));
    }
    std::vector<const PhotoText*> listed;
    std::vector<base::Uuid> removed;
    std::size_t bytes = 0;
    const auto from = std::upper_bound(
        at.log.begin(), at.log.end(), since,
        [](std::uint64_t count, const auto& entry) { return count < entry.first; });
    for (auto it = from; it != at.log.end(); ++it) {
        // A photo is named at each of its changes: its text is sent once, at its last.
        const auto& photo = *at.find(it->second);
        if (photo.changed_at != it->first) continue;
        if (photo.text->listed) {
            listed.push_back(photo.text.get());
            bytes += photo.text->photo.size() + photo.text->included.size() + 2;
        } else {
            removed.push_back(it->second);
        }
    }
    const bool groups = at.groups_at > since;
    const bool order = at.order_at > since;
    out.reserve(bytes + 64 + (groups ? at.groups.size() : 0) + 35 * removed.size() +
                (order ? 35 * at.order.size() : 0));
    out += "{\"data\":[";
    bool first = true;
    for (const auto* text : listed) {
        if (!first) out += ',';
        first = false;
        out += text->photo;
    }
    out += "],\"included\":[";
    first = true;
    for (const auto* text : listed) {
        if (text->included.empty()) continue;
        if (!first) out += ',';
        first = false;
        out += text->included;
    }
    if (groups && !at.groups.empty()) {
        if (!first) out += ',';
        out += at.groups;
    }
    out += "],\"meta\":{";
    write_version(out, at.generation);
    if (groups) out += ",\"duplicate_groups\":true";
    write_ids(out, "removed", removed);
    if (order) write_ids(out, "order", at.order);
    out += "}}";
    return std::make_shared<const std::string>(std::move(out));
}

// The reply since `since` from the version published last, when it answers from there: made
// once for every client at that version.
std::optional<Body> published_reply(PublishedListing& listing, std::uint64_t since) {
    std::unique_lock lock(listing.mu);
    const PublishedPtr at = listing.published;
    if (!at || since < at->horizon || since > at->generation) return std::nullopt;
    if (listing.kept.generation != at->generation) listing.kept = {at->generation, {}};
    if (const auto kept = listing.kept.replies.find(since); kept != listing.kept.replies.end()) {
        auto made = kept->second;
        lock.unlock();
        return made.get();
    }
    std::promise<Body> promise;
    listing.kept.replies.emplace(since, promise.get_future().share());
    lock.unlock();
    Body body = reply_of(*at, since);
    promise.set_value(body);
    return body;
}

// The reply of changes from the published versions: the one of the count `asked_at` (the
// project's when the ask came) when it is published within a moment, else the last one;
// none when neither answers from `since`.
std::optional<Body> changes_from_published(const std::shared_ptr<base::BlockingPool>& pool,
                                           const operators::OperatorBundle& bundle,
                                           const base::Uuid& id, const Begun& begun,
                                           const std::string& key, std::uint64_t since,
                                           std::uint64_t asked_at) {
    // The commits that ended while the ask began its listing are not waited for: they ended
    // after it came, and the next ask has them.
    const std::uint64_t needed = std::min(asked_at, begun.generation);
    const void* keeper = bundle.project.get();
    auto listing = published_listings().get(keeper, key);
    std::uint64_t published_at = 0;
    {
        const std::lock_guard lock(listing->mu);
        if (listing->broken) return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        listing->asked = now;
        if (listing->published) published_at = listing->published->generation;
        listing->wanted = std::max(listing->wanted, needed);
        if (listing->building) listing->wanted_cv.notify_one();
    }
    if (published_at < needed) publish(pool, bundle, id, begun.options.include, listing, since);
    {
        std::unique_lock lock(listing->mu);
        auto ready = [&] {
            return listing->broken || listing->failed ||
                   (listing->published && listing->published->generation >= needed);
        };
        // An ask is answered at a version that holds every commit ended before it began,
        // as a listing read then would: the version of its count, built once for every
        // client, is waited for.
        listing->published_cv.wait_for(lock, kBuildWait, ready);
        if (listing->broken || !listing->published || listing->published->generation < needed)
            return std::nullopt;
    }
    auto reply = published_reply(*listing, since);
    // Once the scan has ended, few photos change at a time and a reply reads them itself: the
    // texts go rather than stay with the engine.
    if (begun.complete) {
        bool idle = false;
        {
            const std::lock_guard lock(listing->mu);
            idle = !listing->building && listing->published &&
                   listing->published->generation == begun.generation &&
                   std::chrono::steady_clock::now() - listing->published->made > kKeptAfterScan;
        }
        if (idle && published_listings().drop(keeper, key, listing)) {
            // Thousands of small blocks, freed after the scan's own trim: handed back to the
            // system off the request's thread, once a project.
            listing.reset();
            base::release_freed_memory_soon();
        }
    }
    return reply;
}

base::Result<ReplyText> listing_changes(const std::shared_ptr<base::BlockingPool>& pool,
                                        const operators::OperatorBundle& bundle,
                                        const base::Uuid& id, const std::string& query,
                                        std::optional<std::uint64_t> since,
                                        std::uint64_t asked_at) {
    // Followed from now on, so that the next ask is answered from what changed.
    if (!since) (void)::tavo::db::listed_changes_since(id, UINT64_MAX);
    TAVO_TRY(auto begun, begin_listing(bundle, id, query));
    if (begun.sort)
        return base::Error(
            "A listing of changes is in the order of the photos' paths: it "
            "takes no sort",
            400);
    const std::uint64_t generation = begun.generation;
    const std::string texts_key = listing_key(id, begun.options, begun.sort);
    // A whole reply while the project scans: its versions are built from now on, so that the
    // client's next ask finds them made.
    auto whole = [&]() -> base::Result<ReplyText> {
        const bool follow = !begun.complete;
        const auto include = begun.options.include;
        auto reply = complete_changes(bundle, id, query, std::move(begun));
        if (reply.ok() && follow) {
            auto listing = published_listings().get(bundle.project.get(), texts_key);
            {
                const std::lock_guard lock(listing->mu);
                listing->wanted = std::max(listing->wanted, generation);
                listing->asked = std::chrono::steady_clock::now();
            }
            publish(pool, bundle, id, include, std::move(listing), generation);
        }
        return reply;
    };
    if (!since) return whole();
    std::string out;
    if (*since == generation) {
        out = "{\"data\":[],\"included\":[],\"meta\":{";
        write_version(out, generation);
        out += "}}";
        return whole_text(std::make_shared<const std::string>(std::move(out)));
    }
    if (*since < generation &&
        (!begun.complete || published_listings().find(bundle.project.get(), texts_key))) {
        if (auto body =
                changes_from_published(pool, bundle, id, begun, texts_key, *since, asked_at))
            return whole_text(std::move(*body));
    }
    // Clients that follow the scan side by side ask from the same version after each commit:
    // the reply of changes from one version at one count is made once for all of them, and
    // kept while the count stands.
    const std::string key = fmt::format("{}|since={}", texts_key, *since);
    if (auto kept = bundle.project->kept_listing(key, id, generation))
        return whole_text(std::move(kept->text));
    ListingTurn turn(bundle, key, generation);
    if (turn.made()) return whole_text(turn.made());
    // Reads only, on connections of their own (see whole_listing).
    const ::tavo::db::ReadersOnly reading;
    // Read after the count: a commit that ends later is named again by the next ask.
    TAVO_TRY(auto read, bundle.project->changed_assets(id, [&id, from = *since] {
        return ::tavo::db::listed_changes_since(id, from);
    }));
    const auto& changes = read.changes;
    if (changes.complete || read.most) return whole();
    const auto& listing = read.listing;
    std::vector<base::Uuid> present;
    present.reserve(listing.assets.size());
    for (const auto& group : listing.assets) present.push_back(group.asset.id);
    std::optional<IncludedFaces> faces;
    if (begun.options.include) {
        TAVO_TRY(auto included,
                 read_faces_with_includes_of_assets(*bundle.assets, *bundle.faces, id, present,
                                                    *begun.options.include));
        faces = std::move(included);
    }
    std::vector<query::duplicates::DuplicateGroupSummary> groups;
    if (changes.groups) {
        TAVO_TRY(groups, bundle.project->duplicate_groups(id));
    }

    out.reserve(kBytesPerPhoto * listing.assets.size() +
                kBytesPerIncluded * (listing.scenes.size() + (faces ? faces->count() : 0)) +
                kBytesPerIncluded * groups.size() + (read.order ? 40 * read.order->size() : 0));
    ResourceWriter writer(out);
    bool first = true;
    const std::function<void()> next = [&] {
        if (!first) out += ',';
        first = false;
    };
    // The photos' own resources, then their scenes and faces, then the groups.
    out += "{\"data\":[";
    for (const auto& group : listing.assets) {
        next();
        write_asset_with_file_types(writer, group);
    }
    out += "],\"included\":[";
    first = true;
    for (const auto& scene : listing.scenes) {
        next();
        write_scene(writer, scene);
    }
    for (const auto& group : groups) {
        next();
        write_duplicate_group(writer, group);
    }
    if (faces) faces->write(writer, next);
    out += "],\"meta\":{";
    write_version(out, generation);
    if (changes.groups) out += ",\"duplicate_groups\":true";
    const std::unordered_set<base::Uuid> listed(present.begin(), present.end());
    std::vector<base::Uuid> removed;
    for (const auto& asset : changes.assets)
        if (!listed.contains(asset)) removed.push_back(asset);
    write_ids(out, "removed", removed);
    if (read.order) write_ids(out, "order", *read.order);
    out += "}}";
    auto body = std::make_shared<const std::string>(std::move(out));
    bundle.project->keep_listing(key, id, generation, {body, begun.resume});
    turn.hand_on(body);
    return whole_text(std::move(body));
}

// Whether the reply from `since` at the last published version is one the event loop may
// give: made already, or of a few photos (a larger one is made off the loop). The caller
// holds `listing.mu`, and a version is published.
bool light_on_loop(const PublishedListing& listing, std::uint64_t since) {
    const auto& at = listing.published;
    if (listing.kept.generation == at->generation) {
        const auto kept = listing.kept.replies.find(since);
        if (kept != listing.kept.replies.end() &&
            kept->second.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            return true;
    }
    const auto from = std::upper_bound(
        at->log.begin(), at->log.end(), since,
        [](std::uint64_t count, const auto& entry) { return count < entry.first; });
    return at->log.end() - from <= kMostOnLoop;
}

// The reply of an ask of changes that finds none, or whose changes the last published
// version holds, for a project stamped this second whose first steps are known at the count:
// answered on the request's own thread, as a scan's commits leave the asks between them
// nothing to read.
std::optional<Body> changes_from_memory(const operators::OperatorBundle& bundle,
                                        const base::Uuid& id, const std::string& query,
                                        const http::JsonApiQuery& options, std::uint64_t since) {
    const std::uint64_t generation = ::tavo::db::project_generation(id);
    if (since > generation) return std::nullopt;
    const auto sort = sort_of(options);
    if (sort) return std::nullopt;
    const auto resume = bundle.project->begun_at(id, generation);
    if (!resume || !bundle.project->stamped_this_second(id, stamp_second())) return std::nullopt;
    Body body;
    if (since == generation) {
        std::string out = "{\"data\":[],\"included\":[],\"meta\":{";
        write_version(out, generation);
        out += "}}";
        body = std::make_shared<const std::string>(std::move(out));
    } else {
        const auto listing =
            published_listings().find(bundle.project.get(), listing_key(id, options, sort));
        if (!listing) return std::nullopt;
        {
            const std::lock_guard lock(listing->mu);
            const auto& at = listing->published;
            if (listing->broken || !at || since < at->horizon || since > at->generation)
                return std::nullopt;
            if (at->generation != generation) return std::nullopt;
            listing->asked = std::chrono::steady_clock::now();
            if (!light_on_loop(*listing, since)) return std::nullopt;
        }
        auto reply = published_reply(*listing, since);
        if (!reply) return std::nullopt;
        body = std::move(*reply);
    }
    base::log::Span span(base::log::Level::Info, kTarget, "assets",
                         {{"id", id.to_hyphenated()}, {"query", query}});
    bundle.project->begin_unchanged_listing(id, std::nullopt, *resume);
    return body;
}

// A kept reply of an unchanged database, for a project stamped this second: every step a
// listing takes is then known without reading, so it is answered without a worker's
// hand-off.
std::optional<Body> unchanged_reply(const operators::OperatorBundle& bundle, const base::Uuid& id,
                                    const std::string& query) {
    const std::uint64_t generation = ::tavo::db::project_generation(id);
    const auto options = http::JsonApiQuery::parse_or_empty(query);
    const auto sort = sort_of(options);
    auto kept = bundle.project->kept_listing(listing_key(id, options, sort), id, generation);
    if (!kept || !bundle.project->stamped_in(id, stamp_second(), generation)) return std::nullopt;
    base::log::Span span(base::log::Level::Info, kTarget, "assets",
                         {{"id", id.to_hyphenated()}, {"query", query}});
    bundle.project->begin_unchanged_listing(id, sort, kept->resume);
    return std::move(kept->text);
}

// Whether an ask from `since` finds nothing new while the project's versions are kept (its
// scan follows, or has just ended), for a project stamped this second whose first steps are
// known at the count: such an ask is held a moment for a change. What begin_listing answered
// at the count, when it is.
std::optional<bool> unchanged_while_kept(const operators::OperatorBundle& bundle,
                                         const base::Uuid& id, const http::JsonApiQuery& options,
                                         std::uint64_t since) {
    if (since != ::tavo::db::project_generation(id)) return std::nullopt;
    const auto sort = sort_of(options);
    if (sort) return std::nullopt;
    const auto resume = bundle.project->begun_at(id, since);
    if (!resume || !bundle.project->stamped_this_second(id, stamp_second())) return std::nullopt;
    const auto listing =
        published_listings().find(bundle.project.get(), listing_key(id, options, sort));
    if (!listing) return std::nullopt;
    const std::lock_guard lock(listing->mu);
    if (listing->broken || !listing->published) return std::nullopt;
    return resume;
}

// Keeps `timer` to be cancelled when the next version is published; with `listing.mu` held.
void hold_in(PublishedListing& listing, const std::shared_ptr<boost::asio::steady_timer>& timer) {
    // Asks that waited their whole hold are let go of here, as are those of each version.
    if (listing.held.size() >= 64)
        std::erase_if(listing.held, [](const auto& ask) { return ask.timer.expired(); });
    listing.held.push_back({timer->get_executor(), timer});
}

// Holds `timer` until a version later than `since` is published; false when one is already,
// or when none will be (the listing gone or broken).
bool hold_for_version(const operators::OperatorBundle& bundle, const base::Uuid& id,
                      const http::JsonApiQuery& options, std::uint64_t since,
                      const std::shared_ptr<boost::asio::steady_timer>& timer) {
    const auto listing =
        published_listings().find(bundle.project.get(), listing_key(id, options, std::nullopt));
    if (!listing) return false;
    const std::lock_guard lock(listing->mu);
    if (listing->broken || !listing->published || listing->published->generation > since)
        return false;
    hold_in(*listing, timer);
    return true;
}

// The published listing an ask from `since` may wait for on its event loop, the project's
// count having passed the last version since (`asked_at`, its count when the ask came): the
// version of that count is asked of the builds, as a worker's wait would ask it. None when
// the ask is a worker's (a sort, no stamp this second, no listing that answers from
// `since`, or a version at the count already).
PublishedListingPtr listing_to_await(const std::shared_ptr<base::BlockingPool>& pool,
                                     const operators::OperatorBundle& bundle, const base::Uuid& id,
                                     const http::JsonApiQuery& options, std::uint64_t since,
                                     std::uint64_t asked_at) {
    if (since >= asked_at || sort_of(options)) return nullptr;
    if (!bundle.project->stamped_this_second(id, stamp_second())) return nullptr;
    auto listing =
        published_listings().find(bundle.project.get(), listing_key(id, options, std::nullopt));
    if (!listing) return nullptr;
    bool building = false;
    {
        const std::lock_guard lock(listing->mu);
        const auto& at = listing->published;
        if (listing->broken || listing->failed || !at || since < at->horizon ||
            since > at->generation || at->generation >= asked_at)
            return nullptr;
        listing->asked = std::chrono::steady_clock::now();
        listing->wanted = std::max(listing->wanted, asked_at);
        building = listing->building;
        if (building) listing->wanted_cv.notify_one();
    }
    if (!building) publish(pool, bundle, id, options.include, listing, since);
    return listing;
}

// Holds `timer` until a version at `count` or later is published; false when one is
// already, or when none will be (the listing broken, its last build failed).
bool hold_for_count(PublishedListing& listing, std::uint64_t count,
                    const std::shared_ptr<boost::asio::steady_timer>& timer) {
    const std::lock_guard lock(listing.mu);
    if (listing.broken || listing.failed || !listing.published ||
        listing.published->generation >= count)
        return false;
    hold_in(listing, timer);
    return true;
}

// The reply of an ask from `since` that came at `asked_at`, from the version of that count
// or a later one, on the event loop: when such a version is published, its reply is made or
// small, and what a listing begins with is known at that count or a later one (a scan that
// goes on, so that nothing of the project's end is left to a worker). None: a worker
// answers it.
std::optional<Body> reply_at_count(const operators::OperatorBundle& bundle, const base::Uuid& id,
                                   const std::string& query, PublishedListing& listing,
                                   std::uint64_t since, std::uint64_t asked_at) {
    {
        const std::lock_guard lock(listing.mu);
        const auto& at = listing.published;
        if (listing.broken || !at || at->generation < asked_at || since < at->horizon)
            return std::nullopt;
        if (!light_on_loop(listing, since)) return std::nullopt;
    }
    // A listing begun at the ask's count or later, as a worker's would be.
    const auto resume = bundle.project->begun_since(id, asked_at);
    if (!resume || !*resume) return std::nullopt;
    auto reply = published_reply(listing, since);
    if (!reply) return std::nullopt;
    base::log::Span span(base::log::Level::Info, kTarget, "assets",
                         {{"id", id.to_hyphenated()}, {"query", query}});
    bundle.project->begin_unchanged_listing(id, std::nullopt, *resume);
    return reply;
}

// The reply of an ask held from `since`, the project's count when it began (`resume` known
// there): what the last published version holds since then when that version is later and
// its reply is made or small, else nothing new at `since`. Either holds every commit that
// ended before the ask began; one still being built is the next ask's.
Body held_reply(const operators::OperatorBundle& bundle, const base::Uuid& id,
                const std::string& query, const http::JsonApiQuery& options, std::uint64_t since,
                bool resume) {
    Body body;
    const auto listing =
        published_listings().find(bundle.project.get(), listing_key(id, options, std::nullopt));
    bool published = false;
    if (listing) {
        const std::lock_guard lock(listing->mu);
        const auto& at = listing->published;
        if (!listing->broken && at && at->generation > since && since >= at->horizon) {
            listing->asked = std::chrono::steady_clock::now();
            published = light_on_loop(*listing, since);
        }
    }
    if (published) {
        if (auto reply = published_reply(*listing, since)) body = std::move(*reply);
    }
    if (!body) {
        std::string out = "{\"data\":[],\"included\":[],\"meta\":{";
        write_version(out, since);
        out += "}}";
        body = std::make_shared<const std::string>(std::move(out));
    }
    base::log::Span span(base::log::Level::Info, kTarget, "assets",
                         {{"id", id.to_hyphenated()}, {"query", query}});
    bundle.project->begin_unchanged_listing(id, std::nullopt, resume);
    return body;
}

filters::Task assets(const filters::ProjectsContext& context, base::Uuid id, std::string query) {
    // A whole listing reads every photo's rows into records and texts on a worker, and most
    // of what it allocates is freed once its text is made: 26 MB of freed pages for 20,000
    // photos. They go back once the listing's asks stop; every ask, a change's included,
    // puts that off, so the trim never runs between the asks of a window following a scan.
    base::release_freed_memory_when_quiet();
    unasked_listings().asked(context.bundle.project);
    const auto options = http::JsonApiQuery::parse_or_empty(query);
    if (auto since = changed_since(options)) {
        // The coroutine's own over its holds.
        const auto pool = context.blocking;
        const auto bundle = context.bundle;
        const std::uint64_t asked_at = ::tavo::db::project_generation(id);
        const auto resume =
            *since ? unchanged_while_kept(bundle, id, options, **since) : std::nullopt;
        if (resume) {
            const auto hold = std::make_shared<boost::asio::steady_timer>(
                co_await boost::asio::this_coro::executor, kUnchangedHold);
            if (hold_for_version(bundle, id, options, **since, hold))
                (void)co_await hold->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            co_return listing_reply(
                whole_text(held_reply(bundle, id, query, options, **since, *resume)));
        }
        if (*since) {
            if (auto body = changes_from_memory(bundle, id, query, options, **since))
                co_return listing_reply(whole_text(std::move(*body)));
            // An ask from a version the scan's commits have passed waits for the version of
            // its count on its loop, not on a worker: the version is built once for every
            // client asking, and the ask then needs no worker's reads.
            if (const auto listing =
                    listing_to_await(pool, bundle, id, options, **since, asked_at)) {
                const auto until = std::chrono::steady_clock::now() + kCountHold;
                for (;;) {
                    const auto hold = std::make_shared<boost::asio::steady_timer>(
                        co_await boost::asio::this_coro::executor, until);
                    if (!hold_for_count(*listing, asked_at, hold)) break;
                    const auto [cancelled] = co_await hold->async_wait(
                        boost::asio::as_tuple(boost::asio::use_awaitable));
                    if (!cancelled) break;  // the hold ran out
                }
                if (auto body = reply_at_count(bundle, id, query, *listing, **since, asked_at))
                    co_return listing_reply(whole_text(std::move(*body)));
            }
        }
        auto job = [pool, bundle, id, query = std::move(query), since = *since,
                    asked_at]() -> base::Result<ReplyText> {
            return listing_changes(pool, bundle, id, query, since, asked_at);
        };
        auto body = co_await base::run_blocking(*pool, std::move(job), "projects::assets");
        if (!body.ok()) co_return std::move(body).error();
        co_return listing_reply(std::move(*body));
    }
    if (auto kept = unchanged_reply(context.bundle, id, query))
        co_return listing_reply(whole_text(*kept));
    // One job reads everything in turn, faces and each kind included, so that a listing holds
    // one of the pool's database connections at a time: listings side by side (the desktop
    // polling while a scan commits) then share the pool instead of queueing for it. Those
    // that miss at the same count for the same query (every poll after a commit) wait for
    // the first one's reply instead of reading the same rows beside it.
    auto job = [bundle = context.bundle, id, query = std::move(query)]() -> base::Result<Body> {
        TAVO_TRY(auto begun, begin_listing(bundle, id, query));
        // A reply made from reads that began under this count holds every commit that ended
        // before this listing began, as a kept reply of the count does.
        return whole_listing(bundle, id, query, std::move(begun));
    };
    auto body = co_await base::run_blocking(*context.blocking, std::move(job), "projects::assets");
    if (!body.ok()) co_return std::move(body).error();
    co_return listing_reply(whole_text(std::move(*body)));
}

filters::Task active_asset(const filters::ProjectsContext& context, base::Uuid id,
                           http::JsonApiDocument document) {
    auto report = ActiveAssetReport::from_document(document, id);
    if (!report.ok()) co_return std::move(report).error();
    co_await context.bundle.assets->active_asset(id, report->asset_id, std::move(report->window),
                                                 report->seq, context.blocking);
    co_return http::Reply::empty(204);
}

}  // namespace tavo::engine::handlers::projects
