/*
 * Checks how a sidecar's text is judged to be written by this system or by another program, and
 * how the toolkit name is read from it. A small builder makes packets that differ in toolkit,
 * declared namespaces and properties, and a table pairs each with the expected verdict. The
 * toolkit name alone doesn't decide: the wrapper and the namespaces can overturn it.
 */
#include "xmp/origin/origin.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tavo::xmp {
namespace {

// The arguments are pasted in unescaped. Only the rdf and xmp prefixes are declared here, so any
// other prefix used in values needs its declaration in namespaces.
std::string packet(const std::string& toolkit, const std::string& namespaces,
                   const std::string& values) {
    std::string meta = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"";
    // An empty toolkit leaves the attribute out altogether instead of writing an empty one, which
    // gives the rows without a toolkit.
    if (!toolkit.empty()) meta += " x:xmptk=\"" + toolkit + "\"";
    return meta +
           "><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" " +
           namespaces + " " + values + "/></rdf:RDF></x:xmpmeta>";
}

TEST(SidecarOrigin, OnlyThisSystemsOwnWritesCountAsOurs) {
    const std::string crs = "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"";
    const std::string own = "xmlns:tavo_core=\"http://ns.tavoraw.com/tavo_core/1.0/\"";
    const std::string pick = "xmlns:xmpDM=\"http://ns.adobe.com/xmp/1.0/DynamicMedia/\"";
    const std::string editor_history = "xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\"";
    // Exempi is a library other programs can use too, so this name needs support from the rest of
    // the packet.
    const std::string engine = "Exempi + XMP Core 5.1.2";
    struct Case {
        const char* what;
        std::string text;
        bool ours;
    };
    // Neighbouring rows often differ in one thing. Under the engine's toolkit, crs settings count
    // as ours with the tavo_core namespace and as foreign without it, while an xmpMM history makes
    // the packet foreign even when tavo_core is declared.
    const Case cases[] = {
        {"the desktop's fresh packet", packet(std::string(kDesktopToolkit), "", "xmp:Rating=\"3\""),
         true},
        {"the engine's rating with its pick flag",
         packet(engine, pick, "xmp:Rating=\"3\" xmpDM:good=\"True\""), true},
        {"the engine's edit with its own namespace",
         packet(engine, crs + " " + own,
                "crs:Exposure2012=\"+0.5\" tavo_core:ToolBuildVersion=\"1\""),
         true},
        {"the desktop's sidecar with the engine's pick flag and an edit",
         packet(std::string(kDesktopToolkit), pick + " " + crs + " " + own,
                "xmp:Rating=\"3\" xmpDM:good=\"True\" crs:Exposure2012=\"+0.5\""),
         true},
        {"an editor's packet that names the desktop's toolkit, with its wrapper",
         "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>" +
             packet(std::string(kDesktopToolkit), "", "xmp:Rating=\"3\"") + "<?xpacket end=\"w\"?>",
         false},
        {"an editor's history under the desktop's toolkit",
         packet(std::string(kDesktopToolkit), editor_history, "xmp:Rating=\"3\""), false},
        {"another program's toolkit", packet("Image::ExifTool 12.57", "", "xmp:Rating=\"3\""),
         false},
        {"an editor's develop settings the engine rewrote",
         packet(engine, crs, "crs:Exposure2012=\"+0.5\""), false},
        {"an editor's history the engine rewrote",
         packet(engine, editor_history + " " + own, "xmp:Rating=\"3\""), false},
        {"no toolkit, our namespace", packet("", own, "tavo_core:ToolBuildVersion=\"1\""), true},
        {"no toolkit, no namespace of ours", packet("", "", "xmp:Rating=\"3\""), false},
        {"not XMP at all", "rating 3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(written_by_this_system(c.text), c.ours) << c.what;
}

TEST(SidecarOrigin, TheToolkitIsReadFromTheMetaElementOnly) {
    EXPECT_EQ(packet_toolkit(packet("Image::ExifTool 12.57", "", "")), "Image::ExifTool 12.57");
    EXPECT_EQ(packet_toolkit("<x:xmpmeta x:xmptk='single quoted'>"), "single quoted");
    EXPECT_FALSE(packet_toolkit(packet("", "", "")));
    // A value without its closing quote gives no toolkit, not the part that was read.
    EXPECT_FALSE(packet_toolkit("<x:xmpmeta x:xmptk=\"cut off"));
    // The attribute name matches here, but it sits on another element and is ignored.
    EXPECT_FALSE(packet_toolkit("<rdf:Description x:xmptk=\"elsewhere\"/>"));
}

}  // namespace
}  // namespace tavo::xmp
