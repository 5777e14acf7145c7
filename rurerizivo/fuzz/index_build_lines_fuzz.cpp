// Fuzz target: any bytes as what an index build's child sends the engine, read as the engine
// reads it: split into lines, each read with the bounded JSON reader, the last one as the
// reply. Each line is taken or refused with a message, the reply gives an outcome or a
// message, and what the reader keeps stays within its bound.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "base/json_reader.hpp"
#include "rurerizivo/index_build_job.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace r = tavo::rurerizivo;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    r::IndexBuildLines lines;
    std::size_t steps = 0;
    lines.start = [](const r::LrcatIndexStart&) -> tavo::base::Result<void> { return {}; };
    lines.progress = [&steps](std::size_t, std::size_t, std::size_t) -> tavo::base::Result<void> {
        ++steps;
        return {};
    };
    r::IndexBuildReader reader(lines);
    for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        auto line = tavo::base::json::read(text.substr(0, end), {1U << 20});
        text.remove_prefix(end + 1);
        if (!line.ok()) continue;
        auto taken = reader.take_line(*line);
        if (!taken.ok() && taken.error().message().empty()) std::abort();
    }
    auto reply = tavo::base::json::read(text, {1U << 20});
    if (!reply.ok()) return 0;
    auto outcome = reader.take_reply(*reply);
    if (!outcome.ok()) {
        if (outcome.error().message().empty()) std::abort();
        return 0;
    }
    if (const auto* success = std::get_if<r::LrcatIndexSuccess>(&*outcome)) {
        std::size_t bytes = 0;
        for (const auto& image : success->missing_images) bytes += image.original_path.size();
        if (bytes > (std::size_t{64} << 20)) std::abort();
    }
    return 0;
}
