// The system's image ids read back from the XMP sidecars of photo files: every UUID form the
// edit pipeline or another tool may have written, and each way a photo has no id.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/request_path.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/operators/edit_image_ids.hpp"

namespace tavo::engine::operators {
namespace {

namespace fs = std::filesystem;

const std::string ID = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::string sidecar(const std::string& attributes) {
    return R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF )"
           R"(xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about="" )"
           R"(xmlns:tavo_core="http://ns.tavoraw.com/tavo_core/1.0/" )" +
           attributes + "/></rdf:RDF></x:xmpmeta>";
}

TEST(ImageIdsFromSidecars, EveryUuidFormAndEveryWayToHaveNone) {
    base::testing::TempDir dir("sidecar-ids");
    const auto put = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir.path() / name) << text;
    };
    const auto photo = [&](const std::string& name) {
        return *base::parse_request_path("photo", (dir.path() / name).native());
    };
    put("IMG_1.xmp", sidecar("tavo_core:ImageId=\"{" + ID + "}\""));
    put("IMG_2.xmp", sidecar("tavo_core:ImageId=\"urn:uuid:" + ID + "\""));
    put("IMG_3.xmp", sidecar("tavo_core:ImageId=\"67E5504410B1426F9247BB680E5FE0C8\""));
    put("Wed.2023.IMG_4.xmp", sidecar("tavo_core:ImageId=\"" + ID + "\""));
    put("noext.xmp", sidecar("tavo_core:ImageId=\"" + ID + "\""));
    put("IMG_5.xmp", sidecar("tavo_core:StyleId=\"" + ID + "\""));
    put("IMG_6.xmp", sidecar("tavo_core:ImageId=\"nope\""));
    put("IMG_7.xmp", "not xmp at all <<<");

    // A path the door refuses (a NUL that would cut it, say) never gets this far.
    std::vector<base::RequestPath> photos = {
        photo("IMG_1.CR3"), photo("IMG_2.NEF"), photo("IMG_3.dng"), photo("Wed.2023.IMG_4.CR2"),
        photo("noext"),     photo("IMG_5.ARW"), photo("IMG_6.jpg"), photo("IMG_7.jpg"),
        photo("IMG_8.jpg"), photo("IMG_1.CR3"), photo("fifo.jpg"),  photo("zero.jpg")};
    // A FIFO where a sidecar would be, and a sidecar linked to /dev/zero: no id, at once.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.xmp").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", dir.path() / "zero.xmp");
    base::BlockingPool pool("sidecar-ids-test", 8);
    const auto ids = http::testing::run_sync(image_ids_from_sidecars(pool, photos));
    std::map<std::string, std::string> shown;
    for (const auto& [path, id] : ids)
        shown[fs::path(path).filename().string()] = id.to_hyphenated();
    EXPECT_EQ(shown, (std::map<std::string, std::string>{{"IMG_1.CR3", ID},
                                                         {"IMG_2.NEF", ID},
                                                         {"IMG_3.dng", ID},
                                                         {"Wed.2023.IMG_4.CR2", ID},
                                                         {"noext", ID}}));

    EXPECT_TRUE(http::testing::run_sync(image_ids_from_sidecars(pool, {})).empty());
}

}  // namespace
}  // namespace tavo::engine::operators
