/*
 * Checks that parse_client_selection_text turns free text into the list of photo codes it names.
 * One test reads its inputs and expected codes from a JSON fixture, the other from an inline
 * table, and both compare whole vectors, so order and repeats count.
 */
#include "desktop/analysis/client_selection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

namespace tavo::desktop {
namespace {

using V = std::vector<std::string>;

// The front-end's parser reads the same table, so the two agree.
TEST(ClientSelection, SharedTableOfTextsAndCodes) {
    std::ifstream in(TAVO_FRONTEND_FIXTURES "/client-selection-codes.json");
    ASSERT_TRUE(in.good());
    const auto table = nlohmann::json::parse(in);
    ASSERT_FALSE(table.at("cases").empty());
    for (const auto& c : table.at("cases")) {
        const std::string input = c.at("input").get<std::string>();
        EXPECT_EQ(parse_client_selection_text(input), c.at("codes").get<V>()) << input;
    }
}

TEST(ClientSelection, RulesOfContextAndTokens) {
    // The context decides for short numbers: "lấy 7" yields nothing, while "#7" and "ảnh 7" yield
    // 0007. Codes are padded to four digits, longer ones stay as they are, and "0007 7" names one
    // code.
    const struct {
        std::string_view input;
        V codes;
    } cases[] = {
        {"lấy 7", {}},
        {"lấy #7", {"0007"}},
        {"ảnh 7", {"0007"}},
        {"lấy 123", {"0123"}},
        {"12345", {"12345"}},
        {"0007 7", {"0007"}},
        {"photo.png", {}},
        {".jpg", {}},
        {"#", {}},
        {"ảnh_01", {}},
        {"12 hoặc 15", {"0012", "0015"}},
        {"tấm 9 và 10", {"0009", "0010"}},
        {"0123.", {"0123"}},
        {"...0123", {"0123"}},
        {"  \t\u3000 ", {}},
        {"", {}},
        {"IMG-0001.CR3\u00A0DSC_0002.nef", {"img-0001", "dsc_0002"}},
        {"20 ảnh", {}},
        {"\u201cDSC_0005\u201d", {"dsc_0005"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_client_selection_text(c.input), c.codes) << c.input;
}

}  // namespace
}  // namespace tavo::desktop
