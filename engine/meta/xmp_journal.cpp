#include "engine/meta/xmp_journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <concepts>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/private_files.hpp"

namespace tavo::engine::meta {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::meta::xmp_journal";
constexpr std::string_view kSuffix = ".pending";

using nlohmann::json;
using Change = xmp::AssetPropertyChange;

// The text form of each kind of value a change holds; a change is `{"<kName>": value}`.
// Marks written by an earlier engine are read by these, so a form is never changed.
json value_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json value_json(const std::optional<std::int32_t>& v) { return v ? json(*v) : json(nullptr); }
json value_json(const std::optional<bool>& v) { return v ? json(*v) : json(nullptr); }
json value_json(const std::optional<xmp::LocalDateTime>& v) {
    return v ? json(v->time_since_epoch().count()) : json(nullptr);
}
json value_json(const std::optional<xmp::Crop>& v) {
    if (!v) return nullptr;
    return json::array({v->left, v->top, v->right, v->bottom, v->angle});
}

bool value_from_json(const json& j, std::optional<std::string>& out) {
    if (j.is_string()) out = j.get<std::string>();
    return j.is_null() || j.is_string();
}
bool value_from_json(const json& j, std::optional<std::int32_t>& out) {
    if (j.is_number_integer()) out = j.get<std::int32_t>();
    return j.is_null() || j.is_number_integer();
}
bool value_from_json(const json& j, std::optional<bool>& out) {
    if (j.is_boolean()) out = j.get<bool>();
    return j.is_null() || j.is_boolean();
}
bool value_from_json(const json& j, std::optional<xmp::LocalDateTime>& out) {
    if (j.is_number_integer())
        out = xmp::LocalDateTime(std::chrono::nanoseconds(j.get<std::int64_t>()));
    return j.is_null() || j.is_number_integer();
}
bool value_from_json(const json& j, std::optional<xmp::Crop>& out) {
    if (j.is_null()) return true;
    if (!j.is_array() || j.size() != 5) return false;
    for (const auto& n : j)
        if (!n.is_number()) return false;
    out = xmp::Crop{j[0].get<float>(), j[1].get<float>(), j[2].get<float>(), j[3].get<float>(),
                    j[4].get<float>()};
    return true;
}

// Every kind of change has a text form, or the engine does not build: a change the
// journal could not read back would be lost by a crash before its file was written.
template <class K>
constexpr bool kHasTextForm = requires(K k, const json& j) {
    { value_json(k.value) } -> std::same_as<json>;
    { value_from_json(j, k.value) } -> std::same_as<bool>;
};
constexpr bool every_change_has_text_form() {
    bool all = true;
    xmp::for_each_change_kind(
        [&]<class K>(std::type_identity<K>) { all = all && kHasTextForm<K>; });
    return all;
}
static_assert(every_change_has_text_form(),
              "a kind of change has no text form in the journal: give its value type a "
              "value_json and a value_from_json in engine/meta/xmp_journal.cpp");

json change_json(const Change& c) {
    return std::visit(
        []<class K>(const K& k) { return json{{std::string(K::kName), value_json(k.value)}}; },
        c.change);
}

// A change of the journal's text, or why it cannot be read.
base::Result<Change> change_from_json(const json& j) {
    if (!j.is_object() || j.size() != 1) return base::Error("not an object of one member");
    const auto entry = j.begin();
    std::optional<base::Result<Change>> found;
    xmp::for_each_change_kind([&]<class K>(std::type_identity<K>) {
        if (found || entry.key() != K::kName) return;
        K k;
        if (value_from_json(entry.value(), k.value))
            found = Change{std::move(k)};
        else
            found = base::Error(fmt::format("a value of {} it cannot read", K::kName));
    });
    if (!found) return base::Error(fmt::format("a change {} it does not know", entry.key()));
    return std::move(*found);
}

json changes_json(std::span<const Change> changes) {
    json list = json::array();
    for (const auto& c : changes) list.push_back(change_json(c));
    return list;
}

// The changes of a list, each on its own: one entry it cannot read (a change of a later
// engine, say) is left out with a warning, and the photo's other changes, its rating
// among them, are still replayed.
std::optional<std::vector<Change>> changes_from_json(const json& list) {
    if (!list.is_array()) return std::nullopt;
    std::vector<Change> out;
    for (const auto& j : list) {
        auto c = change_from_json(j);
        if (!c.ok()) {
            TAVO_WARN(kTarget, "Leaving out a pending XMP change {}: {}", j.dump(),
                      c.error().message());
            continue;
        }
        out.push_back(std::move(*c));
    }
    return out;
}

base::Result<void> write_synced(const std::filesystem::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::Error(std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return base::Error(std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    const bool synced = ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!synced) {
        ::unlink(path.c_str());
        return base::Error(std::strerror(err));
    }
    // The mark's name must survive a crash too.
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

// A mark holds the changes of one photo's sidecar: a few ratings and labels, keywords.
constexpr std::size_t kMaxJournalBytes = 16u << 20;

std::string changes_to_text(std::span<const Change> changes) {
    return changes_json(changes).dump();
}

std::optional<std::vector<Change>> changes_from_text(const std::string& text) {
    const auto read = base::json::read(text, {kMaxJournalBytes});
    if (!read.ok()) return std::nullopt;
    return changes_from_json(*read);
}

XmpJournal::XmpJournal(std::filesystem::path folder) : folder_(std::move(folder)) {}

base::Result<std::filesystem::path> XmpJournal::record(const base::Uuid& project_id,
                                                       const base::Uuid& asset_id,
                                                       std::span<const Change> changes) const {
    auto failed = [&](const std::string& why) {
        return base::Error(
            fmt::format("Failed to record pending XMP write for asset {}: {}", asset_id, why));
    };
    if (const auto ec = base::make_private_folder(folder_); ec) return failed(ec.message());
    // Names sort in the order the changes were made; the random part keeps two changes
    // of one instant apart.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto name = fmt::format("{:020}-{}-{:016x}{}",
                                  std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                                  asset_id.to_simple(), random(), kSuffix);
    const auto mark = folder_ / name;
    const json body{{"project", project_id.to_simple()},
                    {"asset", asset_id.to_simple()},
                    {"changes", changes_json(changes)}};
    if (auto written = write_synced(mark, body.dump()); !written.ok())
        return failed(written.error().message());
    return mark;
}

void XmpJournal::forget(const std::filesystem::path& mark) const {
    std::error_code ec;
    std::filesystem::remove(mark, ec);
    if (ec)
        TAVO_WARN(kTarget, "Failed to remove pending XMP mark {}: {}", mark.string(), ec.message());
}

std::vector<PendingXmpWrite> XmpJournal::pending() const {
    std::vector<std::filesystem::path> marks;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto& p = it->path();
        if (p.filename().string().ends_with(kSuffix)) marks.push_back(p);
    }
    std::sort(marks.begin(), marks.end());
    std::vector<PendingXmpWrite> out;
    for (const auto& mark : marks) {
        // Read no further than the bound: a mark past it is refused as unreadable anyway.
        std::ifstream in(mark, std::ios::binary);
        std::string text;
        char chunk[16384];
        while (in && text.size() <= kMaxJournalBytes) {
            in.read(chunk, sizeof chunk);
            text.append(chunk, static_cast<std::size_t>(in.gcount()));
        }
        auto read = base::json::read(text, {kMaxJournalBytes});
        const json body = read.ok() ? std::move(read).value() : json();
        std::optional<PendingXmpWrite> write;
        if (body.is_object() && body.contains("project") && body["project"].is_string() &&
            body.contains("asset") && body["asset"].is_string() && body.contains("changes")) {
            auto project = base::Uuid::parse(body["project"].get<std::string>());
            auto asset = base::Uuid::parse(body["asset"].get<std::string>());
            auto changes = changes_from_json(body["changes"]);
            if (project.ok() && asset.ok() && changes)
                write = PendingXmpWrite{mark, *project, *asset, std::move(*changes)};
        }
        if (!write) {
            // Cut short while it was recorded: its change never reached the database.
            TAVO_WARN(kTarget, "Dropping unreadable pending XMP mark {}", mark.string());
            forget(mark);
            continue;
        }
        out.push_back(std::move(*write));
    }
    return out;
}

}  // namespace tavo::engine::meta
