// Rating many photos rewrites one JPEG after another: the cost of placing a new packet into
// a camera-sized JPEG, in memory and as a whole write (read, rewrite, sync, rename).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "xmp/jpeg_xmp.hpp"
#include "xmp/property_changes.hpp"
#include "xmp/toolkit.hpp"

namespace {

using namespace tavo::xmp;

// The two length bytes are big-endian and count themselves but not the marker. The 60006-byte EXIF
// payload gives 60008, written as EA 68. The field holds at most 65535, so a payload may have at
// most 65533 bytes.
std::string segment(std::uint8_t marker, const std::string& payload) {
    // The braces build a string of these two characters; parentheses would select the
    // count-and-character constructor.
    std::string s{'\xFF', static_cast<char>(marker)};
    s.push_back(static_cast<char>((payload.size() + 2) >> 8));
    s.push_back(static_cast<char>((payload.size() + 2) & 0xFF));
    return s + payload;
}

// A 6 MB file laid out like a camera JPEG: EXIF with a thumbnail, a packet, tables and scan.
std::string camera_sized_jpeg() {
    std::string bytes = "\xFF\xD8";
    // The explicit length 6 keeps the two NUL bytes, at which a plain literal conversion would
    // stop.
    bytes += segment(0xE1, std::string("Exif\0\0", 6) + std::string(60000, '\x10'));
    bytes += segment(0xE1, std::string(jpeg::kStandardSignature) +
                               "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                               "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                               "<rdf:Description rdf:about=\"\" "
                               "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"1\"/>"
                               "</rdf:RDF></x:xmpmeta>");
    bytes += segment(0xDB, std::string(130, '\x01'));
    bytes += segment(0xC0, std::string(15, '\x02'));
    // The filler byte is never FF, so nothing inside the scan can look like a marker before the
    // closing FF D9.
    bytes += "\xFF\xDA" + std::string(6 * 1024 * 1024, '\x5A') + "\xFF\xD9";
    return bytes;
}

void BM_ReplaceXmpInMemory(benchmark::State& state) {
    // The input and the packet are built before the loop, so only the replacement is timed.
    const auto bytes = camera_sized_jpeg();
    XmpPacket packet;
    (void)packet.set_text(ns::xmp, "Rating", "4");
    for (auto _ : state) {
        auto out = jpeg::replace_xmp(bytes, packet);
        benchmark::DoNotOptimize(out);
    }
    // Throughput counts the input size once per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReplaceXmpInMemory)->Unit(benchmark::kMillisecond);

void BM_WriteRatingIntoJpegFile(benchmark::State& state) {
    // mkdtemp overwrites the trailing X characters in place, so it needs this writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "xmp-bench-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    const auto path = dir / "IMG_0001.jpg";
    // The temporary stream closes at the end of this statement, so the file is flushed before
    // timing starts.
    std::ofstream(path, std::ios::binary) << camera_sized_jpeg();
    int rating = 0;
    for (auto _ : state) {
        // Ratings run 1, 2, 3, 4, 5, 1 and so on, so consecutive iterations never ask for the same
        // value.
        std::vector<AssetPropertyChange> changes = {
            {AssetPropertyChange::Rating{std::to_string(rating++ % 5 + 1)}}};
        auto r = write_embedded_xmp(path, changes);
        if (!r.ok()) state.SkipWithError(r.error().chain().c_str());
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteRatingIntoJpegFile)->Unit(benchmark::kMillisecond);

}  // namespace
