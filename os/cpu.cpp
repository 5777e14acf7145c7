/*
 * Finds the processor's name by scanning cpuinfo text line by line. The overload with a path reads
 * the whole file and hands the text to cpu_brand_from_cpuinfo, and the one without arguments
 * supplies /proc/cpuinfo. A missing file, entry or name ends in kUnknownCpuBrand.
 */
#include "os/cpu.hpp"

#include <fstream>
#include <sstream>

namespace tavo::os {
namespace {

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

}  // namespace

std::string cpu_brand_from_cpuinfo(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Only the first colon splits the line, so a brand that holds a colon itself stays whole.
        // Trimming then drops the padding around key and value: "model name\t: X" gives "model
        // name" and "X".
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (trim(line.substr(0, colon)) != "model name") continue;
        const auto brand = trim(line.substr(colon + 1));
        // A listed processor without a name says nothing more than no entry at all.
        if (brand.empty()) return kUnknownCpuBrand;
        return std::string(brand);
    }
    return kUnknownCpuBrand;
}

std::string cpu_brand(const std::filesystem::path& cpuinfo) {
    std::ifstream in(cpuinfo);
    if (!in) return kUnknownCpuBrand;
    std::ostringstream text;
    text << in.rdbuf();
    return cpu_brand_from_cpuinfo(text.str());
}

std::string cpu_brand() { return cpu_brand("/proc/cpuinfo"); }

}  // namespace tavo::os
