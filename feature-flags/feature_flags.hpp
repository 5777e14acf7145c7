#pragma once
// The engine-wide set of enabled feature flags. Built once at start-up from the
// command line, replaceable as a whole at run time, read everywhere. Readers copy or
// look up under a shared lock; a replacement is announced on a watch-style change
// signal after the lock is released, so a woken subscriber always reads the new set.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/concurrency/watch.hpp"
#include "base/error.hpp"
#include "feature-flags/feature_flag.hpp"

namespace tavo::feature_flags {

// A set of flags that never holds Unknown. Members keep the order in which they were
// first inserted, so "the first entry of a kind" is the first one given.
class FlagSet {
  public:
    FlagSet() = default;

    // Inserts a flag; false (and nothing inserted) when an equal member is present.
    bool insert(FeatureFlag flag);
    bool contains(const FeatureFlag& flag) const { return lookup_.count(flag) != 0; }
    bool has_kind(FeatureFlagKind kind) const { return first_of(kind) != nullptr; }
    const FeatureFlag* first_of(FeatureFlagKind kind) const;
    // The configuration of the first member that carries an `R`, if any.
    template <typename R>
    const R* first_config() const {
        for (const auto& f : members_)
            if (const R* c = f.config<R>()) return c;
        return nullptr;
    }

    std::size_t size() const { return members_.size(); }
    bool empty() const { return members_.empty(); }
    auto begin() const { return members_.begin(); }
    auto end() const { return members_.end(); }

    // A JSON array of every member's JSON form (compact text).
    std::string to_json_text() const;

    friend bool operator==(const FlagSet& a, const FlagSet& b) { return a.lookup_ == b.lookup_; }

  private:
    std::vector<FeatureFlag> members_;
    std::unordered_set<FeatureFlag, FeatureFlagHash> lookup_;
};

// Builds a set from decoded flags in order: an Unknown flag is logged as a warning
// ("encountered unknown feature flag '{}'") and skipped; a flag equal to an earlier one
// is dropped.
FlagSet build_flag_set(std::vector<FeatureFlag> flags);

// A receiver of the change signal: a watch channel whose value counts the replacements.
// It starts having seen the current count; `changed()` blocks until the next replacement
// and coroutines await `base::async_changed` (base/concurrency/awaitable.hpp).
using ChangeReceiver = base::watch::Receiver<std::uint64_t>;

// The engine-wide handle: cheap to copy, all copies share one set and one signal.
class FeatureFlags {
  public:
    FeatureFlags() : FeatureFlags(std::vector<FeatureFlag>{}) {}
    explicit FeatureFlags(std::vector<FeatureFlag> flags);

    // Replaces the whole set (an empty list disables every flag) and signals a change.
    void replace(std::vector<FeatureFlag> flags);

    // True when a member equal to `flag` is in the set: same kind and, for a configured
    // kind, the same configuration.
    bool is_enabled(const FeatureFlag& flag) const;
    // For plain switches: `is_enabled(FeatureFlag(kind))`.
    bool is_enabled(FeatureFlagKind kind) const { return is_enabled(FeatureFlag(kind)); }
    // An independent copy of the current set.
    FlagSet snapshot() const;
    // The configuration of the first `autoPreEdit` member, absent when the flag is off.
    std::optional<AutoPreEditConfig> auto_pre_edit_settings() const;
    ChangeReceiver subscribe() const;

  private:
    struct Inner;
    std::shared_ptr<Inner> inner_;
};

// The body of the feature-flags update route: {"flags": [...]}, each element decoded by
// the list-element rule. Equal keys in the text are kept apart, so a payload that
// repeats a key is refused as the flag rules say.
struct FeatureFlagParams {
    std::vector<FeatureFlag> flags;

    static base::Result<FeatureFlagParams> from_json_text(std::string_view body);
};

}  // namespace tavo::feature_flags
