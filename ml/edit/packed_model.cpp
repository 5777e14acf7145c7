/*
 * Loads an edit model from a style package and runs predictions with it. load_packed unpacks the
 * file, reads its version, preset type, disabled bins and shift table, picks the matching
 * inference class and builds a session pool whose first set runs on the CPU; when Core ML is
 * requested, the pool is then told to build a replacement. predict borrows a set from that pool
 * for the run and decodes after giving it back. The version and JSON readers are strict and report
 * the first problem they meet, which ends the load except for the disabled bins, where it is
 * logged.
 */
#include "ml/edit/packed_model.hpp"

#include <array>
#include <limits>

#include "base/log.hpp"
#include "feature-flags/detail/json_tree.hpp"
#include "ml/edit/colour.hpp"
#include "ml/ort_env.hpp"
#include "os/cpu.hpp"
#include "style-package/style_package.hpp"

namespace tavo::ml {
namespace {

namespace fs = std::filesystem;
using feature_flags::detail::Node;
using Type = Node::Type;
using Number = base::json::NumberValue;

// ---- semantic versions ----

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// An empty string does not count as digits.
bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

base::Result<std::uint64_t> version_number(std::string_view s, std::string_view what) {
    if (s.empty()) return base::Error::format("empty string, expected a {} version number", what);
    if (!all_digits(s)) {
        return base::Error::format("unexpected character in {} version number", what);
    }
    // A lone 0 is accepted, 01 is not.
    if (s.size() > 1 && s.front() == '0') {
        return base::Error::format("invalid leading zero in {} version number", what);
    }
    std::uint64_t v = 0;
    for (char c : s) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, as the unsigned product would wrap silently. With
        // v at 1844674407370955161 a final digit of 5 still fits and gives the largest 64-bit
        // value; a 6 is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
            return base::Error::format("value of {} version number exceeds u64::MAX", what);
        }
        v = v * 10 + d;
    }
    return v;
}

// numeric_rule is on for the pre-release and off for build metadata: 1.0.0-01 is refused and
// 1.0.0+01 is accepted. An identifier such as 0a passes in both, since it is not a number.
base::Result<void> check_identifiers(std::string_view s, std::string_view what, bool numeric_rule) {
    if (s.empty()) return base::Error::format("empty identifier segment in {}", what);
    std::size_t start = 0;
    for (;;) {
        const auto dot = s.find('.', start);
        // Without a further dot the length is npos, which takes the rest of the string.
        const auto part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Catches a double dot as well as a trailing one: after "a." the start equals the length
        // and the last part is empty.
        if (part.empty()) return base::Error::format("empty identifier segment in {}", what);
        for (char c : part) {
            if (!is_identifier_char(c)) {
                return base::Error::format("unexpected character in {}", what);
            }
        }
        if (numeric_rule && all_digits(part) && part.size() > 1 && part.front() == '0') {
            return base::Error::format("invalid leading zero in {} identifier", what);
        }
        if (dot == std::string_view::npos) return {};
        start = dot + 1;
    }
}

// ---- JSON ----

base::Result<Node> read_json(std::string_view text) {
    auto tree = feature_flags::detail::read_json_tree(text);
    // Rebuilds the error from its message alone.
    if (!tree.ok()) return base::Error(tree.error().message());
    return std::move(tree).value();
}

const auto describe = feature_flags::detail::describe_value;

base::Result<std::uint32_t> to_u32(const Node& v) {
    const Number n = v.type == Type::Number ? base::json::number_of(v) : Number{};
    // The kind test refuses negative numbers and the range test refuses 4294967296 and above, so
    // the cast cannot lose bits.
    if (n.kind == Number::Kind::Unsigned && n.u <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(n.u);
    }
    return base::Error::format("invalid value: {}, expected u32", describe(v));
}

base::Result<float> to_f32(const Node& v) {
    if (v.type != Type::Number) {
        return base::Error::format("invalid type: {}, expected f32", describe(v));
    }
    const Number n = base::json::number_of(v);
    // Whole numbers are accepted where a float is expected. Large ones are rounded to the nearest
    // float.
    switch (n.kind) {
        case Number::Kind::Unsigned:
            return static_cast<float>(n.u);
        case Number::Kind::Signed:
            return static_cast<float>(n.i);
        default:
            return static_cast<float>(n.d);
    }
}

template <typename T, typename Convert>
base::Result<std::vector<T>> to_list(const Node& v, Convert convert) {
    if (v.type != Type::Array) {
        return base::Error::format("invalid type: {}, expected a sequence", describe(v));
    }
    std::vector<T> out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
        // The first item that fails ends the conversion with its error, so a partial list is not
        // returned.
        TAVO_TRY(T value, convert(item));
        out.push_back(value);
    }
    return out;
}

base::Result<std::vector<std::uint32_t>> to_u32_list(const Node& v) {
    return to_list<std::uint32_t>(v, to_u32);
}
base::Result<std::vector<float>> to_f32_list(const Node& v) { return to_list<float>(v, to_f32); }

// A record given as an object (every field required, unknown keys ignored, none twice)
// or as an array of exactly its fields in order: the field values in declaration order.
base::Result<std::vector<const Node*>> record_fields(const Node& v,
                                                     std::span<const char* const> names,
                                                     std::string_view type_name) {
    // Null marks a field not seen yet, which serves both the duplicate and the missing check. The
    // pointers refer into v, so the caller has to keep that tree alive while it reads them.
    std::vector<const Node*> fields(names.size(), nullptr);
    if (v.type == Type::Object) {
        for (const auto& member : v.members) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (member.key != names[i]) continue;
                if (fields[i] != nullptr) {
                    return base::Error::format("duplicate field `{}`", names[i]);
                }
                fields[i] = &member.value;
            }
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (fields[i] == nullptr) return base::Error::format("missing field `{}`", names[i]);
        }
        return fields;
    }
    if (v.type == Type::Array) {
        if (v.items.size() != names.size()) {
            return base::Error::format("invalid length {}, expected struct {} with {} elements",
                                       v.items.size(), type_name, names.size());
        }
        // The array form carries no keys, so the order of names alone decides which value goes to
        // which field.
        for (std::size_t i = 0; i < names.size(); ++i) fields[i] = &v.items[i];
        return fields;
    }
    return base::Error::format("invalid type: {}, expected struct {}", describe(v), type_name);
}

base::Result<std::array<float, 2>> to_range(const Node& v) {
    // The elements are converted before they are counted, so a wrong type is reported ahead of a
    // wrong length.
    TAVO_TRY(auto values, to_f32_list(v));
    if (values.size() != 2) {
        return base::Error::format("invalid length {}, expected an array of length 2",
                                   values.size());
    }
    return std::array<float, 2>{values[0], values[1]};
}

// ---- loading ----

base::Result<EditSessionSet> set_from_package(const fs::path& path, bool use_coreml) {
    const auto bytes = read_model_file(path);
    // An empty buffer counts as a failed read.
    if (bytes.empty()) return base::Error::format("Failed to load model {}", path.string());
    auto package = style_package::unpack_style_package(bytes);
    if (!package.ok()) return std::move(package).error().context("Failed to unpack edit model");
    return create_session_set(package->onnx_model, package->white_balance_onnx_model,
                              package->exposure_onnx_model, use_coreml);
}

base::Result<Ort::Session> edit_session(std::string_view name, std::span<const std::uint8_t> bytes,
                                        bool use_coreml, const char* failure) {
    SessionSettings settings;
    settings.request_coreml = use_coreml;
    auto session = new_session_from_bytes(name, bytes, settings);
    // The failure text goes around the underlying error and tells which of the networks could not
    // be built.
    if (!session.ok()) return std::move(session).error().context(failure);
    return session;
}

std::size_t size_of(const std::optional<style_package::ByteView>& bytes) {
    // An absent network is reported as 0 bytes in the size trace.
    return bytes ? bytes->size() : 0;
}

// Declared ahead because the public new_from_packed overloads call it before its definition.
base::Result<EditModel> load_packed(const fs::path& path, bool use_coreml, const ModelDirs* dirs);

}  // namespace

std::string_view preset_type_debug(PresetType type) {
    return type == PresetType::Bw ? "Bw" : "Colour";
}

// Cuts the suffixes off from the right, build metadata first and then the pre-release, and splits
// what is left into three numbers. 2.1.0-rc.1+b7 gives 2, 1, 0 with pre "rc.1" and build "b7".
base::Result<SemVer> parse_semver(std::string_view text) {
    if (text.empty()) return base::Error("empty string, expected a semver version");
    SemVer v;
    std::string_view rest = text;
    // The plus is looked for before the dash because build metadata may itself contain a dash:
    // 1.2.3+a-b has the build a-b and no pre-release.
    const auto plus = rest.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        TAVO_TRY_VOID(check_identifiers(v.build, "build metadata", false));
        rest = rest.substr(0, plus);
    }
    // Splits at the first dash, so later ones stay in the pre-release: 1.0.0-rc-1 gives rc-1.
    const auto dash = rest.find('-');
    if (dash != std::string_view::npos) {
        v.pre = std::string(rest.substr(dash + 1));
        TAVO_TRY_VOID(check_identifiers(v.pre, "pre-release", true));
        rest = rest.substr(0, dash);
    }
    std::array<std::string_view, 3> parts{};
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const auto dot = rest.find('.', start);
        // Reached with a count of 3 when the third part was followed by another dot, as in
        // 1.2.3.4. It also keeps the write below inside the array.
        if (count == 3) return base::Error("unexpected character '.' after patch version number");
        parts[count++] = rest.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // One part means the minor number is absent, two that the patch is. The numbers are parsed
    // afterwards, so "x" is reported as lacking a minor version, not as a bad character.
    if (count < 3) {
        return base::Error::format("unexpected end of input while parsing {} version number",
                                   count == 1 ? "minor" : "patch");
    }
    // Empty parts, as in 1..3, are refused here by version_number.
    TAVO_TRY(v.major, version_number(parts[0], "major"));
    TAVO_TRY(v.minor, version_number(parts[1], "minor"));
    TAVO_TRY(v.patch, version_number(parts[2], "patch"));
    return v;
}

std::string version_debug(const std::optional<SemVer>& version) {
    // Gives None without a version, and Some(Version { major: 2, minor: 1, patch: 0 }) for 2.1.0.
    // The suffixes are added when they are not empty.
    if (!version) return "None";
    std::string s = fmt::format("Some(Version {{ major: {}, minor: {}, patch: {}", version->major,
                                version->minor, version->patch);
    if (!version->pre.empty()) s += fmt::format(", pre: {}", version->pre);
    if (!version->build.empty()) s += fmt::format(", build: {}", version->build);
    return s + " })";
}

base::Result<DisabledBins> parse_disabled_bins(std::string_view json) {
    // The position of a name here is the index into f below and the order required of the array
    // form. Moving one without the other would fill the wrong list, and mostly without an error,
    // since seven of the eight lists have the same type.
    static constexpr std::array<const char*, 8> kNames = {
        "Blacks2012",     "Whites2012",  "Contrast2012", "Shadows2012",
        "Highlights2012", "Temperature", "Exposure2012", "Tint"};
    TAVO_TRY(Node tree, read_json(json));
    TAVO_TRY(auto f, record_fields(tree, kNames, "DisabledBins"));
    DisabledBins bins;
    TAVO_TRY(bins.blacks2012, to_u32_list(*f[0]));
    TAVO_TRY(bins.whites2012, to_u32_list(*f[1]));
    TAVO_TRY(bins.contrast2012, to_u32_list(*f[2]));
    TAVO_TRY(bins.shadows2012, to_u32_list(*f[3]));
    TAVO_TRY(bins.highlights2012, to_u32_list(*f[4]));
    TAVO_TRY(bins.temperature, to_u32_list(*f[5]));
    // The one list read as floats; the other seven hold unsigned integers.
    TAVO_TRY(bins.exposure2012, to_f32_list(*f[6]));
    TAVO_TRY(bins.tint, to_u32_list(*f[7]));
    return bins;
}

base::Result<std::vector<ShiftEntry>> parse_shift_table(std::string_view json) {
    static constexpr std::array<const char*, 4> kNames = {"tint_range", "temp_range", "tint_shift",
                                                          "temperature_shift"};
    TAVO_TRY(Node tree, read_json(json));
    // Unlike the records inside it, the table has to be an array. An empty array is accepted and
    // gives an empty table.
    if (tree.type != Type::Array) {
        return base::Error::format("invalid type: {}, expected a sequence", describe(tree));
    }
    std::vector<ShiftEntry> table;
    table.reserve(tree.items.size());
    for (const auto& item : tree.items) {
        // One bad entry fails the whole table. Entries keep the order they have in the JSON.
        TAVO_TRY(auto f, record_fields(item, kNames, "ShiftEntry"));
        ShiftEntry e;
        TAVO_TRY(e.tint_range, to_range(*f[0]));
        TAVO_TRY(e.temp_range, to_range(*f[1]));
        TAVO_TRY(e.tint_shift, to_f32(*f[2]));
        TAVO_TRY(e.temperature_shift, to_f32(*f[3]));
        table.push_back(e);
    }
    return table;
}

base::Result<EditSessionSet> create_session_set(
    std::span<const std::uint8_t> main, std::optional<std::span<const std::uint8_t>> white_balance,
    std::optional<std::span<const std::uint8_t>> exposure, bool use_coreml) {
    // The environment itself is not used here; the call lets a failure to obtain it return before
    // a session is created.
    TAVO_TRY(Ort::Env * env, ort_env());
    (void)env;
    TAVO_TRY(Ort::Session main_session, edit_session("edit main", main, use_coreml,
                                                     "Failed to create main edit ONNX session"));
    // The main network is required, while the other two stay empty when the package has none. The
    // set starts as not provisional; load_packed changes that for its first set.
    EditSessionSet set{std::move(main_session), std::nullopt, std::nullopt, false};
    if (white_balance) {
        TAVO_TRY(set.white_balance, edit_session("edit white balance", *white_balance, use_coreml,
                                                 "Failed to create white balance ONNX session"));
    }
    if (exposure) {
        TAVO_TRY(set.exposure, edit_session("edit exposure", *exposure, use_coreml,
                                            "Failed to create exposure ONNX session"));
    }
    return set;
}

base::Result<EditSessionSet> load_session_set(const fs::path& path, bool use_coreml) {
    // Reads and unpacks the file again on each call, so the pool's callbacks need to hold just the
    // path and not the model bytes.
    return set_from_package(path, use_coreml);
}

base::Result<EditModel> new_from_packed(const fs::path& path, bool use_coreml) {
    return load_packed(path, use_coreml, nullptr);
}

base::Result<EditModel> new_from_packed(const fs::path& path, bool use_coreml,
                                        const ModelDirs& dirs) {
    return load_packed(path, use_coreml, &dirs);
}

namespace {

// `dirs` null: the installed model roots.
base::Result<EditModel> load_packed(const fs::path& path, bool use_coreml, const ModelDirs* dirs) {
    base::log::Span span(base::log::Level::Info, kEditTarget, "new_from_packed");

    // The version, preset type and shift table are checked before the sessions are built, so a
    // package that fails on them is refused without that cost.
    const auto bytes = read_model_file(path);
    if (bytes.empty()) return base::Error::format("Failed to load model {}", path.string());
    auto unpacked = style_package::unpack_style_package(bytes);
    if (!unpacked.ok()) return std::move(unpacked).error().context("Failed to unpack edit model");
    const style_package::StylePackage& package = *unpacked;

    // No version string is allowed and later counts as major 0, but one that cannot be parsed ends
    // the load.
    std::optional<SemVer> version;
    if (!package.version_string) {
        TAVO_INFO(kEditTarget,
                  "The edit model is unversioned, it might be used as a pre-v1.0 model");
    } else {
        auto parsed = parse_semver(*package.version_string);
        if (!parsed.ok()) return std::move(parsed).error().context("Failed to parse model version");
        version = std::move(*parsed);
    }

    std::optional<DisabledBins> disabled_bins;
    if (package.disabled_bins) {
        // A parse failure leaves the optional empty and loading goes on, whereas a bad shift table
        // ends it.
        auto parsed = parse_disabled_bins(*package.disabled_bins);
        if (parsed.ok()) {
            disabled_bins = std::move(*parsed);
        } else {
            TAVO_ERROR(kEditTarget, "Failed to parse disabled_bins JSON: {}",
                       parsed.error().chain());
        }
    }

    TAVO_TRACE(kEditTarget, "Raw preset_type: {}",
               package.preset_type ? fmt::format("Some(\"{}\")", *package.preset_type)
                                   : std::string("None"));
    // Colour stands when the package names no type. The comparison is exact, so "BW" in capitals
    // is refused as unsupported.
    PresetType preset = PresetType::Colour;
    if (!package.preset_type) {
        TAVO_DEBUG(kEditTarget, "Model preset type not specified, defaulting to Colour");
    } else if (*package.preset_type == "bw") {
        preset = PresetType::Bw;
    } else if (*package.preset_type != "colour") {
        return base::Error::format("Unsupported model preset type '{}'", *package.preset_type);
    }

    const std::string brand = os::cpu_brand();
    if (use_coreml) {
        TAVO_INFO(kEditTarget, "Using CoreML for edit model inference on CPU brand '{}'", brand);
    } else {
        TAVO_INFO(kEditTarget, "Not using CoreML for edit model inference on CPU brand '{}'",
                  brand);
    }
    TAVO_DEBUG(kEditTarget, "Creating edit inference model (type: {}, version: {})",
               preset_type_debug(preset), version_debug(version));

    std::shared_ptr<const EditInferenceModel> inference;
    if (preset == PresetType::Bw) {
        // The black-and-white model takes its table at construction, so it cannot be built without
        // one. The version plays no part in this choice.
        if (!package.white_balance_shift_table) {
            return base::Error("BW edit model is missing white balance shift table");
        }
        auto table = parse_shift_table(*package.white_balance_shift_table);
        if (!table.ok()) {
            return std::move(table).error().context(
                "Failed to parse white balance shift table JSON");
        }
        inference = std::make_shared<BwEditModel>(std::move(*table));
    } else {
        // No version and 1.4.0 both select V1, 2.0.1 selects V2, and 4.0.0 is an error. Just the
        // major number counts, so 2.0.0-beta also selects V2.
        const std::uint64_t major = version ? version->major : 0;
        if (major <= 1) {
            inference = std::make_shared<ColourEditModelV1>();
        } else if (major == 2) {
            inference = std::make_shared<ColourEditModelV2>();
        } else if (major == 3) {
            inference = std::make_shared<ColourEditModelV3>();
        } else {
            return base::Error::format("Edit model is an unsupported version ({}, {})",
                                       preset_type_debug(preset), version_debug(version));
        }
    }

    TAVO_TRACE(kEditTarget,
               "Model sizes: onnx_model={} bytes, white_balance_onnx_model={} bytes, "
               "exposure_onnx_model={} bytes",
               package.onnx_model.size(), size_of(package.white_balance_onnx_model),
               size_of(package.exposure_onnx_model));

    const std::uint64_t capacity = pool_capacity_from_env();
    if (capacity >= 2) {
        TAVO_INFO(kEditTarget, "edit session pool capacity {} for {}", capacity, path.string());
    }

    // The first set always runs on the CPU, so that loading never waits for Core ML.
    TAVO_TRY(EditSessionSet first,
             create_session_set(package.onnx_model, package.white_balance_onnx_model,
                                package.exposure_onnx_model, false));
    // Marks the CPU set as one to be replaced when Core ML was asked for. Without Core ML it is
    // the final set, and no upgrade is started below.
    first.provisional = use_coreml;

    EditSessionPool::Options options;
    options.idle_timeout = pool_idle_timeout_from_env();
    options.capacity = capacity;
    // Captures copies, because the pool keeps the callback after this function has returned. Sets
    // made here come out of create_session_set with provisional false, unlike the first one.
    options.factory = [path, use_coreml] { return load_session_set(path, use_coreml); };
    options.is_provisional = [](const EditSessionSet& set) { return set.provisional; };
    auto pool = EditSessionPool::create(std::move(first), std::move(options));
    // Comes after the pool has been created with the CPU set, so there is a set to run on while
    // the Core ML one is being built.
    if (use_coreml) pool->start_upgrade([path] { return load_session_set(path, true); });

    auto pre_applied = std::make_shared<const std::string>(package.pre_applied_parameters);

    // Every loaded edit model levels photos with a session of its own.
    const AiModel& rotation_model = *ai_model("rotation");
    // Explicit directories are used when the caller gave them; the other overload looks in the
    // installed roots.
    const auto rotation_bytes = dirs != nullptr ? require_model_bytes(rotation_model, *dirs)
                                                : require_model_bytes(rotation_model);
    // A failure here fails the whole load, even though the edit sessions already exist.
    TAVO_TRY(Ort::Session rotation, new_session_from_bytes("rotation", rotation_bytes));

    // The settings and the inference object sit behind shared pointers to const, so copies of the
    // EditModel share them instead of duplicating the data.
    EditModel model;
    model.cpu_brand = brand;
    model.pool = std::move(pool);
    model.pre_applied_parameters = std::move(pre_applied);
    model.auto_level = std::make_shared<OnnxModelSlot>(std::move(rotation));
    model.disabled_bins =
        std::make_shared<const std::optional<DisabledBins>>(std::move(disabled_bins));
    model.inference_model = std::move(inference);
    model.version = std::move(version);
    model.use_coreml = use_coreml;
    return model;
}

}  // namespace

base::Result<EditModel> load_edit_model_blocking(const fs::path& path, bool use_coreml,
                                                 std::string_view name) {
    // Adds the caller's name for the model to whatever error the load gives.
    return new_from_packed(path, use_coreml).context(fmt::format("Failed to load {}", name));
}

base::Result<EditInferenceOutput> predict(const EditModel& model, EditModelInput input) {
    base::log::Span span(base::log::Level::Info, kEditTarget, "predict");
    // Declared outside the block so that the result outlives the borrowed set. The empty error is
    // a placeholder that the run overwrites; if acquire fails, its own error is returned instead.
    base::Result<EditModelOutputs> outputs = base::Error("");
    {
        base::log::Span run(base::log::Level::Info, kEditTarget, "run");
        TAVO_TRY(auto guard, model.pool->acquire());
        outputs = model.inference_model->run(guard.set(), std::move(input));
        // The set goes back here, before decoding, so that another run can start.
    }
    // Checked after the block, so a failed run has given its set back as well.
    if (!outputs.ok()) return std::move(outputs).error();
    return model.inference_model->decode_output(std::move(*outputs));
}

// Takes the model by value, so the wait works on its own EditModel even if the caller lets go of
// the original.
void wait_for_full_session_set(EditModel model) {
    model.pool->wait_for_upgrade();
    // `model` is dropped on return.
}

}  // namespace tavo::ml
