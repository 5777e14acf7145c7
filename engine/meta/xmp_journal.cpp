#include "engine/meta/xmp_journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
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

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

template <class T>
json optional_json(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

json change_json(const Change& c) {
    return std::visit(
        Overloaded{
            [](const Change::Color& v) { return json{{"color", optional_json(v.value)}}; },
            [](const Change::Rating& v) { return json{{"rating", optional_json(v.value)}}; },
            [](const Change::Rotation& v) { return json{{"rotation", optional_json(v.value)}}; },
            [](const Change::Tagged& v) { return json{{"tagged", optional_json(v.value)}}; },
            [](const Change::Hide& v) { return json{{"hide", optional_json(v.value)}}; },
            [](const Change::CaptureTime& v) {
                return json{{"capture_time",
                             v.value ? json(v.value->time_since_epoch().count()) : json(nullptr)}};
            },
            [](const Change::CropChange& v) {
                if (!v.value) return json{{"crop", nullptr}};
                const auto& c = *v.value;
                return json{{"crop", json::array({c.left, c.top, c.right, c.bottom, c.angle})}};
            },
        },
        c.change);
}

std::optional<Change> change_from_json(const json& j) {
    if (!j.is_object() || j.size() != 1) return std::nullopt;
    const auto entry = j.begin();
    const std::string& name = entry.key();
    const json& v = entry.value();
    const bool null = v.is_null();
    if (name == "color" && (null || v.is_string()))
        return Change{Change::Color{null ? std::nullopt : std::optional(v.get<std::string>())}};
    if (name == "rating" && (null || v.is_string()))
        return Change{Change::Rating{null ? std::nullopt : std::optional(v.get<std::string>())}};
    if (name == "rotation" && (null || v.is_number_integer()))
        return Change{Change::Rotation{null ? std::nullopt : std::optional(v.get<std::int32_t>())}};
    if (name == "tagged" && (null || v.is_boolean()))
        return Change{Change::Tagged{null ? std::nullopt : std::optional(v.get<bool>())}};
    if (name == "hide" && (null || v.is_boolean()))
        return Change{Change::Hide{null ? std::nullopt : std::optional(v.get<bool>())}};
    if (name == "capture_time" && (null || v.is_number_integer())) {
        if (null) return Change{Change::CaptureTime{std::nullopt}};
        return Change{Change::CaptureTime{
            xmp::LocalDateTime(std::chrono::nanoseconds(v.get<std::int64_t>()))}};
    }
    if (name == "crop") {
        if (null) return Change{Change::CropChange{std::nullopt}};
        if (!v.is_array() || v.size() != 5) return std::nullopt;
        for (const auto& n : v)
            if (!n.is_number()) return std::nullopt;
        return Change{
            Change::CropChange{xmp::Crop{v[0].get<float>(), v[1].get<float>(), v[2].get<float>(),
                                         v[3].get<float>(), v[4].get<float>()}}};
    }
    return std::nullopt;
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
    json list = json::array();
    for (const auto& c : changes) list.push_back(change_json(c));
    return list.dump();
}

std::optional<std::vector<Change>> changes_from_text(const std::string& text) {
    const auto read = base::json::read(text, {kMaxJournalBytes});
    if (!read.ok() || !read->is_array()) return std::nullopt;
    const json& list = *read;
    std::vector<Change> out;
    for (const auto& j : list) {
        auto c = change_from_json(j);
        if (!c) return std::nullopt;
        out.push_back(std::move(*c));
    }
    return out;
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
                    {"changes", json::parse(changes_to_text(changes))}};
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
        std::ifstream in(mark, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        auto read = base::json::read(text.str(), {kMaxJournalBytes});
        const json body = read.ok() ? std::move(read).value() : json();
        std::optional<PendingXmpWrite> write;
        if (body.is_object() && body.contains("project") && body["project"].is_string() &&
            body.contains("asset") && body["asset"].is_string() && body.contains("changes")) {
            auto project = base::Uuid::parse(body["project"].get<std::string>());
            auto asset = base::Uuid::parse(body["asset"].get<std::string>());
            auto changes = changes_from_text(body["changes"].dump());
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
