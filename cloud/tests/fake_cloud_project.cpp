/*
 * Plays a cloud project on two fake servers: the service answers the project's calls, and the
 * store takes uploads. Photos live in one map: registration adds them and gives out upload
 * addresses, confirm() marks those whose object has arrived, and list() gives them a result once
 * enough further listings were made. Progress is thus counted in polls, not time. The handlers run
 * on the servers' connection threads, so a mutex guards the state, and they keep a pointer to this
 * object, which must outlive the requests.
 */
#include "cloud/tests/fake_cloud_project.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/tests/result_page.hpp"

namespace tavo::cloud::testing {

namespace {

using Json = nlohmann::json;

// "2025-03-01T10:00:00.000Z" plus `ms`.
std::string timestamp(std::uint64_t ms) {
    // For example 3725250 ms is 3725 s, which gives 11:02:05.250. The hour is not carried into the
    // date, so the text is a valid time only for offsets under 14 hours.
    const std::uint64_t seconds = ms / 1000;
    return fmt::format("2025-03-01T{:02}:{:02}:{:02}.{:03}Z", 10 + seconds / 3600,
                       (seconds / 60) % 60, seconds % 60, ms % 1000);
}

// The value of `key` in the query of `target`, if any.
std::optional<std::string> query_value(const std::string& target, const std::string& key) {
    const auto q = target.find('?');
    if (q == std::string::npos) return std::nullopt;
    std::size_t at = q + 1;
    while (at < target.size()) {
        auto end = target.find('&', at);
        if (end == std::string::npos) end = target.size();
        const auto pair = target.substr(at, end - at);
        const auto eq = pair.find('=');
        // The whole name has to match, so "limit" does not find "limits", and the first match
        // wins. A name without "=" gives an empty string, which differs from the nullopt of an
        // absent key. The value is still percent-encoded.
        if (pair.substr(0, eq) == key)
            return eq == std::string::npos ? std::string() : pair.substr(eq + 1);
        at = end + 1;
    }
    return std::nullopt;
}

std::string percent_decoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the percent sign, as in "%3A" for a colon; a
        // percent sign too near the end is copied as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            // A bare plus reads as a space, so the plus in an offset such as "+00:00" survives
            // only when sent as "%2B".
            out.push_back(text[i] == '+' ? ' ' : text[i]);
        }
    }
    return out;
}

// Milliseconds after the base of an RFC 3339 text this fake wrote or the engine sends back
// ("2025-03-01T10:00:05.250+00:00"); none when it is not such a text.
std::optional<std::int64_t> parse_ms(const std::string& text) {
    int h = 0, m = 0, s = 0;
    // The date is part of the pattern, so a text for another day gives none. Whatever follows the
    // seconds, the offset included, does not affect this match.
    if (std::sscanf(text.c_str(), "2025-03-01T%d:%d:%d", &h, &m, &s) != 3) return std::nullopt;
    // The reverse of timestamp(): 11:02:05 gives 3725000. A time before 10:00 comes out negative,
    // 09:59:59 as -1000, hence the signed type.
    std::int64_t ms = ((static_cast<std::int64_t>(h) - 10) * 3600 + m * 60 + s) * 1000;
    const auto dot = text.find('.');
    if (dot != std::string::npos) {
        std::string digits;
        for (std::size_t i = dot + 1; i < text.size() && std::isdigit(text[i]); ++i)
            digits.push_back(text[i]);
        // Pads or cuts the fraction to exactly three digits, so ".5" counts as 500 ms and
        // ".250123" as 250.
        digits.resize(3, '0');
        ms += std::stoi(digits.substr(0, 3));
    }
    return ms;
}

}  // namespace

FakeCloudProjects::FakeCloudProjects(FakeCloud& service, FakeCloud& store, std::string project_id,
                                     std::size_t polls_to_process)
    : store_(store), project_id_(std::move(project_id)), polls_to_process_(polls_to_process) {
    store_.act_as_object_store();
    // The server tries prefix responders before its object store, so uploads under /broken/ fail
    // and leave no object behind.
    store_.answer_prefix("PUT", "/broken/", [](const SeenRequest&) {
        return FakeReply::text(500, "InternalError: the store is broken for this object");
    });
    const std::string base = "/api/cloud-projects/" + project_id_;
    service.answer("POST", "/api/cloud-projects/", [this](const SeenRequest&) { return create(); });
    service.answer("GET", base, [this](const SeenRequest&) { return status(); });
    // Paths are matched exactly, trailing slash included. This one is shared with the listing
    // below and told apart by the method alone.
    service.answer("POST", base + "/images/",
                   [this](const SeenRequest& r) { return register_images(r); });
    service.answer("POST", base + "/images/uploaded",
                   [this](const SeenRequest& r) { return confirm(r); });
    service.answer("POST", base + "/seal", [this](const SeenRequest& r) { return seal(r); });
    service.answer("GET", base + "/images/", [this](const SeenRequest& r) { return list(r); });
}

std::size_t FakeCloudProjects::registered() const {
    std::lock_guard lock(mu_);
    return images_.size();
}
std::size_t FakeCloudProjects::confirmed() const {
    std::lock_guard lock(mu_);
    // The predicate tests whether a value is present, not what it is: a photo confirmed before the
    // first listing holds 0 and still counts.
    return static_cast<std::size_t>(std::count_if(
        images_.begin(), images_.end(), [](const auto& i) { return i.second.confirmed_at; }));
}
std::optional<std::uint64_t> FakeCloudProjects::sealed_count() const {
    std::lock_guard lock(mu_);
    return sealed_;
}
std::map<std::string, std::size_t> FakeCloudProjects::registrations() const {
    std::lock_guard lock(mu_);
    std::map<std::string, std::size_t> out;
    for (const auto& [id, image] : images_) out[id] = image.registrations;
    return out;
}

void FakeCloudProjects::break_uploads_of(std::string file_name) {
    std::lock_guard lock(mu_);
    // Takes effect at registration, where the upload address is chosen; a photo registered earlier
    // keeps the address it was given until it is registered again.
    broken_.insert(std::move(file_name));
}

std::size_t FakeCloudProjects::listings() const {
    std::lock_guard lock(mu_);
    return listings_;
}

FakeReply FakeCloudProjects::create() {
    // Changes no state: each call answers with the same project id, given to the constructor.
    return FakeReply::json(201, Json{{"data",
                                      {{"type", "cloud-projects"},
                                       {"id", project_id_},
                                       {"attributes",
                                        {{"name", "project"},
                                         {"status", "pending"},
                                         {"user-id", "u-1"},
                                         {"created-at", "2025-03-01T10:00:00Z"},
                                         {"updated-at", "2025-03-01T10:00:00Z"}}}}}}
                                    .dump());
}

FakeReply FakeCloudProjects::status() {
    std::lock_guard lock(mu_);
    // An unsealed project is never completed, even with all its photos processed, and one that
    // gains a photo after sealing goes back to processing because the counts differ. With no
    // photos, a seal at 0 completes it at once.
    const bool done = sealed_ && *sealed_ == images_.size() &&
                      std::all_of(images_.begin(), images_.end(),
                                  [](const auto& i) { return i.second.processed_at.has_value(); });
    return FakeReply::json(200, Json{{"data",
                                      {{"type", "cloud-projects"},
                                       {"id", project_id_},
                                       {"attributes",
                                        {{"name", "project"},
                                         {"status", done ? "completed" : "processing"},
                                         {"user-id", "u-1"},
                                         {"created-at", "2025-03-01T10:00:00Z"},
                                         {"updated-at", "2025-03-01T10:00:00Z"}}}}}}
                                    .dump());
}

FakeReply FakeCloudProjects::register_images(const SeenRequest& request) {
    // With exceptions turned off, a body that is not JSON parses to a discarded value, which is no
    // object and so gets the 400.
    const auto body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body["data"].is_array()) return FakeReply::json(400, "{}");
    Json data = Json::array();
    std::lock_guard lock(mu_);
    for (const auto& resource : body["data"]) {
        const auto id = resource.value("id", std::string());
        // Asked before the lookup below, which itself adds the entry. The size then includes the
        // new photo, so the orders start at 1.
        const bool first = !images_.contains(id);
        auto& image = images_[id];
        image.file_name = resource["attributes"].value("file-name", std::string());
        // The order is the photo's place at its first registration: a photo registered
        // again keeps it, so its results (and the face and body ids made from the order)
        // stay its own and never repeat another photo's.
        if (first) image.order = images_.size();
        ++image.registrations;
        // confirm() looks only under /store/, so a photo sent to the other folder is reported as
        // missing its object.
        const char* folder = broken_.contains(image.file_name) ? "broken" : "store";
        // The server drops the query when it stores an upload, so the object ends up under
        // "/store/{id}", the very key confirm() asks for.
        data.push_back({{"type", "images"},
                        {"id", id},
                        {"attributes",
                         {{"upload-url",
                           fmt::format("{}/{}/{}?X-Sig=signed", store_.base_url(), folder, id)}}}});
    }
    return FakeReply::json(200, Json{{"data", data}}.dump());
}

FakeReply FakeCloudProjects::confirm(const SeenRequest& request) {
    const auto body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body["data"].is_array()) return FakeReply::json(400, "{}");
    Json unknown = Json::array();
    Json missing = Json::array();
    // Kept while the store is asked for its objects, which takes the store's own lock. That cannot
    // deadlock, since the servers run these handlers without holding theirs.
    std::lock_guard lock(mu_);
    for (const auto& resource : body["data"]) {
        const auto id = resource.value("id", std::string());
        auto it = images_.find(id);
        if (it == images_.end()) {
            unknown.push_back(id);
        } else if (!store_.object("/store/" + id)) {
            missing.push_back(id);
        } else if (!it->second.confirmed_at) {
            // This is the number of listings so far, not a time. A repeated confirm leaves the
            // first value alone, so it does not put off the result.
            it->second.confirmed_at = listings_;
        }
    }
    return FakeReply::json(
        200,
        Json{{"meta", {{"unknown-image-ids", unknown}, {"missing-object-ids", missing}}}}.dump());
}

FakeReply FakeCloudProjects::seal(const SeenRequest& request) {
    const auto body = Json::parse(request.body, nullptr, false);
    std::lock_guard lock(mu_);
    const auto count = body.is_object() ? body["data"]["attributes"].value("image-count", 0ull) : 0;
    // The client's count has to equal the photos registered here, and a missing count reads as 0.
    // On a mismatch sealed_ keeps its earlier state.
    if (count != images_.size()) return FakeReply::json(409, R"({"errors":[{"status":"409"}]})");
    sealed_ = count;
    return FakeReply::empty(204);
}

FakeReply FakeCloudProjects::list(const SeenRequest& request) {
    std::lock_guard lock(mu_);
    // Raised before the check below: a photo confirmed at listing 3 with polls_to_process_ = 2
    // gets its result in listing 5. With 0 it is ready in the next listing.
    ++listings_;
    for (auto& [id, image] : images_) {
        if (image.confirmed_at && !image.processed_at &&
            listings_ >= *image.confirmed_at + polls_to_process_) {
            // Results carry the time they were made, as the service's do, so that a poll's
            // overlap window holds only the last few seconds of them.
            const auto now =
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started_)
                                               .count());
            // Each result gets a later time than the one before, even within one millisecond: with
            // the clock at 4000 and now at 5000, three photos get 5000, 5001 and 5002. No two
            // results share a time, so a page limit cannot split a tie.
            clock_ms_ = std::max(clock_ms_ + 1, now);
            image.processed_at = clock_ms_;
        }
    }
    std::optional<std::int64_t> since;
    if (auto text = query_value(request.target, "updated_since"))
        since = parse_ms(percent_decoded(*text));
    std::size_t limit = 500;
    if (auto text = query_value(request.target, "limit")) limit = std::stoul(*text);

    std::vector<std::pair<std::uint64_t, std::string>> ready;
    for (const auto& [id, image] : images_) {
        if (!image.processed_at) continue;
        // The bound is inclusive, so a result stamped exactly at `since` is sent again and the
        // client has to cope with repeats.
        if (since && static_cast<std::int64_t>(*image.processed_at) < *since) continue;
        ready.emplace_back(*image.processed_at, id);
    }
    // Sorted by time before the cut, so a full page holds the oldest results and a client can
    // continue from the last time it saw.
    std::sort(ready.begin(), ready.end());
    if (ready.size() > limit) ready.resize(limit);
    Json data = Json::array();
    for (const auto& [at, id] : ready) {
        const auto& image = images_.at(id);
        Json face = Json::parse(cloud_face_json(image.order));
        // The body takes its id from the face, which ties the two together. Whole-number division
        // puts orders 1 to 3 in scene 0, 4 to 7 in scene 1, and so on.
        Json metadata = {
            {"faces", Json::array({face})},
            {"bodies",
             Json::array({{{"id", face["body-id"]},
                           {"bbox", {{"xmin", 0.1}, {"xmax", 0.6}, {"ymin", 0}, {"ymax", 1}}}}})},
            {"animals", Json::array()},
            {"scene",
             {{"scene-id", static_cast<int>(image.order / 4)},
              {"distill-result", 2},
              {"distill-rank", 1},
              {"focus-score-calculation", 1},
              {"focus-score", 0.75},
              {"context-type", 1}}}};
        // "updated-at" is written in the form parse_ms() reads, so a client can send it back as
        // updated_since.
        data.push_back({{"type", "images"},
                        {"id", id},
                        {"attributes",
                         {{"project-id", project_id_},
                          {"file-path", image.file_name},
                          {"capture-time", "2025-03-01T09:00:00"},
                          {"updated-at", timestamp(at)},
                          {"status", "processed"},
                          {"metadata", metadata}}}});
    }
    return FakeReply::json(200, Json{{"data", data}}.dump());
}

}  // namespace tavo::cloud::testing
