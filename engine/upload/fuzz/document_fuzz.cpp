// Fuzz target: any bytes as an uploaded project document, both as its JSON text and as
// the gzip file the upload carries. Reading either must end with a document or an error,
// and a document that reads must read again once written, to the same text.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/fuzz/scratch_dir.hpp"
#include "engine/upload/document.hpp"
#include "engine/upload/document_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine::upload;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto doc = read_document_text(bytes)) {
        const std::string text = write_document_text(*doc);
        auto again = read_document_text(text);
        if (!again || write_document_text(*again) != text) std::abort();
    }

    const auto path = tavo::base::fuzz::scratch_dir() / "document.json.gz";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    (void)read_document_file(path);
    return 0;
}
