// The engine's catalog reader: one job on a catalog, a preview database or a preview file,
// in a process of its own that the engine starts for it, bounds and kills at its deadline
// (rurerizivo/catalog_child.hpp). Its request comes on standard input, its reply goes to
// standard output; it is not meant to be run by hand.

#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "edit/corrections/catalog_xmp.hpp"
#include "edit/corrections/correction_jobs.hpp"
#include "rurerizivo/catalog_child.hpp"
#include "rurerizivo/catalog_jobs.hpp"
#include "rurerizivo/index_build_job.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "xmp/packet.hpp"

namespace {

using tavo::rurerizivo::lrcat_query::LrcatConnection;

// The catalog's develop settings of one image as an XMP packet's text: what a thumbnail
// rendered through the converter is developed with.
tavo::base::Result<nlohmann::json> develop_xmp(const nlohmann::json& request) {
    const auto catalog = request.find("catalog");
    const auto image = request.find("image_id");
    if (catalog == request.end() || !catalog->is_string() || image == request.end() ||
        !image->is_number_integer()) {
        return tavo::base::Error("the develop settings' request names no catalog and image");
    }
    TAVO_TRY_CTX(LrcatConnection lrcat, LrcatConnection::open(catalog->get<std::string>()),
                 "Failed to open lrcat");
    TAVO_TRY(
        const tavo::xmp::XmpPacket packet,
        tavo::edit::corrections::generate_xmp_for_lrcat_image(lrcat, image->get<std::int64_t>()));
    TAVO_TRY(std::string text, tavo::xmp::to_string(packet));
    return nlohmann::json(std::move(text));
}

// Whether the catalog opens as every catalog read opens it, its schema checked: what the walk
// of a drive asks of each catalog it finds.
tavo::base::Result<nlohmann::json> catalog_opens(const nlohmann::json& request) {
    const auto catalog = request.find("catalog");
    if (catalog == request.end() || !catalog->is_string()) {
        return tavo::base::Error("the request names no catalog");
    }
    TAVO_TRY(LrcatConnection opened, LrcatConnection::open(catalog->get<std::string>()));
    return nlohmann::json(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    tavo::rurerizivo::add_reader_catalog_jobs();
    tavo::rurerizivo::add_catalog_job("develop_xmp", develop_xmp);
    tavo::edit::corrections::add_correction_catalog_jobs();
    tavo::rurerizivo::add_index_build_job();
    tavo::rurerizivo::add_catalog_job("catalog_opens", catalog_opens);
    return tavo::rurerizivo::catalog_child_main(argc, argv);
}
