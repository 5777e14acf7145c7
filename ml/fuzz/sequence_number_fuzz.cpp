// Fuzz target: any bytes as a photo's path. The sequence number is either an error or
// four bytes of valid UTF-8 taken from the path; the file number, when there is one, lies
// in 1 to 9999 and comes with the four-byte prefix of the same name; the parent folder and
// the extension are valid UTF-8 pieces of the path.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "ml/edit_consistency/dcf_order.hpp"
#include "ml/pseudo_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto contained = [&](const std::string& part) {
        return tavo::base::is_valid_utf8(part) && text.find(part) != std::string::npos;
    };
    if (auto parent = tavo::ml::asset_parent_dir(text); parent.ok() && !contained(*parent))
        std::abort();
    if (auto ext = tavo::ml::asset_extension(text); ext.ok() && !contained(*ext)) std::abort();
    if (auto number = tavo::ml::dcf_sequence_number(text); number.ok()) {
        if (number->number == 0 || number->number > 9999) std::abort();
        if (number->prefix.size() != 4 || !contained(number->prefix)) std::abort();
    }
    // The same bytes as a list of paths, one per line: ordered, every position once.
    std::vector<std::string> paths;
    for (std::size_t from = 0; from <= text.size();) {
        const auto nl = text.find('\n', from);
        paths.push_back(text.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
        if (nl == std::string::npos) break;
        from = nl + 1;
    }
    if (auto order = tavo::ml::order_dcf_sequence(paths); order.ok()) {
        std::vector<bool> seen(paths.size(), false);
        if (order->size() != paths.size()) std::abort();
        for (std::size_t p : *order) {
            if (p >= paths.size() || seen[p]) std::abort();
            seen[p] = true;
        }
    }
    auto got = tavo::ml::sequence_number_from_path(text);
    if (!got.ok()) return 0;
    if (got->size() != 4 || !tavo::base::is_valid_utf8(*got)) std::abort();
    if (text.find(*got) == std::string::npos) std::abort();
    return 0;
}
