/*
 * Holds the shared flag set behind a reader-writer lock and signals its replacement. Incoming
 * lists pass through build_flag_set, which drops Unknown flags and duplicates. Readers take the
 * shared lock to test a flag or copy the set.
 */
#include "feature-flags/feature_flags.hpp"

#include <mutex>
#include <shared_mutex>

#include "base/log.hpp"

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

// The lookup takes a copy before the flag is moved into the vector; the other order would hash a
// moved-from flag.
bool FlagSet::insert(FeatureFlag flag) {
    if (flag.is_unknown() || lookup_.count(flag) != 0) return false;
    lookup_.insert(flag);
    members_.push_back(std::move(flag));
    return true;
}

// The pointer goes into the member vector, so a later insert may invalidate it.
const FeatureFlag* FlagSet::first_of(FeatureFlagKind kind) const {
    for (const auto& f : members_)
        if (f.kind() == kind) return &f;
    return nullptr;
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
    // Built before locking, so hashing and logging do not hold up readers.
    FlagSet fresh = build_flag_set(std::move(flags));
    std::uint64_t count = 0;
    {
        std::unique_lock lock(inner_->mu);
        // The old set moves into fresh and is destroyed after the lock is released.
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
    // The local copy keeps the pointer from first_config valid without holding the lock.
    const FlagSet set = snapshot();
    if (const auto* config = set.first_config<AutoPreEditConfig>()) return *config;
    return std::nullopt;
}

ChangeReceiver FeatureFlags::subscribe() const { return inner_->changed.subscribe(); }

}  // namespace tavo::feature_flags
