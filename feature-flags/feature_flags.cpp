#include "feature-flags/feature_flags.hpp"

#include <mutex>
#include <shared_mutex>

#include "base/log.hpp"
#include "feature-flags/detail/json_tree.hpp"
#include "feature-flags/feature_flag_json.hpp"

namespace tavo::feature_flags {

namespace {
constexpr std::string_view kTarget = "tavo_ai_feature_flags";
}

struct FeatureFlags::Inner {
    mutable std::shared_mutex mu;
    FlagSet set;
    base::watch::Sender<std::uint64_t> changed = base::watch::channel<std::uint64_t>(0).first;
    std::uint64_t replacements = 0;  // guarded by `mu`
};

bool FlagSet::insert(FeatureFlag flag) {
    if (flag.is_unknown() || lookup_.count(flag) != 0) return false;
    lookup_.insert(flag);
    members_.push_back(std::move(flag));
    return true;
}

const FeatureFlag* FlagSet::first_of(FeatureFlagKind kind) const {
    for (const auto& f : members_)
        if (f.kind() == kind) return &f;
    return nullptr;
}

std::string FlagSet::to_json_text() const {
    return to_json(*this).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

FlagSet build_flag_set(std::vector<FeatureFlag> flags) {
    FlagSet set;
    for (auto& flag : flags) {
        if (flag.is_unknown()) {
            TAVO_WARN(kTarget, "encountered unknown feature flag '{}'", flag.unknown_json());
            continue;
        }
        set.insert(std::move(flag));
    }
    return set;
}

FeatureFlags::FeatureFlags(std::vector<FeatureFlag> flags) : inner_(std::make_shared<Inner>()) {
    inner_->set = build_flag_set(std::move(flags));
}

void FeatureFlags::replace(std::vector<FeatureFlag> flags) {
    FlagSet fresh = build_flag_set(std::move(flags));
    std::uint64_t count = 0;
    {
        std::unique_lock lock(inner_->mu);
        std::swap(inner_->set, fresh);
        count = ++inner_->replacements;
    }
    // Announced only after the write lock is released, so a woken subscriber reads the
    // new set.
    inner_->changed.send(count);
}

bool FeatureFlags::is_enabled(const FeatureFlag& flag) const {
    std::shared_lock lock(inner_->mu);
    return inner_->set.contains(flag);
}

FlagSet FeatureFlags::snapshot() const {
    std::shared_lock lock(inner_->mu);
    return inner_->set;
}

std::optional<AutoPreEditConfig> FeatureFlags::auto_pre_edit_settings() const {
    const FlagSet set = snapshot();
    if (const auto* config = set.first_config<AutoPreEditConfig>()) return *config;
    return std::nullopt;
}

ChangeReceiver FeatureFlags::subscribe() const { return inner_->changed.subscribe(); }

base::Result<FeatureFlagParams> FeatureFlagParams::from_json_text(std::string_view body) {
    auto tree = detail::parse_json_tree(body);
    if (!tree) return base::Error("request body is not a JSON document");
    if (tree->type != detail::Node::Type::Object)
        return base::Error("invalid type: " + detail::describe_value(*tree) +
                           ", expected struct FeatureFlagParams");
    const detail::Node* list = nullptr;
    for (const base::json::Member& m : tree->members) {
        if (m.key != "flags") continue;
        if (list != nullptr) return base::Error("duplicate field `flags`");
        list = &m.value;
    }
    if (list == nullptr) return base::Error("missing field `flags`");
    if (list->type != detail::Node::Type::Array)
        return base::Error("invalid type: " + detail::describe_value(*list) +
                           ", expected a sequence");
    FeatureFlagParams params;
    for (const auto& item : list->items) params.flags.push_back(detail::decode_list_element(item));
    return params;
}

}  // namespace tavo::feature_flags
