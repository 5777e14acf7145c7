/*
 * Applies metadata changes to many photos of one project and reports the outcome per photo.
 * batch_metadata runs a single job that checks the project, then takes the resources in order: it
 * parses the id, turns each attribute into a typed change and passes the photo's changes to
 * write_metadata in one call. A photo that fails is recorded and the loop goes on, so earlier and
 * later photos are still written. asset_metadata_change_from_attribute finds the kind of change by
 * name and picks the matching read_change overload, which relies on the small value readers at the
 * top. The counts of written and failed photos decide the status, and reply_body lists the
 * failures.
 */
#include "engine/handlers/batch_metadata.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/http/reply.hpp"

namespace tavo::engine::handlers::projects {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::handlers::projects";

using Change = AssetMetadataChange;
using nlohmann::json;

// Attaches status 400 for callers that send the error on as the reply. For a single photo's
// failure in batch_metadata the status has no effect, since the reply's status comes from the
// counts.
base::Error bad_request(std::string message) { return base::Error(std::move(message), 400); }

// Lower case for matching the attribute names: no letter outside ASCII lower-cases to one
// of their letters, so ASCII folding matches exactly what full Unicode folding would.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values, and char may be signed, so bytes of 128 and above
    // must pass through unsigned char first.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

base::Result<std::optional<std::string>> text_or_null(const json& value) {
    // Two layers are kept apart here: a null value is a successful read holding an empty optional,
    // while a value of the wrong type is an error. The other _or_null readers follow the same
    // rule.
    if (value.is_null()) return std::optional<std::string>();
    if (!value.is_string()) return bad_request("Expected value to be a string");
    return std::optional<std::string>(value.get<std::string>());
}

base::Result<std::optional<bool>> bool_or_null(const json& value) {
    if (value.is_null()) return std::optional<bool>();
    if (!value.is_boolean()) {
        return bad_request(fmt::format("Value {} wasn't a bool", http::dump_compact(value)));
    }
    return std::optional<bool>(value.get<bool>());
}

base::Result<std::optional<std::int32_t>> orientation_or_null(const json& value) {
    if (value.is_null()) return std::optional<std::int32_t>();
    // Only whole numbers written without a fraction: 8.0 is refused like 9.
    if (value.is_number_integer()) {
        // An unsigned value may exceed what int64 holds, so it is capped at 1000 before the cast.
        // 18446744073709551615 becomes 1000, which is still outside 1..8 and is refused below; the
        // message prints the value as it was sent.
        const auto n = value.is_number_unsigned()
                           ? static_cast<std::int64_t>(
                                 std::min<std::uint64_t>(value.get<std::uint64_t>(), 1000))
                           : value.get<std::int64_t>();
        if (n >= 1 && n <= 8) return std::optional<std::int32_t>(static_cast<std::int32_t>(n));
    }
    return bad_request(fmt::format("Value {} wasn't in range (1..8)", http::dump_compact(value)));
}

base::Result<float> crop_number(const json& value, std::string_view field) {
    if (!value.is_number()) {
        return base::Error(fmt::format("invalid type for `{}`: {}, expected a number", field,
                                       http::dump_compact(value)));
    }
    // Whole numbers are accepted as well as fractions, so 0 and 0.0 both work for an angle.
    return static_cast<float>(value.get<double>());
}

base::Result<std::optional<xmp::Crop>> crop_or_null(const json& value) {
    if (value.is_null()) return std::optional<xmp::Crop>();
    // This order is shared by three places: the keys of the object form, the positions of the
    // array form and the initialisation of xmp::Crop at the end. [0.1, 0.2, 0.9, 0.8, 0] means
    // left 0.1, top 0.2, right 0.9, bottom 0.8 and angle 0. Changing it in one place would
    // silently swap edges.
    constexpr std::array<const char*, 5> kFields = {"left", "top", "right", "bottom", "angle"};
    std::array<float, 5> numbers{};
    // The inner reader returns plain errors so that the prefix and the status are added once,
    // below: an object without top ends as "invalid crop: missing field `top`" with 400.
    auto read = [&]() -> base::Result<void> {
        if (value.is_object()) {
            // All five fields are required; other keys in the object are ignored.
            for (std::size_t i = 0; i < kFields.size(); ++i) {
                const auto it = value.find(kFields[i]);
                if (it == value.end()) {
                    return base::Error(fmt::format("missing field `{}`", kFields[i]));
                }
                TAVO_TRY(numbers[i], crop_number(*it, kFields[i]));
            }
            return base::ok();
        }
        if (value.is_array()) {
            if (value.size() != kFields.size()) {
                return base::Error(
                    fmt::format("invalid length {}, expected an array of 5 numbers", value.size()));
            }
            for (std::size_t i = 0; i < kFields.size(); ++i) {
                TAVO_TRY(numbers[i], crop_number(value[i], kFields[i]));
            }
            return base::ok();
        }
        return base::Error(fmt::format("invalid type: {}, expected an object or an array",
                                       http::dump_compact(value)));
    };
    if (auto done = read(); !done.ok()) {
        return bad_request(fmt::format("invalid crop: {}", done.error().message()));
    }
    return std::optional<xmp::Crop>(
        xmp::Crop{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4]});
}

// Reads `count` decimal digits at `pos`.
bool digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
    // The length is checked up front, so the loop cannot read past the end. pos moves only on
    // success, while out may already hold a partial number after a failure. "07" gives 7.
    if (pos + count > text.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    pos += count;
    return true;
}

bool expect(std::string_view text, std::size_t& pos, std::string_view one_of) {
    // Takes exactly one character, which may be any of those in one_of: "Tt" accepts either case
    // of the separator.
    if (pos >= text.size() || one_of.find(text[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
}

// The error that names what is wrong with the text.
base::Error time_error(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return base::Error("premature end of input");
    return base::Error("input contains invalid characters");
}

// The reply document: every failure as an error object, as many as fit under the limit.
std::string reply_body(const base::Uuid& project_id, const std::vector<base::Error>& failures) {
    const auto project = project_id.to_hyphenated();
    json errors = json::array();
    std::size_t size = 0;
    // Room for the text around the error list plus 20 characters, the number of digits in the
    // largest 64-bit count. Reserving it from the start means errors_total still fits when the
    // list is cut.
    const std::size_t frame = std::string(R"({"meta":{"errors":[],"errors_total":}})").size() + 20;
    bool cut = false;
    for (const auto& failure : failures) {
        // The id member is the project's, the same in each error object. Which photo failed is
        // told by the detail, where the caller has put the asset id into the context.
        json error{{"id", project}, {"detail", failure.chain()}};
        // The extra one is the comma between array elements.
        const std::size_t added = http::dump_compact(error).size() + 1;
        if (size + added + frame > kBatchMetadataReplyLimit) {
            // The list stops at the first error that does not fit, even if a later one is shorter,
            // so it is always the leading part in request order.
            cut = true;
            break;
        }
        size += added;
        errors.push_back(std::move(error));
    }
    http::JsonApiDocument document;
    json meta{{"errors", std::move(errors)}};
    // Present only when errors were left out, and it counts them all: if 120 of 300 failures fit,
    // errors has 120 entries and errors_total is 300.
    if (cut) meta["errors_total"] = failures.size();
    document.meta = std::move(meta);
    return http::serialize_jsonapi_document(document);
}

}  // namespace

// Returns the clock reading as written and does not convert it: 2024-05-01T10:00:00+02:00 and
// 2024-05-01T10:00:00Z both give 10:00:00 on that day. The offset is checked for form and range
// and then dropped.
base::Result<xmp::LocalDateTime> parse_rfc3339_wall_time(std::string_view text) {
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The parts share pos and the chain stops at the first one that fails, so pos then marks where
    // that part began.
    if (!digits(text, pos, 4, year) || !expect(text, pos, "-") || !digits(text, pos, 2, month) ||
        !expect(text, pos, "-") || !digits(text, pos, 2, day) || !expect(text, pos, "Tt") ||
        !digits(text, pos, 2, hour) || !expect(text, pos, ":") || !digits(text, pos, 2, minute) ||
        !expect(text, pos, ":") || !digits(text, pos, 2, second)) {
        return time_error(text, pos);
    }
    std::int64_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits after the ninth are consumed but not added, which truncates the fraction to
            // nanoseconds and keeps nanos from overflowing on a long one.
            if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) return time_error(text, pos);
        // Scales a short fraction up to nine digits: ".5" reads as 5 with a count of 1, and eight
        // multiplications make it 500000000.
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    }
    // The offset must be given; the wall time is kept as written.
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else {
        int offset_hours = 0, offset_minutes = 0;
        if (!expect(text, pos, "+-") || !digits(text, pos, 2, offset_hours) ||
            !expect(text, pos, ":") || !digits(text, pos, 2, offset_minutes)) {
            return time_error(text, pos);
        }
        if (offset_hours > 23 || offset_minutes > 59) return base::Error("input is out of range");
    }
    if (pos != text.size()) return base::Error("trailing input");
    // A leap second (60) is accepted as in RFC 3339 and folds into the next second. Years a
    // nanosecond time point cannot hold (past 2262) are out of range, never an overflow.
    const bool leap = second == 60;
    // For second 60 the call gets second 59 and one more second in the nanoseconds: 23:59:60.25 is
    // passed as 59 with 1250000000, a quarter second into the next day.
    const auto time = xmp::make_local_date_time(year, month, day, hour, minute, leap ? 59 : second,
                                                leap ? nanos + 1'000'000'000 : nanos);
    if (!time) return base::Error("input is out of range");
    return *time;
}

std::string color_label_spelling(std::string_view label) {
    // The five colour labels as the files write them (xmp:Label), whatever case a client
    // sent: the library, the photo's packet and the answer after a restart, which reads it
    // back from the files, then say one label in one spelling.
    static constexpr std::string_view kLabels[] = {"Red", "Yellow", "Green", "Blue", "Purple"};
    // Both sides are folded, so "red" and "RED" return "Red". A label outside the list is returned
    // unchanged, case included.
    for (const std::string_view known : kLabels)
        if (lower_ascii(label) == lower_ascii(known)) return std::string(known);
    return std::string(label);
}

namespace {

// How a request gives the value of each kind of change; null makes a change without one.
base::Result<Change::Color> read_change(std::type_identity<Change::Color>, const json& value) {
    TAVO_TRY(auto text, text_or_null(value));
    // Only a present label is respelled; a null stays an empty optional.
    return Change::Color{text ? std::optional(color_label_spelling(*text)) : text};
}
// The rating is taken as text, so a JSON number such as 5 is refused and "5" is accepted. The text
// is not checked further here.
base::Result<Change::Rating> read_change(std::type_identity<Change::Rating>, const json& value) {
    TAVO_TRY(auto text, text_or_null(value));
    return Change::Rating{std::move(text)};
}
// In these overloads the first parameter is an empty tag that only selects the overload by kind,
// since the JSON value alone cannot say which change is meant.
base::Result<Change::Rotation> read_change(std::type_identity<Change::Rotation>,
                                           const json& value) {
    TAVO_TRY(auto code, orientation_or_null(value));
    return Change::Rotation{code};
}
base::Result<Change::Tagged> read_change(std::type_identity<Change::Tagged>, const json& value) {
    TAVO_TRY(auto flag, bool_or_null(value));
    return Change::Tagged{flag};
}
base::Result<Change::Hide> read_change(std::type_identity<Change::Hide>, const json& value) {
    TAVO_TRY(auto flag, bool_or_null(value));
    return Change::Hide{flag};
}
// The value goes through the strict time parser, so a time without an offset is refused.
base::Result<Change::CaptureTime> read_change(std::type_identity<Change::CaptureTime>,
                                              const json& value) {
    // Unlike the other attributes' errors, these two carry no status of their own.
    if (value.is_null()) return Change::CaptureTime{std::nullopt};
    if (!value.is_string()) return base::Error("capture time was not a string");
    TAVO_TRY(auto time, parse_rfc3339_wall_time(value.get<std::string>()));
    return Change::CaptureTime{time};
}
base::Result<Change::CropChange> read_change(std::type_identity<Change::CropChange>,
                                             const json& value) {
    TAVO_TRY(auto crop, crop_or_null(value));
    return Change::CropChange{crop};
}

// Every kind of change can be asked for, or the engine does not build.
template <class K>
constexpr bool kReadFromRequest = requires(const json& value) {
    { read_change(std::type_identity<K>{}, value) } -> std::same_as<base::Result<K>>;
};
// Walks the same list of kinds as the lookup below, at compile time. A kind added to that list
// without a read_change turns the result false and stops the build with the message of the
// assertion.
constexpr bool every_change_is_read() {
    bool all = true;
    xmp::for_each_change_kind(
        [&]<class K>(std::type_identity<K>) { all = all && kReadFromRequest<K>; });
    return all;
}
static_assert(every_change_is_read(),
              "a kind of change has no reading of its attribute: give it a read_change in "
              "engine/handlers/batch_metadata.cpp");

}  // namespace

base::Result<AssetMetadataChange> asset_metadata_change_from_attribute(
    std::string_view name, const nlohmann::json& value) {
    const std::string key = lower_ascii(name);
    // Three states are needed: empty means no kind has this name, and otherwise it holds either
    // the change or the reason its value could not be read.
    std::optional<base::Result<Change>> read;
    xmp::for_each_change_kind([&]<class K>(std::type_identity<K>) {
        // The walk over the kinds cannot be left early, so once a kind has matched, the remaining
        // visits return here. A failed read also counts as a match and is not overwritten.
        if (read || !xmp::change_is_named<K>(key)) return;
        auto kind = read_change(std::type_identity<K>{}, value);
        if (kind.ok())
            read.emplace(Change{std::move(*kind)});
        else
            read.emplace(std::move(kind).error());
    });
    // Matching used the folded key, but the message shows the name as the client spelled it.
    if (!read) return bad_request(fmt::format("Unknown attribute {}", name));
    return std::move(*read);
}

filters::Task batch_metadata(const filters::ProjectsContext& context, base::Uuid id,
                             http::JsonApiDocument body) {
    base::log::Span span(base::log::Level::Info, kTarget, "batch_metadata",
                         {{"id", id.to_hyphenated()}});
    // The body is moved into the job because the resources are read on the pool thread.
    auto job = [op = context.bundle.assets, id,
                body = std::move(body)]() -> base::Result<std::pair<unsigned, std::string>> {
        // Checked before any resource is looked at, so a project that cannot be written fails the
        // request as a whole, with this error and no per-photo list.
        TAVO_TRY_VOID(op->check_project_writable(id));
        const auto* resources = std::get_if<std::vector<data::Resource>>(&body.data);
        if (resources == nullptr) {
            return bad_request("Expected jsonapi document with multiple data objects");
        }
        // Counts resources, not distinct photos: an id listed twice is written twice, in request
        // order, and counts as two.
        std::size_t written = 0;
        std::vector<base::Error> failures;
        for (const auto& resource : *resources) {
            auto asset_id = base::Uuid::parse(resource.id);
            if (!asset_id.ok()) {
                failures.push_back(std::move(asset_id).error().context("Failed to parse asset id"));
                continue;
            }
            const auto failed = fmt::format("failed to write asset metadata with id: {}",
                                            asset_id->to_hyphenated());
            std::vector<AssetMetadataChange> changes;
            std::optional<base::Error> unreadable;
            // Attributes that are not an object leave the list of changes empty, and
            // write_metadata is still called with it.
            if (resource.attributes.is_object()) {
                for (const auto& [name, value] : resource.attributes.items()) {
                    auto change = asset_metadata_change_from_attribute(name, value);
                    if (!change.ok()) {
                        // One unreadable attribute rejects the whole photo. Changes are only
                        // collected in this loop, so those read before it are not written either.
                        unreadable = std::move(change).error();
                        break;
                    }
                    changes.push_back(std::move(*change));
                }
            }
            if (unreadable) {
                failures.push_back(std::move(*unreadable).context(failed));
                continue;
            }
            auto stored = op->write_metadata(id, *asset_id, changes);
            if (!stored.ok()) {
                failures.push_back(std::move(stored).error().context(failed));
                continue;
            }
            ++written;
        }
        // For three photos: all written gives 200, two written and one failed stays 207, all
        // failed gives 400. An empty list matches neither condition below and also stays 207.
        unsigned status = 207;
        if (written > 0 && failures.empty()) status = 200;
        if (written == 0 && !failures.empty()) {
            status = 400;
            std::vector<std::string> forms;
            forms.reserve(failures.size());
            for (const auto& f : failures) forms.push_back(f.long_form());
            // The log gets every failure in its long form, including those reply_body leaves out
            // for size.
            TAVO_WARN(kTarget, "Failed to write metadata: [{}]", fmt::join(forms, ", "));
        }
        return std::pair{status, reply_body(id, failures)};
    };
    auto outcome =
        co_await base::run_blocking(*context.blocking, std::move(job), "projects::batch_metadata");
    // Errors that end the job as a whole, such as the project check or a body that is not a list,
    // leave here. Failures of single photos are not errors of the job: they travel in the body,
    // even with status 400.
    if (!outcome.ok()) co_return std::move(outcome).error();
    co_return http::Reply::with_body(outcome->first, http::kJsonApiMediaType,
                                     std::move(outcome->second));
}

}  // namespace tavo::engine::handlers::projects
