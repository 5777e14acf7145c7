#include "ml/scene/clustering.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <utility>

namespace tavo::ml::scene {
namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// A huge window (a flag payload is taken unchanged) means "no limit", not a wrap-around.
std::size_t saturating_add(std::size_t a, std::size_t b) { return a > kNone - b ? kNone : a + b; }

float dot_prefix(std::span<const float> a, std::span<const float> b) {
    const std::size_t common = std::min(a.size(), b.size());
    float dot = 0.0f;
    for (std::size_t k = 0; k < common; ++k) dot += a[k] * b[k];
    return dot;
}

float squared_norm(std::span<const float> a) {
    float sum = 0.0f;
    for (float v : a) sum += v * v;
    return sum;
}

float similarity_from_parts(float dot, float na, float nb) {
    if (na == 0.0f || nb == 0.0f) return 0.0f;
    return dot / (std::sqrt(na) * std::sqrt(nb));
}

float distance_from_similarity(float c) {
    if (!std::isfinite(c)) return std::numeric_limits<float>::infinity();
    return std::max(1.0f - c, 0.0f);
}

struct Neighbour {
    std::size_t point;
    float distance;
};

struct Candidate {
    float linkage;
    std::size_t a;
    std::size_t b;
    std::uint64_t version_a;
    std::uint64_t version_b;
};

// Smallest linkage first; among equal linkages the smaller a, then the smaller b: the
// first candidate that a scan in ascending (a, b) order meets.
struct LaterCandidate {
    bool operator()(const Candidate& x, const Candidate& y) const {
        if (x.linkage != y.linkage) return x.linkage > y.linkage;
        if (x.a != y.a) return x.a > y.a;
        return x.b > y.b;
    }
};

// The merge loop keeps the linkage of every pair of live clusters inside the window in a
// heap and recomputes only the pairs that involve the cluster that just grew: the
// linkage of two clusters depends on nothing but their member lists, and whether a pair
// lies inside the window on nothing but the first cluster's span. Each linkage is still
// summed member by member in the order of the member lists, so the merges are exactly
// those of rescanning every pair at every step.
class Merger {
  public:
    Merger(std::vector<std::vector<Neighbour>> neighbours, std::size_t window, float max_distance)
        : neighbours_(std::move(neighbours)),
          window_(window),
          max_distance_(max_distance),
          n_(neighbours_.size()),
          cluster_of_(n_),
          position_(n_, 0),
          members_(n_),
          span_end_(n_),
          version_(n_, 0),
          next_(n_),
          prev_(n_) {
        for (std::size_t i = 0; i < n_; ++i) {
            cluster_of_[i] = i;
            members_[i] = {i};
            span_end_[i] = i;
            next_[i] = i + 1 < n_ ? i + 1 : kNone;
            prev_[i] = i > 0 ? i - 1 : kNone;
        }
    }

    std::vector<std::size_t> run() {
        for (std::size_t a = 0; a < n_; ++a) consider_following(a);
        while (!heap_.empty()) {
            const Candidate best = heap_.top();
            heap_.pop();
            if (version_[best.a] != best.version_a || version_[best.b] != best.version_b) {
                continue;  // a cluster of the pair has changed or is gone since
            }
            merge(best.a, best.b);
        }
        std::vector<std::size_t> number(n_, 0);
        std::size_t next_number = 0;
        for (std::size_t k = n_ == 0 ? kNone : 0; k != kNone; k = next_[k]) {
            number[k] = next_number++;
        }
        std::vector<std::size_t> labels(n_);
        for (std::size_t i = 0; i < n_; ++i) labels[i] = number[cluster_of_[i]];
        return labels;
    }

  private:
    static constexpr std::uint64_t kDead = std::numeric_limits<std::uint64_t>::max();

    [[nodiscard]] std::size_t window_end(std::size_t a) const {
        return saturating_add(span_end_[a], window_);
    }

    void consider_following(std::size_t a) {
        const std::size_t end = window_end(a);
        for (std::size_t b = next_[a]; b != kNone && b < end; b = next_[b]) consider(a, b);
    }

    void consider(std::size_t a, std::size_t b) {
        const std::optional<float> linkage = linkage_of(a, b);
        if (!linkage || std::isnan(*linkage) || !(*linkage <= max_distance_)) return;
        heap_.push(Candidate{*linkage, a, b, version_[a], version_[b]});
    }

    // The mean distance over the connected pairs of members, a's members outside and b's
    // inside, each in member-list order; absent when no pair is connected.
    std::optional<float> linkage_of(std::size_t a, std::size_t b) {
        if (members_[b].size() < members_[a].size()) return linkage_from_inner(a, b);
        float sum = 0.0f;
        std::size_t count = 0;
        const auto& inner = members_[b];
        for (std::size_t x : members_[a]) {
            const auto& near = neighbours_[x];
            if (near.empty()) continue;
            if (inner.size() <= near.size()) {
                for (std::size_t y : inner) {
                    const auto it = std::lower_bound(
                        near.begin(), near.end(), y,
                        [](const Neighbour& n, std::size_t point) { return n.point < point; });
                    if (it == near.end() || it->point != y) continue;
                    sum += it->distance;
                    ++count;
                }
            } else {
                scratch_.clear();
                for (const auto& n : near) {
                    if (cluster_of_[n.point] == b)
                        scratch_.emplace_back(position_[n.point], n.distance);
                }
                std::sort(scratch_.begin(), scratch_.end(),
                          [](const auto& l, const auto& r) { return l.first < r.first; });
                for (const auto& [pos, distance] : scratch_) {
                    sum += distance;
                    ++count;
                }
            }
        }
        if (count == 0) return std::nullopt;
        return sum / static_cast<float>(count);
    }

    // The same sum found from the smaller cluster b: its members' neighbours in a are
    // collected and put into a's-member-then-b's-member order before adding, so a large
    // cluster next to a small one costs the small one's neighbour lists only.
    std::optional<float> linkage_from_inner(std::size_t a, std::size_t b) {
        pairs_.clear();
        for (std::size_t y : members_[b]) {
            for (const auto& n : neighbours_[y]) {
                if (cluster_of_[n.point] == a) {
                    pairs_.push_back({position_[n.point], position_[y], n.distance});
                }
            }
        }
        if (pairs_.empty()) return std::nullopt;
        std::sort(pairs_.begin(), pairs_.end(), [](const Pair& l, const Pair& r) {
            return l.outer != r.outer ? l.outer < r.outer : l.inner < r.inner;
        });
        float sum = 0.0f;
        for (const auto& p : pairs_) sum += p.distance;
        return sum / static_cast<float>(pairs_.size());
    }

    void merge(std::size_t a, std::size_t b) {
        auto& into = members_[a];
        for (std::size_t y : members_[b]) {
            cluster_of_[y] = a;
            position_[y] = into.size();
            into.push_back(y);
        }
        members_[b] = {};
        span_end_[a] = std::max(span_end_[a], span_end_[b]);
        version_[b] = kDead;
        ++version_[a];
        // Unlink b from the ascending list of live keys.
        if (prev_[b] != kNone) next_[prev_[b]] = next_[b];
        if (next_[b] != kNone) prev_[next_[b]] = prev_[b];

        for (std::size_t x = prev_[a]; x != kNone; x = prev_[x]) {
            if (a < window_end(x)) consider(x, a);
        }
        consider_following(a);
    }

    std::vector<std::vector<Neighbour>> neighbours_;
    std::size_t window_;
    float max_distance_;
    std::size_t n_;
    std::vector<std::size_t> cluster_of_;  // the key of the cluster holding each point
    std::vector<std::size_t> position_;    // each point's place in its cluster's member list
    std::vector<std::vector<std::size_t>> members_;
    std::vector<std::size_t> span_end_;
    std::vector<std::uint64_t> version_;
    std::vector<std::size_t> next_;  // live keys as a list in ascending order
    std::vector<std::size_t> prev_;
    std::priority_queue<Candidate, std::vector<Candidate>, LaterCandidate> heap_;
    std::vector<std::pair<std::size_t, float>> scratch_;
    struct Pair {
        std::size_t outer;  // position in a's member list
        std::size_t inner;  // position in b's member list
        float distance;
    };
    std::vector<Pair> pairs_;
};

}  // namespace

ConnectivityMask::ConnectivityMask(std::size_t rows, std::size_t cols)
    : rows_(rows), cols_(cols), bits_((rows * cols + 63) / 64, 0) {}

void ConnectivityMask::set(std::size_t row, std::size_t col, bool value) {
    if (row >= rows_ || col >= cols_) return;
    const std::size_t bit = row * cols_ + col;
    const std::uint64_t flag = std::uint64_t{1} << (bit % 64);
    if (value) {
        bits_[bit / 64] |= flag;
    } else {
        bits_[bit / 64] &= ~flag;
    }
}

std::size_t ConnectivityMask::next_set(std::size_t row, std::size_t from) const {
    if (row >= rows_ || from >= cols_) return cols_;
    const std::size_t row_start = row * cols_;
    std::size_t bit = row_start + from;
    const std::size_t row_end = row_start + cols_;
    while (bit < row_end) {
        std::uint64_t word = bits_[bit / 64] >> (bit % 64);
        if (word != 0) {
            const std::size_t found = bit + static_cast<std::size_t>(__builtin_ctzll(word));
            return found < row_end ? found - row_start : cols_;
        }
        bit = (bit / 64 + 1) * 64;
    }
    return cols_;
}

ConnectivityMask band_connectivity(std::size_t n, std::size_t window) {
    ConnectivityMask mask(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t end = std::min(saturating_add(i, window), n);
        for (std::size_t j = i; j < end; ++j) {
            mask.set(i, j, true);
            mask.set(j, i, true);
        }
    }
    return mask;
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
    return similarity_from_parts(dot_prefix(a, b), squared_norm(a), squared_norm(b));
}

float cosine_distance(std::span<const float> a, std::span<const float> b) {
    return distance_from_similarity(cosine_similarity(a, b));
}

base::Result<std::vector<std::size_t>> agglomerative_cluster(
    std::span<const std::span<const float>> embeddings, const ConnectivityMask& mask,
    std::size_t window, float max_distance) {
    const std::size_t n = embeddings.size();
    if (n == 0) return std::vector<std::size_t>{};
    if (n == 1) return std::vector<std::size_t>{0};
    if (mask.rows() < n || mask.cols() < n) {
        return base::Error::format("connectivity mask of {}x{} is smaller than the {} points",
                                   mask.rows(), mask.cols(), n);
    }
    std::vector<float> norms(n);
    for (std::size_t i = 0; i < n; ++i) norms[i] = squared_norm(embeddings[i]);
    // Distances of the connected pairs only, as sorted neighbour lists: the band that the
    // callers pass holds a few pairs per point, where a full table would hold n².
    std::vector<std::vector<Neighbour>> neighbours(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = mask.next_set(i, i + 1); j < n; j = mask.next_set(i, j + 1)) {
            const float d = distance_from_similarity(similarity_from_parts(
                dot_prefix(embeddings[i], embeddings[j]), norms[i], norms[j]));
            neighbours[i].push_back({j, d});
            neighbours[j].push_back({i, d});
        }
    }
    return Merger(std::move(neighbours), window, max_distance).run();
}

base::Result<std::vector<std::size_t>> agglomerative_cluster(
    const std::vector<std::vector<float>>& embeddings, const ConnectivityMask& mask,
    std::size_t window, float max_distance) {
    std::vector<std::span<const float>> views(embeddings.begin(), embeddings.end());
    return agglomerative_cluster(std::span<const std::span<const float>>(views), mask, window,
                                 max_distance);
}

std::vector<std::size_t> cluster_in_band(std::span<const std::span<const float>> embeddings,
                                         std::size_t window, float similarity_threshold) {
    auto labels = agglomerative_cluster(embeddings, band_connectivity(embeddings.size(), window),
                                        window, 1.0f - similarity_threshold);
    return std::move(labels).value();  // the band mask always fits
}

}  // namespace tavo::ml::scene
