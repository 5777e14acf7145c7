/*
 * Checks how a packet's current develop settings become a new saved snapshot, and how snapshots
 * are found by name. Source packets are parsed from small XML fragments. migrate_saved_settings
 * returns a separate packet and leaves its source as it was, while the find functions return
 * one-based positions in crss:SavedSettings. Captured log lines show which branch was taken, so a
 * capture has to exist before the call it observes.
 */
#include "xmp/snapshots.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "test_support.hpp"
#include "xmp/summary.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::xmp {
namespace {

using testing::xmp_doc;

// Builds one item for the SavedSettings bag; the caller supplies the bag around it. Both values go
// in unescaped, so they must not contain XML special characters.
std::string snapshot(const std::string& name, const std::string& exposure) {
    return "<rdf:li rdf:parseType=\"Resource\"><crss:Name>" + name +
           "</crss:Name><crss:Type>Snapshot</crss:Type><crss:Parameters "
           "rdf:parseType=\"Resource\"><crs:Exposure2012>" +
           exposure + "</crs:Exposure2012></crss:Parameters></rdf:li>";
}

// Uses EXPECT because ASSERT returns without a value and does not compile in a function that
// returns a packet.
XmpPacket parse(const std::string& attributes, const std::string& children = "") {
    auto packet = try_from_str(xmp_doc(attributes, children));
    EXPECT_TRUE(packet.ok());
    return std::move(packet).value();
}

// The index starts at 1. An index past the last snapshot gives no value, which the tests use to
// prove where the list ends.
std::optional<std::string> name_at(const XmpPacket& p, int index) {
    return p.get_text(ns::crss, fmt::format("crss:SavedSettings[{}]/crss:Name", index));
}

TEST(MigrateSavedSettings, NewSnapshotFirstOthersRenumberedSameNameExcluded) {
    // The source mixes the shapes that must move: a simple value, a table, a structure and an
    // ordered array. Its snapshots are A, C, B, and the new one is also named B, so the result
    // should be the new B, then A, then C.
    auto source = parse(
        "crs:Exposure2012=\"+1.00\" xmp:Rating=\"4\" crs:Table_0A1B=\"00000\"",
        "<crs:Look rdf:parseType=\"Resource\"><crs:Name>Adobe Color</crs:Name></crs:Look>"
        "<crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>255, 255</rdf:li></rdf:Seq>"
        "</crs:ToneCurvePV2012>"
        "<dc:subject "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><rdf:Bag><rdf:li>wedding</rdf:li>"
        "</rdf:Bag></dc:subject>"
        "<crss:SavedSettings><rdf:Bag>" +
            snapshot("A", "+0.10") + snapshot("C", "+0.20") + snapshot("B", "+0.30") +
            "</rdf:Bag></crss:SavedSettings>");
    base::log::ScopedCapture capture;
    auto migrated = migrate_saved_settings(source, "B");
    ASSERT_TRUE(migrated.ok()) << migrated.error().chain();
    const auto& d = *migrated;

    EXPECT_EQ(name_at(d, 1), "B");
    EXPECT_EQ(d.get_text(ns::crss, "crss:SavedSettings[1]/crss:Type"), "Snapshot");
    // The value comes from the top level of the source (+1.00), not from the old snapshot B
    // (+0.30).
    EXPECT_EQ(d.get_text(ns::crss, "crss:SavedSettings[1]/crss:Parameters/crs:Exposure2012"),
              "+1.00");
    // Look keeps its crs prefix, but its name field, written as crs:Name in the source, is found
    // under crss after the move.
    EXPECT_EQ(d.get_text(ns::crss, "crss:SavedSettings[1]/crss:Parameters/crs:Look/crss:Name"),
              "Adobe Color");
    EXPECT_EQ(
        d.get_array_item(ns::crss, "crss:SavedSettings[1]/crss:Parameters/crs:ToneCurvePV2012", 2),
        "255, 255");
    // Tables go to the top level of the crss namespace and not into the snapshot's parameters.
    EXPECT_EQ(d.get_text(ns::crss, "Table_0A1B"), "00000");
    EXPECT_FALSE(d.exists(ns::crs, "Exposure2012"));
    EXPECT_FALSE(d.exists(ns::crs, "Table_0A1B"));
    // Other namespaces stay at their own paths.
    EXPECT_EQ(d.get_text(ns::xmp, "Rating"), "4");
    EXPECT_EQ(d.get_array_item(ns::dc, "dc:subject", 1), "wedding");
    // Existing snapshots follow from index 2; the one named like the new one is gone.
    EXPECT_EQ(name_at(d, 2), "A");
    EXPECT_EQ(d.get_text(ns::crss, "crss:SavedSettings[2]/crss:Parameters/crs:Exposure2012"),
              "+0.10");
    EXPECT_EQ(name_at(d, 3), "C");
    EXPECT_EQ(d.get_text(ns::crss, "crss:SavedSettings[3]/crss:Parameters/crs:Exposure2012"),
              "+0.20");
    // Three old snapshots plus the new one, less the excluded duplicate, leave three.
    EXPECT_FALSE(name_at(d, 4).has_value());
    EXPECT_TRUE(capture->contains(
        base::log::Level::Trace, "Excluding existing snapshot at index 3 with duplicate name 'B'"));
    // The source is only read.
    EXPECT_EQ(source.get_text(ns::crs, "Exposure2012"), "+1.00");
    EXPECT_EQ(name_at(source, 3), "B");
}

TEST(MigrateSavedSettings, SourceWithoutSnapshotsGivesOneSnapshot) {
    auto source = parse("crs:Exposure2012=\"-0.50\"");
    auto migrated = migrate_saved_settings(source, "Edit (via TavoCore )");
    ASSERT_TRUE(migrated.ok());
    EXPECT_EQ(name_at(*migrated, 1), "Edit (via TavoCore )");
    EXPECT_FALSE(name_at(*migrated, 2).has_value());
    EXPECT_EQ(
        migrated->get_text(ns::crss, "crss:SavedSettings[1]/crss:Parameters/crs:Exposure2012"),
        "-0.50");
}

TEST(FindSnapshotIndexByName, LowestIndexAndSuffixRetry) {
    // The same name stands at positions 2 and 4, so the search must stop at the first match.
    // Matching is exact: neither the bare "Warm" nor a lower-case "y" finds anything.
    auto packet =
        parse("", "<crss:SavedSettings><rdf:Bag>" + snapshot("X", "0") +
                      snapshot("Warm (via TavoCore )", "0") + snapshot("Y", "0") +
                      snapshot("Warm (via TavoCore )", "0") + "</rdf:Bag></crss:SavedSettings>");
    EXPECT_EQ(find_snapshot_index_by_name(packet, "Warm (via TavoCore )"), 2);
    EXPECT_EQ(find_snapshot_index_by_name(packet, "Y"), 3);
    EXPECT_EQ(find_snapshot_index_by_name(packet, "Warm"), std::nullopt);
    EXPECT_EQ(find_snapshot_index_by_name(packet, "y"), std::nullopt);

    base::log::ScopedCapture capture;
    EXPECT_EQ(find_snapshot_index_by_name_or_suffix(packet, "Warm"), 2);
    EXPECT_TRUE(
        capture->contains(base::log::Level::Debug,
                          "Snapshot 'Warm' not found, trying with suffix: 'Warm (via TavoCore )'"));
    // The first lookup logged the same words, so the capture is emptied before checking that a
    // name which already ends in the suffix gets no second search.
    capture->clear();
    EXPECT_EQ(find_snapshot_index_by_name_or_suffix(packet, "Cold (via TavoCore )"), std::nullopt);
    EXPECT_FALSE(capture->contains("trying with suffix"));
}

}  // namespace
}  // namespace tavo::xmp
