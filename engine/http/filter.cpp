/*
 * Decides whether a request fits a route and pulls typed values out of its path, headers, query
 * and body. A leaf filter's apply either fills `out` and returns Pass, fills `rejection` and
 * returns Reject, or returns NeedBody when the body has not been loaded yet. Path filters move a
 * position kept on the request, so AnyOfNode rewinds it before each alternative it tries and
 * merges the rejections if none replies. Query text is split and decoded once by
 * QueryParams::parse, and the typed getters then work from those pairs.
 */
#include "engine/http/filter.hpp"

#include <algorithm>

#include <charconv>
#include <functional>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "engine/http/json_reader.hpp"

namespace tavo::engine::http {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::http";

// "or" over any number of alternatives, tried in order from the same path position. Most
// alternatives are routes that first need a fixed segment: a request is offered only to
// those its next segment names, and to the ones that need none, still in order. The others
// would have refused it as not found, which adds nothing to the combined rejection, so the
// answer is the same as trying every one; the cost no longer grows with the route count.
class AnyOfNode final : public FilterNode {
  public:
    // Indexes the alternatives in two passes. The keys must all exist before the second pass,
    // since an alternative without a fixed segment is added to every list, including those of
    // literals that come later. For alternatives needing "a", nothing and "b", the lists become a:
    // 0, 1 and b: 1, 2, with 1 alone in unfixed_.
    explicit AnyOfNode(std::vector<BoxedFilter> alternatives)
        : alternatives_(std::move(alternatives)) {
        std::vector<std::optional<std::string_view>> leading;
        leading.reserve(alternatives_.size());
        for (const auto& alternative : alternatives_) {
            leading.push_back(alternative.leading_segment());
            if (leading.back()) by_segment_.try_emplace(std::string(*leading.back()));
        }
        for (std::size_t i = 0; i < alternatives_.size(); ++i) {
            if (!leading[i]) {
                unfixed_.push_back(i);
                for (auto& [literal, indices] : by_segment_) indices.push_back(i);
            } else {
                by_segment_.find(*leading[i])->second.push_back(i);
            }
        }
        // One unfixed alternative is enough to leave common_ empty: the group could then match
        // other segments, and an enclosing node must not index it under a single one.
        if (!alternatives_.empty() && unfixed_.empty() && by_segment_.size() == 1) {
            common_ = by_segment_.begin()->first;
        }
    }

    // A dry run of the alternatives: no rejection as soon as one of them has no objection, else
    // all their rejections combined. The path position is put back on each way out, so apply
    // starts from where precheck did.
    std::optional<Rejection> precheck(Request& request) const override {
        const auto start = request.path_pos();
        Rejection combined;
        for (const std::size_t i : candidates(request)) {
            request.set_path_pos(start);
            auto rejection = alternatives_[i].precheck(request);
            if (!rejection) {
                request.set_path_pos(start);
                return std::nullopt;
            }
            combined.combine(std::move(*rejection));
        }
        request.set_path_pos(start);
        return combined;
    }

    boost::asio::awaitable<Outcome> apply(Request& request) const override {
        const auto start = request.path_pos();
        Rejection combined;
        for (const std::size_t i : candidates(request)) {
            const auto& alternative = alternatives_[i];
            request.set_path_pos(start);
            // The cheap check comes first, so an alternative that already refuses here costs no
            // coroutine.
            if (auto rejection = alternative.precheck(request)) {
                combined.combine(std::move(*rejection));
                continue;
            }
            // precheck may have moved the position, for instance past a matched segment, and apply
            // has to see the path from the same start.
            request.set_path_pos(start);
            auto outcome = co_await alternative.apply(request);
            // The first reply wins, even an error reply, and later alternatives are not tried. The
            // position stays where that alternative left it.
            if (outcome.is_reply()) co_return outcome;
            combined.combine(std::move(outcome.rejection()));
        }
        request.set_path_pos(start);
        co_return Outcome(std::move(combined));
    }

    void describe(std::vector<RouteDescription>& out) const override {
        for (const auto& alternative : alternatives_) alternative.describe(out);
    }

    [[nodiscard]] std::optional<std::string_view> leading_segment() const override {
        return common_;
    }

    [[nodiscard]] const std::vector<BoxedFilter>& alternatives() const { return alternatives_; }

  private:
    struct Hash {
        using is_transparent = void;
        // Together with std::equal_to<>, the transparent hash lets candidates() look up a
        // string_view without building a std::string for each request.
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };

    // The alternatives that may take the request, in their order.
    [[nodiscard]] const std::vector<std::size_t>& candidates(const Request& request) const {
        // The segment is compared undecoded, exactly as SegmentFilter compares it; the index and
        // the filter must agree, or a route could be skipped that would have matched. A path with
        // no segment left, or one no route names, falls through to unfixed_.
        if (const auto segment = request.peek_segment()) {
            const auto found = by_segment_.find(*segment);
            if (found != by_segment_.end()) return found->second;
        }
        return unfixed_;
    }

    std::vector<BoxedFilter> alternatives_;
    // By leading segment: the alternatives needing it and those needing none, in order.
    std::unordered_map<std::string, std::vector<std::size_t>, Hash, std::equal_to<>> by_segment_;
    // Positions in alternatives_ of those that report no leading segment, in ascending order.
    std::vector<std::size_t> unfixed_;
    // The segment every alternative needs, when they all need the same one.
    std::optional<std::string> common_;
};

// Splices a nested AnyOfNode into the outer list, so or_(or_(a, b), c) becomes one node over a, b,
// c with a single index. The node is const and may be shared, so its list is copied; `filter`
// keeps it alive meanwhile.
void append_flattened(std::vector<BoxedFilter>& out, BoxedFilter filter) {
    if (const auto* any = dynamic_cast<const AnyOfNode*>(filter.node().get())) {
        out.insert(out.end(), any->alternatives().begin(), any->alternatives().end());
    } else {
        out.push_back(std::move(filter));
    }
}

// Visible ASCII and horizontal tab only.
bool is_visible_text(std::string_view value) {
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // Refuses DEL (0x7f) and all bytes from 0x80 up; the cast keeps those from turning
        // negative where char is signed. An empty value passes.
        if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return false;
    }
    return true;
}

// Returns -1 for a character that is no hex digit, so callers test for >= 0 before combining two
// digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding: "+" is a space, %XX an escaped byte; a "%" without two hex digits stays.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            // An escaped plus, "%2B", takes the other branch and stays a "+".
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A. Skipping the two digits means decoded
            // output is not scanned again: "%2541" becomes "%41", not "A".
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Path decoding: the same escapes as form_decode, but "+" stays a plus, as it has no special
// meaning in a path.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
            hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// No objection by default; a node that does not override this leaves the decision to apply.
std::optional<Rejection> FilterNode::precheck(Request&) const { return std::nullopt; }

// Wraps an outcome that is already known as an awaitable. It is taken by value so that the
// coroutine frame owns it until it is awaited.
boost::asio::awaitable<Outcome> settled(Outcome outcome) { co_return outcome; }

void FilterNode::describe(std::vector<RouteDescription>&) const {}

// A node that does not say which segment it needs is offered every request that reaches its
// AnyOfNode, so forgetting to override this costs speed but hides no route.
std::optional<std::string_view> FilterNode::leading_segment() const { return std::nullopt; }

std::vector<RouteDescription> describe_routes(const BoxedFilter& tree) {
    std::vector<RouteDescription> out;
    tree.describe(out);
    return out;
}

// `first` is tried before `second`, and flattening keeps that order.
BoxedFilter or_(BoxedFilter first, BoxedFilter second) {
    std::vector<BoxedFilter> alternatives;
    append_flattened(alternatives, std::move(first));
    append_flattened(alternatives, std::move(second));
    return BoxedFilter(std::make_shared<const AnyOfNode>(std::move(alternatives)));
}

// An empty list is allowed and gives a filter that rejects every request.
BoxedFilter any_of(std::vector<BoxedFilter> alternatives) {
    std::vector<BoxedFilter> flat;
    for (auto& a : alternatives) append_flattened(flat, std::move(a));
    return BoxedFilter(std::make_shared<const AnyOfNode>(std::move(flat)));
}

FilterStatus MethodFilter::apply(Request& request, std::optional<Out>& out,
                                 Rejection& rejection) const {
    if (!takes(request.method())) {
        rejection = Rejection::method_not_allowed(std::string(method_name(method)));
        return FilterStatus::Reject;
    }
    out.emplace();
    return FilterStatus::Pass;
}

// A literal containing a slash throws while the route is being built, not when a request comes in.
SegmentFilter::SegmentFilter(std::string lit) : literal(std::move(lit)) {
    if (literal.find('/') != std::string::npos) {
        throw std::invalid_argument(fmt::format(
            "exact path segments should not contain a slash: {}", base::debug_quoted(literal)));
    }
}

FilterStatus SegmentFilter::apply(Request& request, std::optional<Out>& out,
                                  Rejection& rejection) const {
    const auto seg = request.peek_segment();
    if (!seg || *seg != literal) {
        rejection = Rejection::not_found();
        return FilterStatus::Reject;
    }
    // The segment is consumed only after it matched; a rejected request keeps its position.
    request.skip_segment();
    out.emplace();
    return FilterStatus::Pass;
}

FilterStatus UuidParamFilter::apply(Request& request, std::optional<Out>& out,
                                    Rejection& rejection) const {
    const auto seg = request.peek_segment();
    if (!seg || seg->empty()) {
        rejection = Rejection::not_found();
        return FilterStatus::Reject;
    }
    // Decoding comes before parsing, so a UUID whose hyphens arrive as "%2D" is still accepted. A
    // segment that is no UUID counts as not found rather than as a bad request, just like a
    // literal that differs.
    auto id = base::Uuid::parse(percent_decode(*seg));
    if (!id.ok()) {
        rejection = Rejection::not_found();
        return FilterStatus::Reject;
    }
    request.skip_segment();
    out.emplace(*id);
    return FilterStatus::Pass;
}

FilterStatus EndFilter::apply(Request& request, std::optional<Out>& out,
                              Rejection& rejection) const {
    if (!request.path_done()) {
        rejection = Rejection::not_found();
        return FilterStatus::Reject;
    }
    out.emplace();
    return FilterStatus::Pass;
}

// Looks only at which headers are present, not at their values. The length test demands at least
// one character after the ten of "sec-fetch-", as in "sec-fetch-mode".
bool sent_by_a_page(const Request& request) {
    for (const auto& [name, value] : request.headers()) {
        if (iequals(name, "origin") || iequals(name, "referer")) return true;
        if (name.size() > 10 && iequals(std::string_view(name).substr(0, 10), "sec-fetch-"))
            return true;
    }
    return false;
}

FilterStatus WindowOrProgramFilter::apply(Request& request, std::optional<Out>& out,
                                          Rejection& rejection) const {
    // A request from the window passes whatever headers it has; any other passes only if it
    // carries none of the headers that sent_by_a_page looks for.
    if (!request.from_window() && sent_by_a_page(request)) {
        rejection = Rejection::cors_forbidden("only the application may ask for this");
        return FilterStatus::Reject;
    }
    out.emplace();
    return FilterStatus::Pass;
}

FilterStatus ExactHeaderFilter::apply(Request& request, std::optional<Out>& out,
                                      Rejection& rejection) const {
    const auto v = request.header(name);
    if (!v) {
        rejection = Rejection::missing_header(name);
        return FilterStatus::Reject;
    }
    // The value must match byte for byte, case included; a parameter or extra space makes it
    // invalid.
    if (*v != value) {
        rejection = Rejection::invalid_header(name);
        return FilterStatus::Reject;
    }
    out.emplace();
    return FilterStatus::Pass;
}

FilterStatus TextHeaderFilter::apply(Request& request, std::optional<Out>& out,
                                     Rejection& rejection) const {
    const auto v = request.header(name);
    if (!v) {
        rejection = Rejection::missing_header(name);
        return FilterStatus::Reject;
    }
    if (!is_visible_text(*v)) {
        rejection = Rejection::invalid_header(name);
        return FilterStatus::Reject;
    }
    out.emplace(std::string(*v));
    return FilterStatus::Pass;
}

FilterStatus UuidHeaderFilter::apply(Request& request, std::optional<Out>& out,
                                     Rejection& rejection) const {
    const auto v = request.header(name);
    if (!v) {
        rejection = Rejection::missing_header(name);
        return FilterStatus::Reject;
    }
    // A value with characters outside visible text is not parsed but turned into a failed result,
    // so both failures share the branch below. Unlike a bad UUID in the path, this is an invalid
    // header, not a not-found.
    auto id =
        is_visible_text(*v) ? base::Uuid::parse(*v) : base::Result<base::Uuid>(base::Error(""));
    if (!id.ok()) {
        rejection = Rejection::invalid_header(name);
        return FilterStatus::Reject;
    }
    out.emplace(*id);
    return FilterStatus::Pass;
}

FilterStatus ContentLengthLimitFilter::apply(Request& request, std::optional<Out>& out,
                                             Rejection& rejection) const {
    const auto v = request.header("content-length");
    if (!v) {
        rejection = Rejection::length_required();
        return FilterStatus::Reject;
    }
    std::uint64_t length = 0;
    const auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), length);
    // Must be tested before the general error check: a number too big for 64 bits is well formed
    // but surely over the limit, so it is answered as too large rather than as an invalid header.
    if (ec == std::errc::result_out_of_range) {
        rejection = Rejection::payload_too_large();
        return FilterStatus::Reject;
    }
    // from_chars stops at the first character it cannot use, so "12abc" yields 12 with `ptr` short
    // of the end. A sign, as in "+5" or "-5", is refused as well.
    if (ec != std::errc() || ptr != v->data() + v->size() || v->empty()) {
        rejection = Rejection::invalid_header("content-length");
        return FilterStatus::Reject;
    }
    if (length > limit) {
        rejection = Rejection::payload_too_large();
        return FilterStatus::Reject;
    }
    // A length equal to the limit passes. The limit is also set on the request, so it does not
    // rest on the header alone.
    request.set_body_limit(limit);
    out.emplace();
    return FilterStatus::Pass;
}

// Unlike ContentLengthLimitFilter, this needs no Content-Length header and does not reject; it
// only records the limit.
FilterStatus BodyLimitFilter::apply(Request& request, std::optional<Out>& out,
                                    Rejection& /*rejection*/) const {
    request.set_body_limit(limit);
    out.emplace();
    return FilterStatus::Pass;
}

FilterStatus JsonApiBodyFilter::apply(Request& request, std::optional<Out>& out,
                                      Rejection& rejection) const {
    // Nothing has been changed at this point, so apply can simply run again from the top once the
    // body is there.
    if (!request.body_loaded()) return FilterStatus::NeedBody;
    auto doc = parse_jsonapi_document(request.body());
    if (!doc.ok()) {
        // Why the body is not a document is not kept: the client gets one fixed answer.
        rejection = Rejection::custom(std::string(kJsonApiBodyError));
        return FilterStatus::Reject;
    }
    out.emplace(std::move(*doc));
    return FilterStatus::Pass;
}

bool is_json_content_type(std::string_view content_type, JsonBodyRules rules) {
    // The media type without its parameters, compared without regard to case.
    auto essence = content_type.substr(0, content_type.find(';'));
    while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) {
        essence.remove_suffix(1);
    }
    while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) {
        essence.remove_prefix(1);
    }
    if (iequals(essence, "application/json")) return true;
    if (!rules.plus_json_types) return false;
    constexpr std::string_view kType = "application/";
    constexpr std::string_view kSuffix = "+json";
    // At least one character must stand between the 12 of "application/" and the 5 of "+json", so
    // "application/+json" with its 17 is refused. The check also keeps the two substr calls below
    // in range and from overlapping.
    if (essence.size() <= kType.size() + kSuffix.size()) return false;
    if (!iequals(essence.substr(0, kType.size()), kType)) return false;
    if (!iequals(essence.substr(essence.size() - kSuffix.size()), kSuffix)) return false;
    // A subtype is one token: no space, slash or further separator inside it.
    const auto subtype = essence.substr(kType.size());
    return std::all_of(subtype.begin(), subtype.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 32 && u < 127 &&
               std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
    });
}

FilterStatus read_json_body(Request& request, Json& value, Rejection& rejection,
                            JsonBodyRules rules) {
    // A missing content type is accepted; a wrong one is refused before the body is asked for.
    // `value` is written only on success.
    if (const auto ct = request.header("content-type")) {
        if (!is_json_content_type(*ct, rules)) {
            rejection = Rejection::unsupported_media_type();
            return FilterStatus::Reject;
        }
    }
    if (!request.body_loaded()) return FilterStatus::NeedBody;
    auto parsed = rules.refuse_duplicate_keys ? read_plain_json(request.body())
                                              : read_json(request.body(), false);
    if (!parsed.ok()) {
        reject_json_body(parsed.error().message(), rejection);
        return FilterStatus::Reject;
    }
    value = std::move(*parsed);
    return FilterStatus::Pass;
}

void reject_json_body(std::string_view error, Rejection& rejection) {
    TAVO_DEBUG(kTarget, "request json body error: {}", error);
    // `error` may view text owned by the caller's parse result, so the rejection gets its own
    // copy.
    rejection = Rejection::body_deserialize_error(std::string(error));
}

QueryParams QueryParams::parse(std::string_view text) {
    QueryParams out;
    std::size_t start = 0;
    // The bound is <= because the last item ends at text.size(), after which `start` is one past
    // it and the loop stops. An empty text takes one turn and adds nothing.
    while (start <= text.size()) {
        auto amp = text.find('&', start);
        if (amp == std::string_view::npos) amp = text.size();
        const auto item = text.substr(start, amp - start);
        if (!item.empty()) {
            // Splitting precedes decoding, so an escaped "%26" or "%3D" stays part of its key or
            // value. Only the first "=" separates: "a=b=c" gives the value "b=c".
            const auto eq = item.find('=');
            if (eq == std::string_view::npos) {
                out.pairs_.emplace_back(form_decode(item), std::string());
                // raw_values_ must grow with pairs_ in both branches, since single_raw reads the
                // two by the same index. A key without "=" is stored like one with an empty value.
                out.raw_values_.emplace_back();
            } else {
                out.pairs_.emplace_back(form_decode(item.substr(0, eq)),
                                        form_decode(item.substr(eq + 1)));
                out.raw_values_.emplace_back(item.substr(eq + 1));
            }
        }
        start = amp + 1;
    }
    return out;
}

// The getters return an empty optional for an absent key, not an error; this builds the error for
// a key that has to be there.
base::Error QueryParams::missing_field(std::string_view key) {
    return base::Error::format("missing field `{}`", key);
}

// Scans all pairs instead of stopping at the first match, so a repeated key is an error even when
// its values are equal. The returned view points into pairs_ and must not outlive this object.
base::Result<std::optional<std::string_view>> QueryParams::single(std::string_view key) const {
    std::optional<std::string_view> found;
    for (const auto& [k, v] : pairs_) {
        if (k != key) continue;
        if (found) return base::Error::format("duplicate field `{}`", key);
        found = v;
    }
    return found;
}

base::Result<std::optional<std::pair<std::string_view, std::string_view>>> QueryParams::single_raw(
    std::string_view key) const {
    std::optional<std::pair<std::string_view, std::string_view>> found;
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        if (pairs_[i].first != key) continue;
        if (found) return base::Error::format("duplicate field `{}`", key);
        found.emplace(pairs_[i].second, raw_values_[i]);
    }
    return found;
}

base::Result<std::optional<std::string>> QueryParams::get_string(std::string_view key) const {
    TAVO_TRY(const auto v, single(key));
    // An absent key gives an empty optional, while "key=" gives an optional holding an empty
    // string.
    if (!v) return std::optional<std::string>();
    return std::optional<std::string>(std::string(*v));
}

base::Result<std::optional<bool>> QueryParams::get_bool(std::string_view key) const {
    TAVO_TRY(const auto v, single(key));
    if (!v) return std::optional<bool>();
    // Only these two lowercase spellings count; "1", "True" and a key without a value are errors.
    if (*v == "true") return std::optional<bool>(true);
    if (*v == "false") return std::optional<bool>(false);
    return base::Error::format("invalid value `{}` for field `{}`: expected a boolean", *v, key);
}

namespace {
template <typename T>
base::Result<std::optional<T>> parse_number(std::optional<std::string_view> v, std::string_view key,
                                            std::string_view expected) {
    if (!v) return std::optional<T>();
    T out{};
    const auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
    // The whole text has to be one number: "12x", an empty value and a number outside T's range
    // all end in this error.
    if (v->empty() || ec != std::errc() || ptr != v->data() + v->size()) {
        return base::Error::format("invalid value `{}` for field `{}`: expected {}", *v, key,
                                   expected);
    }
    return std::optional<T>(out);
}
}  // namespace

base::Result<std::optional<std::int64_t>> QueryParams::get_i64(std::string_view key) const {
    TAVO_TRY(const auto v, single(key));
    return parse_number<std::int64_t>(v, key, "an integer");
}

namespace {
// A leading "+" of an unsigned number reaches the reader as a space once form-decoded; the
// text as sent tells a "+" (or "%2B") from an escaped space.
template <typename T>
base::Result<std::optional<T>> parse_unsigned(
    std::optional<std::pair<std::string_view, std::string_view>> v, std::string_view key) {
    if (!v) return std::optional<T>();
    auto [decoded, raw] = *v;
    // For "+5" the decoded text is " 5" and for "%2B5" it is "+5"; dropping one character leaves
    // "5" either way. "%205" also decodes to " 5" but is left alone here, so the space makes
    // parse_number refuse it.
    if (raw.starts_with('+') || raw.starts_with("%2B") || raw.starts_with("%2b")) {
        decoded.remove_prefix(1);
        // For "+%2B5" the decoded text is now "+5", which from_chars refuses anyway; going back to
        // `raw` makes the error quote the value as it was sent.
        if (decoded.starts_with('+')) decoded = raw;  // a second sign: refused below
    }
    return parse_number<T>(decoded, key, "an unsigned integer");
}
}  // namespace

base::Result<std::optional<std::uint64_t>> QueryParams::get_u64(std::string_view key) const {
    TAVO_TRY(const auto v, single_raw(key));
    return parse_unsigned<std::uint64_t>(v, key);
}

base::Result<std::optional<std::uint32_t>> QueryParams::get_u32(std::string_view key) const {
    TAVO_TRY(const auto v, single_raw(key));
    // The type sets the range: 4294967295 is the largest value taken, and 4294967296 is an error
    // rather than wrapping round.
    return parse_unsigned<std::uint32_t>(v, key);
}

base::Result<std::optional<double>> QueryParams::get_f64(std::string_view key) const {
    TAVO_TRY(const auto v, single(key));
    // The default from_chars format takes exponents, so "1e3" gives 1000, and it also takes "inf"
    // and "nan".
    return parse_number<double>(v, key, "a number");
}

base::Result<std::optional<base::Uuid>> QueryParams::get_uuid(std::string_view key) const {
    TAVO_TRY(const auto v, single(key));
    if (!v) return std::optional<base::Uuid>();
    auto id = base::Uuid::parse(*v);
    if (!id.ok()) {
        return base::Error::format("invalid value `{}` for field `{}`: expected a UUID", *v, key);
    }
    return std::optional<base::Uuid>(*id);
}

// Makes a missing query string look like an empty one, so QueryParams::parse yields no pairs and
// each key is simply absent.
std::string_view query_text_or_empty(const Request& request) {
    const auto q = request.query();
    if (!q) {
        TAVO_TRACE(kTarget, "route was called without a query string, defaulting to empty");
        return {};
    }
    return *q;
}

void reject_query(std::string_view query, const base::Error& error, Rejection& rejection) {
    TAVO_DEBUG(kTarget, "failed to decode query string '{}': {}", query, error.chain());
    // A refusal that carries its own 400 (a path the request-path check refused) tells the
    // client which value is wrong and why; a value that does not read as its type keeps the
    // plain answer.
    rejection = error.status() == 400 ? Rejection::invalid_query(error.message())
                                      : Rejection::invalid_query();
}

// The checks run in a fixed order and the first that fails picks the rejection, so a plain GET
// without a Connection header is told about that header.
FilterStatus WsUpgradeFilter::apply(Request& request, std::optional<Out>& out,
                                    Rejection& rejection) const {
    if (request.method() != Method::Get) {
        rejection = Rejection::method_not_allowed();
        return FilterStatus::Reject;
    }
    const auto connection = request.header("connection");
    if (!connection) {
        rejection = Rejection::missing_header("connection");
        return FilterStatus::Reject;
    }
    bool has_upgrade = false;
    std::size_t start = 0;
    // Connection is a comma-separated list: "keep-alive, Upgrade" yields "keep-alive" and "
    // Upgrade", and the second matches once trimmed, whatever its case.
    while (start <= connection->size()) {
        auto comma = connection->find(',', start);
        if (comma == std::string_view::npos) comma = connection->size();
        auto token = connection->substr(start, comma - start);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
            token.remove_prefix(1);
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
            token.remove_suffix(1);
        if (iequals(token, "upgrade")) has_upgrade = true;
        start = comma + 1;
    }
    if (!has_upgrade) {
        rejection = Rejection::missing_connection_upgrade();
        return FilterStatus::Reject;
    }
    const auto upgrade = request.header("upgrade");
    if (!upgrade) {
        rejection = Rejection::missing_header("upgrade");
        return FilterStatus::Reject;
    }
    if (!iequals(*upgrade, "websocket")) {
        rejection = Rejection::invalid_header("upgrade");
        return FilterStatus::Reject;
    }
    const auto version = request.header("sec-websocket-version");
    if (!version) {
        rejection = Rejection::missing_header("sec-websocket-version");
        return FilterStatus::Reject;
    }
    if (*version != "13") {
        rejection = Rejection::invalid_header("sec-websocket-version");
        return FilterStatus::Reject;
    }
    // Only the key's presence is checked here, not its content.
    if (!request.header("sec-websocket-key")) {
        rejection = Rejection::missing_header("sec-websocket-key");
        return FilterStatus::Reject;
    }
    // Passing does not switch protocols yet; it only hands on a WsUpgrade made from what the
    // request offers.
    out.emplace(WsUpgrade{request.upgradable()});
    return FilterStatus::Pass;
}

}  // namespace tavo::engine::http
