// The processor's brand text as /proc/cpuinfo lists it.

#include "os/cpu.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tavo::os {
namespace {

TEST(CpuBrandTest, FirstModelNameOfTheListing) {
    struct Case {
        const char* text;
        const char* brand;
    } cases[] = {
        {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ "
         "2.20GHz\nprocessor\t: 1\nmodel name\t: Second CPU\n",
         "Intel(R) Xeon(R) CPU @ 2.20GHz"},
        // "model" alone is another key, and a name may itself hold colons.
        {"model\t\t: 85\nmodel name\t: Chip: rev 2  \r\n", "Chip: rev 2"},
        {"model name : Last line without newline", "Last line without newline"},
        // Processors that list no name (many ARM boards) and an empty listing.
        {"processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\n", "Unknown"},
        {"", "Unknown"},
        {"model name\t:\n", "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cpu_brand_from_cpuinfo(c.text), c.brand) << c.text;
    }
}

TEST(CpuBrandTest, UnreadableListingIsUnknown) {
    EXPECT_EQ(cpu_brand(std::filesystem::path("/nonexistent/cpuinfo")), "Unknown");
    // A folder where the file is expected cannot be read as text either.
    EXPECT_EQ(cpu_brand(std::filesystem::temp_directory_path()), "Unknown");
    EXPECT_FALSE(cpu_brand().empty());
}

}  // namespace
}  // namespace tavo::os
