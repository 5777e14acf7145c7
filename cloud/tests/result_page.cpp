/*
 * Builds JSON:API text with fmt from indexes alone, so the same arguments give the same page on
 * every run. The page builder walks the images, has the face builder write each face from a seed
 * that counts on across the page, and pastes that text into the image's attributes. Ids built from
 * the same kind and number tie a face to its mouth assessment and its body.
 */
#include "cloud/tests/result_page.hpp"

#include <fmt/format.h>

namespace tavo::cloud::testing {
namespace {

// Kind fills the first group and n the last, both in hex: id(2, 26) ends in 00000000001a. Kind 0
// is used for the project, 1 for images, 2 for faces, 3 for mouth assessments and 4 for bodies.
std::string id(std::size_t kind, std::size_t n) {
    return fmt::format("{:08x}-0000-4000-8000-{:012x}", kind, n);
}

// The remainder keeps the result from 0 to 0.999: seed 2 and k 3 give 62 + 51 = 113, so 0.113.
double score(std::size_t seed, std::size_t k) {
    return static_cast<double>((seed * 31 + k * 17) % 1000) / 1000.0;
}

}  // namespace

std::string cloud_face_json(std::size_t seed) {
    std::string eyes;
    const char* eye_names[] = {"closed-eye",
                               "glasses",
                               "mid-blink",
                               "open-eye",
                               "partially-open-eye",
                               "not-in-view",
                               "barely-open",
                               "appears-closed-side-face",
                               "appears-open-side-face"};
    // The bound must match the number of names above, as must the 17 of the mouth loop; a larger
    // one would read past the array.
    for (std::size_t k = 0; k < 9; ++k) {
        eyes += fmt::format("{}\"{}\":{}", k ? "," : "", eye_names[k], score(seed, k));
    }
    std::string mouth = fmt::format(R"("id":"{}","face-id":"{}")", id(3, seed), id(2, seed));
    const char* mouth_names[] = {"closed-smile",
                                 "mouth-angled-down",
                                 "neutral-closed",
                                 "open-smile",
                                 "open-wide-smile",
                                 "open-smile-with-tongue",
                                 "open-wide-smile-with-tongue",
                                 "neutral-open",
                                 "open-not-smiling",
                                 "pursed-lips",
                                 "tongue-out",
                                 "kissing",
                                 "obscured-by-something",
                                 "one-kissing",
                                 "almost-kissing",
                                 "obscured-kissing",
                                 "intention-to-kiss"};
    for (std::size_t k = 0; k < 17; ++k) {
        // The ids already open the object, so the comma is unconditional. Adding 20 keeps these
        // scores apart from the eye scores, which use k from 0 to 8.
        mouth += fmt::format(",\"{}\":{}", mouth_names[k], score(seed, k + 20));
    }
    return fmt::format(
        R"({{"id":"{}","bbox":{{"xmin":0.1,"xmax":0.3,"ymin":0.2,"ymax":0.5}},"objness":{},)"
        R"("class":{},"background":{},"body-id":"{}","context":{},"description":{},)"
        R"("eye-icon":{},"eye-icon-color":{},"assessment-rating":{},"eye-assessment":{{{}}},)"
        R"("focus-assessment":{{"terrible":0.01,"bad":0.02,"soft":0.07,"ok":0.2,"good":0.3,)"
        R"("perfect":0.4,"score":{},"user-facing-score":{}}},"mouth-assessment":{{{}}},)"
        R"("head-direction":{{"pitch":{},"yaw":-12}},"looking-down":{},)"
        R"("main-subject":{{"main":0.8,"secondary":0.15,"not-important":0.05}}}})",
        id(2, seed), score(seed, 1), score(seed, 2), seed % 5 == 0 ? "true" : "false", id(4, seed),
        seed % 15, seed % 62, seed % 19, seed % 5, seed % 5, eyes, score(seed, 3) * 100, seed % 11,
        mouth, score(seed, 4) * 20 - 10, seed % 3 == 0 ? "true" : "false");
}

std::string cloud_image_page_json(std::size_t images, std::size_t faces_per_image) {
    std::string out = R"({"data":[)";
    for (std::size_t i = 0; i < images; ++i) {
        std::string faces;
        for (std::size_t f = 0; f < faces_per_image; ++f) {
            // With 3 faces per image, image 2 gets seeds 6, 7 and 8, so face ids do not repeat
            // within a page.
            faces += (f ? "," : "") + cloud_face_json(i * faces_per_image + f);
        }
        // Twelve images in a row share a scene: image 25 gets scene 2 and rank 1. The body has the
        // id that the image's first face names as its body-id.
        out += fmt::format(
            R"({}{{"type":"images","id":"{}","attributes":{{"project-id":"{}",)"
            R"("file-path":"/Shoots/Wedding/IMG_{:04}.CR3","capture-time":"2025-03-01T10:{:02}:00",)"
            R"("updated-at":"2025-03-01T11:15:30.{:03}+01:00","status":"processed",)"
            R"("metadata":{{"scene":{{"scene-id":{},"distill-result":{},"distill-rank":{},)"
            R"("focus-score-calculation":{},"focus-score":{},"context-type":{},)"
            R"("image-assessment-score-red":0.4,"image-assessment-score-grey":0.6}},)"
            R"("faces":[{}],"bodies":[{{"id":"{}","bbox":[0.1,0.6,0.1,0.9]}}],)"
            R"("animals":[{{"bbox":{{"xmin":0,"xmax":1,"ymin":0,"ymax":1}},"confidence":0.7,)"
            R"("label":"dog"}}]}}}}}})",
            i ? "," : "", id(1, i), id(0, 1), i, i % 60, i % 1000, i / 12, i % 3, i % 12, i % 5,
            score(i, 9) * 100, i % 4, faces, id(4, i * faces_per_image));
    }
    out += "]}";
    return out;
}

}  // namespace tavo::cloud::testing
