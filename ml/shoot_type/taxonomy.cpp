/*
 * Turns a JSON sidecar and a packed float matrix into a checked taxonomy, or into an error that
 * says which rule was broken. The sidecar is parsed first, because its names and embedding
 * dimension fix the shape the matrix must have. The rules on names and thresholds follow, and they
 * split on whether the sidecar has `groups`: a group-first taxonomy must bring group thresholds,
 * while a flat one may carry no group field at all. The row counts are filled in last, once every
 * check has passed. The threshold check and the two text helpers sit outside the anonymous
 * namespace, so other sources can use them too.
 */
#include "ml/shoot_type/taxonomy.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "feature-flags/configs.hpp"
#include "feature-flags/detail/json_tree.hpp"

namespace tavo::ml::shoot_type {
namespace {

using base::Error;
using base::Result;
using feature_flags::detail::Node;
using Type = Node::Type;
using Number = base::json::NumberValue;
const auto describe = feature_flags::detail::describe_value;

constexpr std::size_t kHeaderBytes = 8;

bool contains(std::span<const std::string> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

Error field_error(std::string_view field, const std::string& message) {
    return Error::format("field `{}`: {}", field, message);
}

// A negative integer such as -1 has the right type but a bad value, so it gets a different message
// from a string or a fraction.
Result<std::uint64_t> read_unsigned(const Node& v) {
    const Number n = v.type == Type::Number ? base::json::number_of(v) : Number{};
    if (v.type == Type::Number && n.kind == Number::Kind::Unsigned) return n.u;
    if (v.type == Type::Number && n.kind == Number::Kind::Signed)
        return Error("invalid value: " + describe(v) + ", expected an unsigned integer");
    return Error("invalid type: " + describe(v) + ", expected an unsigned integer");
}

Result<std::string> read_string(const Node& v) {
    if (v.type != Type::String)
        return Error("invalid type: " + describe(v) + ", expected a string");
    return v.text;
}

Result<std::vector<std::string>> read_strings(const Node& v) {
    if (v.type != Type::Array)
        return Error("invalid type: " + describe(v) + ", expected a sequence");
    std::vector<std::string> out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
        TAVO_TRY(auto s, read_string(item));
        out.push_back(std::move(s));
    }
    return out;
}

// The tree keeps members as a list, so a repeated key is still visible here. Without this check
// the map readers' `emplace` would silently keep the first value, and the field loop in
// `parse_sidecar` would let the last one win. The views in `seen` point into `v`, which outlives
// them.
Result<void> expect_unique_keys(const Node& v) {
    std::set<std::string_view> seen;
    for (const auto& member : v.members) {
        const std::string& key = member.key;
        if (!seen.insert(key).second) return Error::format("duplicate key `{}`", key);
    }
    return {};
}

// Whole numbers are accepted as well as fractions, so a threshold may be written as 1. The result
// is rounded to float precision: 16777217 becomes 16777216.
Result<float> read_number(const Node& v) {
    if (v.type != Type::Number) return Error("invalid type: " + describe(v) + ", expected f32");
    const Number n = base::json::number_of(v);
    switch (n.kind) {
        case Number::Kind::Signed:
            return static_cast<float>(n.i);
        case Number::Kind::Unsigned:
            return static_cast<float>(n.u);
        default:
            // Beyond the float range a threshold becomes infinite, and is refused as such.
            return feature_flags::to_f32(n.d);
    }
}

// One bad value fails the whole map; no partial map is returned. Finiteness and names are not
// checked here but later, when the labels and groups are known.
Result<ThresholdMap> read_threshold_map(const Node& v) {
    if (v.type != Type::Object) return Error("invalid type: " + describe(v) + ", expected a map");
    TAVO_TRY_VOID(expect_unique_keys(v));
    ThresholdMap out;
    for (const auto& member : v.members) {
        TAVO_TRY(const float value, read_number(member.value));
        out.emplace(member.key, value);
    }
    return out;
}

Result<NameMap> read_name_map(const Node& v) {
    if (v.type != Type::Object) return Error("invalid type: " + describe(v) + ", expected a map");
    TAVO_TRY_VOID(expect_unique_keys(v));
    NameMap out;
    for (const auto& member : v.members) {
        TAVO_TRY(auto value, read_string(member.value));
        out.emplace(member.key, std::move(value));
    }
    return out;
}

// Reads an optional field: null counts as absent.
template <typename T, typename Reader>
Result<void> read_optional(const Node& v, std::string_view field, std::optional<T>& out,
                           Reader read) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    // The reader's message does not say where the value stood, so the field name is put in front
    // of it.
    auto value = read(v);
    if (!value.ok()) return field_error(field, value.error().message());
    out = std::move(value).value();
    return {};
}

// Reads the fields in whatever order they come and checks only their types. A key that matches no
// branch is ignored, though it still must not appear twice.
Result<ShootTypeTaxonomy> parse_sidecar(std::string_view text) {
    const auto tree = feature_flags::detail::read_json_tree(text);
    if (!tree.ok()) return Error(tree.error().message());
    if (tree->type != Type::Object)
        return Error("invalid type: " + describe(*tree) + ", expected a map");
    TAVO_TRY_VOID(expect_unique_keys(*tree).context("the sidecar repeats a field"));

    ShootTypeTaxonomy t;
    // These flags tell an absent field from one that is present with the value 0 or an empty list.
    bool has_dim = false;
    bool has_labels = false;
    for (const auto& member : tree->members) {
        const std::string& key = member.key;
        const Node& v = member.value;
        if (key == "embedding_dim") {
            auto dim = read_unsigned(v);
            if (!dim.ok()) return field_error(key, dim.error().message());
            t.embedding_dim = *dim;
            has_dim = true;
        } else if (key == "labels") {
            auto labels = read_strings(v);
            if (!labels.ok()) return field_error(key, labels.error().message());
            t.labels = std::move(labels).value();
            has_labels = true;
        } else if (key == "per_label_thresholds") {
            TAVO_TRY_VOID(read_optional(v, key, t.per_label_thresholds, read_threshold_map));
        } else if (key == "groups") {
            TAVO_TRY_VOID(read_optional(v, key, t.groups, read_strings));
        } else if (key == "group_thresholds") {
            TAVO_TRY_VOID(read_optional(v, key, t.group_thresholds, read_threshold_map));
        } else if (key == "label_group") {
            TAVO_TRY_VOID(read_optional(v, key, t.label_group, read_name_map));
        } else if (key == "unknown_group") {
            TAVO_TRY_VOID(read_optional(v, key, t.unknown_group, read_string));
        } else if (key == "aliases") {
            TAVO_TRY_VOID(read_optional(v, key, t.aliases, read_name_map));
        }
    }
    if (!has_dim) return Error("missing field `embedding_dim`");
    if (!has_labels) return Error("missing field `labels`");
    return t;
}

// Puts the lowest byte first whatever the host's byte order: 00 03 00 00 gives 3 * 256 = 768. Each
// byte is widened before its shift, since a promoted signed int could overflow at 24 bits. The
// caller must guarantee four readable bytes at `p`.
std::uint32_t read_u32_le(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The layout is a row count and a column count, four bytes each, then the floats row by row. The
// built-in sidecar has 11 labels and 4 groups with dimension 768, so its matrix needs 15 * 768 =
// 11520 values, which is 46080 bytes after the header.
Result<std::vector<float>> read_matrix(const ShootTypeTaxonomy& t,
                                       std::span<const std::uint8_t> packed) {
    if (packed.size() < kHeaderBytes)
        return Error::format("packed matrix is {} bytes, shorter than its {}-byte header",
                             packed.size(), kHeaderBytes);
    const std::uint32_t rows = read_u32_le(packed.data());
    const std::uint32_t columns = read_u32_le(packed.data() + 4);
    const std::uint64_t meta_rows = t.labels.size() + (t.groups ? t.groups->size() : 0);
    if (rows != meta_rows || columns != t.embedding_dim)
        return Error::format("Packed matrix shape ({}x{}) does not match metadata ({}x{})", rows,
                             columns, meta_rows, t.embedding_dim);
    // rows and columns are below 2^32 each, so the product fits.
    const std::uint64_t count = std::uint64_t{rows} * columns;
    const std::uint64_t body = packed.size() - kHeaderBytes;
    // Dividing the body avoids multiplying `count` by 4, which could wrap for large header values.
    // Passing this test also ties the allocation below to the bytes really present.
    if (body / 4 != count || body % 4 != 0)
        return Error::format("packed matrix holds {} bytes of values, expected {}", body,
                             count * 4);
    std::vector<float> values(count);
    const std::uint8_t* p = packed.data() + kHeaderBytes;
    for (std::uint64_t i = 0; i < count; ++i, p += 4)
        values[i] = std::bit_cast<float>(read_u32_le(p));
    return values;
}

// Requires `groups` to be set, since it is dereferenced at once. `group_thresholds` is
// dereferenced only after the test for its presence, so that test has to stay ahead of the loops.
Result<void> check_group_first(const ShootTypeTaxonomy& t) {
    const auto& groups = *t.groups;
    if (groups.empty()) return Error("sidecar `groups` is empty; omit it for a flat artifact");
    {
        std::set<std::string_view> seen;
        for (const auto& g : groups) {
            if (!seen.insert(g).second)
                return Error::format("sidecar `groups` has a duplicate: {}", g);
        }
    }
    if (!t.group_thresholds)
        return Error(
            "sidecar has `groups` but no `group_thresholds`; every group would be inactive");
    for (const auto& [group, value] : *t.group_thresholds) {
        if (!std::isfinite(value))
            return Error::format("group_thresholds[{}] must be finite, got {}", group,
                                 float_text(value));
        if (!contains(groups, group))
            return Error::format("group_thresholds names {}, which is not in `groups`: {}", group,
                                 name_list(groups));
    }
    // The map need not cover every label: one that is left out belongs to the group of its own
    // name, as `group_of` resolves it.
    if (t.label_group) {
        for (const auto& [label, group] : *t.label_group) {
            if (!contains(t.labels, label))
                return Error::format("label_group names label {}, which is not in the taxonomy",
                                     label);
            if (!contains(groups, group))
                return Error::format("label_group maps {} to {}, which is not in `groups`", label,
                                     group);
        }
    }
    if (t.unknown_group && !contains(groups, *t.unknown_group))
        return Error::format("unknown_group {} is not in `groups`", *t.unknown_group);
    if (t.aliases) {
        for (const auto& [alias, target] : *t.aliases) {
            if (!contains(t.labels, alias))
                return Error::format("aliases names label {}, which is not in the taxonomy", alias);
            if (!contains(t.labels, target))
                return Error::format("aliases maps {} to {}, which is not in the taxonomy", alias,
                                     target);
            // A target may not be an alias itself, so one lookup always ends at a final label.
            // `senior` and `school` may both point to `portrait` because `portrait` is no key; a
            // label aliased to itself is refused here too.
            if (t.aliases->contains(target))
                return Error::format("aliases chains {} -> {} -> ...; alias to a reported label",
                                     alias, target);
        }
    }
    const auto& gated = *t.group_thresholds;
    // An empty threshold map fails this test as well, since there is no entry to satisfy it. It
    // runs before the rejector check, so a map that gates only the unknown group gets this
    // message.
    const bool gates_a_competitor = std::any_of(gated.begin(), gated.end(), [&](const auto& entry) {
        return !t.unknown_group || entry.first != *t.unknown_group;
    });
    if (!gates_a_competitor)
        return Error("sidecar gates no group except `unknown_group`; round one can elect nothing");
    if (t.unknown_group && gated.contains(*t.unknown_group))
        return Error::format(
            "sidecar gates the rejector group {}, which never competes in round one; remove the "
            "entry",
            *t.unknown_group);
    // Groups without a threshold are skipped and may have no labels, as `unknown` does in the
    // built-in sidecar. `eventish` is gated and passes because `event`, `sports` and `wedding` map
    // to it.
    for (const auto& group : groups) {
        if (!gated.contains(group) || (t.unknown_group && group == *t.unknown_group)) continue;
        const bool has_label =
            std::any_of(t.labels.begin(), t.labels.end(),
                        [&](const auto& label) { return t.group_of(label) == group; });
        if (!has_label)
            return Error::format(
                "group {} is gated but has no labels; it could fire and resolve to "
                "nothing",
                group);
    }
    return {};
}

// Refuses leftover group settings instead of ignoring them, so a sidecar that lost its `groups`
// does not load quietly as a flat one.
Result<void> check_flat(const ShootTypeTaxonomy& t) {
    auto without_groups = [](std::string_view field) {
        return Error::format("sidecar sets {} without `groups`; group-first needs both", field);
    };
    if (t.group_thresholds) return without_groups("group_thresholds");
    if (t.label_group) return without_groups("label_group");
    if (t.unknown_group) return without_groups("unknown_group");
    if (t.aliases)
        return Error(
            "sidecar sets aliases without `groups`; the flat rule races an aliased leaf against "
            "its own target");
    return {};
}

}  // namespace

// The returned view points either into this taxonomy's map or at the caller's own text, so it must
// not outlive either of them.
std::string_view ShootTypeTaxonomy::group_of(std::string_view label) const {
    if (label_group) {
        const auto it = label_group->find(std::string(label));
        if (it != label_group->end()) return it->second;
    }
    return label;
}

// `index` must be below `num_rows`, as `subspan` does no bounds check of its own. With width 768,
// row 2 covers values 1536 to 2303.
std::span<const float> ShootTypeTaxonomy::row(std::size_t index) const {
    const std::size_t width = embedding_dim;
    return std::span<const float>(matrix).subspan(index * width, width);
}

// An empty matrix is reported here, before parsing, so the message names the cause rather than a
// header that is too short.
Result<ShootTypeTaxonomy> load_embedded_prompts() {
    const auto matrix = embedded_prompt_matrix();
    if (matrix.empty())
        return base::Error("the calibrated prompt matrix is not part of this build");
    return load_prompts(embedded_prompt_sidecar(), matrix);
}

// Both arguments are only read during the call; the taxonomy holds its own copy of the matrix
// values.
Result<ShootTypeTaxonomy> load_prompts(std::string_view sidecar,
                                       std::span<const std::uint8_t> packed) {
    auto parsed = parse_sidecar(sidecar);
    if (!parsed.ok())
        return std::move(parsed).error().context("Failed to parse embedded prompt metadata");
    ShootTypeTaxonomy t = std::move(parsed).value();

    auto matrix = read_matrix(t, packed);
    if (!matrix.ok())
        return std::move(matrix).error().context("Failed to read embedded prompt embeddings");
    t.matrix = std::move(matrix).value();

    if (t.labels.empty()) return Error("Shoot-type taxonomy is empty");

    const std::uint64_t rows = t.labels.size() + (t.groups ? t.groups->size() : 0);
    std::uint64_t expected = 0;
    if (__builtin_mul_overflow(rows, t.embedding_dim, &expected))
        return Error::format("Overflow computing expected embedding matrix size ({} * {})", rows,
                             t.embedding_dim);
    if (t.matrix.size() != expected)
        return Error::format(
            "Prompt embedding matrix has {} entries, expected {} ({} labels + {} groups x {} dim)",
            t.matrix.size(), expected, t.labels.size(), t.groups ? t.groups->size() : 0,
            t.embedding_dim);

    // A single NaN would turn every dot product with its row into NaN, whatever the photo.
    for (std::size_t i = 0; i < t.matrix.size(); ++i) {
        if (!std::isfinite(t.matrix[i]))
            return Error::format("Prompt embedding matrix has a non-finite value ({}) at index {}",
                                 float_text(t.matrix[i]), i);
    }
    {
        std::set<std::string_view> seen;
        for (const auto& label : t.labels) {
            if (!seen.insert(label).second)
                return Error::format("Shoot-type taxonomy has a duplicate label: {}", label);
        }
    }
    // Checked for group-first taxonomies too, even though they compete by group.
    if (t.per_label_thresholds)
        TAVO_TRY_VOID(validate_threshold_map(t.labels, *t.per_label_thresholds,
                                             "sidecar per_label_thresholds"));
    if (t.groups) {
        TAVO_TRY_VOID(check_group_first(t));
    } else {
        TAVO_TRY_VOID(check_flat(t));
    }
    t.num_labels = t.labels.size();
    t.num_rows = static_cast<std::size_t>(rows);
    return t;
}

// Names in `allowed` may be missing from the map, but the map may not name anything else. Values
// need only be finite: no range is enforced, so a negative threshold passes.
Result<void> validate_threshold_map(std::span<const std::string> allowed, const ThresholdMap& map,
                                    std::string_view description) {
    if (map.empty())
        return Error::format("{} is empty; this would label every project \"unknown\"",
                             description);
    for (const auto& [name, value] : map) {
        if (!std::isfinite(value))
            return Error::format("{}[{}] must be finite, got {}", description, name,
                                 float_text(value));
        if (!contains(allowed, name))
            return Error::format("{} names {}, which is not one of: {}", description, name,
                                 name_list(allowed));
    }
    return {};
}

// Quotes and backslashes are escaped so that a name's end stays clear in an error message. An
// empty list gives `[]`.
std::string name_list(std::span<const std::string> names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += ", ";
        out += '"';
        for (const char c : names[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

// Non-finite values get fixed spellings, and the sign of a NaN is dropped.
std::string float_text(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    return fmt::format("{}", value);
}

}  // namespace tavo::ml::shoot_type
