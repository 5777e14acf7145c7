#include "xmp/tests/xmp_oracle.hpp"

#include <exempi/xmp.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "base/json_text.hpp"

namespace tavo::xmp::testing {

namespace {

void init_toolkit() {
    static std::once_flag once;
    std::call_once(once, [] { ASSERT_TRUE(xmp_init()); });
}

// exiftool prints a value that looks like a number without quotes, and a text such as a
// build's commit id ("8554e325") can look like one too large for a double, which the JSON
// parser refuses: such numbers are texts.
std::string quote_overflowing_numbers(std::string_view json_text) {
    return base::json::replace_overflowing_numbers(
        json_text, [](std::string_view literal, bool) { return '"' + std::string(literal) + '"'; });
}

}  // namespace

std::optional<std::string> xmp_toolkit_refusal(std::string_view packet) {
    init_toolkit();
    XmpPtr xmp = xmp_new(packet.data(), packet.size());
    if (xmp == nullptr) return fmt::format("refused with toolkit error {}", xmp_get_error());
    xmp_free(xmp);
    return std::nullopt;
}

std::optional<std::string> xmp_toolkit_property(std::string_view packet, const char* schema,
                                                const char* path) {
    init_toolkit();
    XmpPtr xmp = xmp_new(packet.data(), packet.size());
    if (xmp == nullptr) return std::nullopt;
    XmpStringPtr value = xmp_string_new();
    std::optional<std::string> out;
    if (xmp_get_property(xmp, schema, path, value, nullptr)) out = xmp_string_cstr(value);
    xmp_string_free(value);
    xmp_free(xmp);
    return out;
}

nlohmann::json exiftool_read(const std::filesystem::path& file, ExiftoolForm form) {
    // Test paths are temporary folders of our own; quoting keeps their spaces intact.
    const std::string command =
        fmt::format("exiftool -j -G1 -n{} '{}' 2>&1",
                    form == ExiftoolForm::Structures ? " -struct" : "", file.string());
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot start exiftool";
        return nullptr;
    }
    std::string out;
    std::array<char, 4096> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
        out.append(buffer.data(), n);
    }
    const int status = ::pclose(pipe);
    if (status != 0) {
        ADD_FAILURE() << "exiftool failed (install libimage-exiftool-perl): " << out;
        return nullptr;
    }
    auto parsed = nlohmann::json::parse(quote_overflowing_numbers(out), nullptr, false);
    if (!parsed.is_array() || parsed.size() != 1) {
        ADD_FAILURE() << "exiftool output: " << out;
        return nullptr;
    }
    return parsed[0];
}

}  // namespace tavo::xmp::testing
