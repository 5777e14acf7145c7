// Fuzz target: any bytes as the files the vision tool reads besides photos (the job file of
// its export command, the analysis files it left in a photo folder earlier) and as the
// EXIF texts it reads numbers, exposure times and capture dates from. Decoding a job ends
// with a job or an error that says what was wrong, never with an escaping exception;
// photo records that decode encode again into text that decodes to as many records; an
// exposure time that reads is finite and above 0.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "vision-cull/analysis/photo_analysis.hpp"
#include "vision-cull/analysis/records.hpp"
#include "vision-cull/export/job.hpp"
#include "vision-cull/export/output_metadata.hpp"
#include "vision-cull/numbers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::vision_cull;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto job = decode_export_job(text);
    if (const auto* error = std::get_if<JobDecodeError>(&job)) {
        if (error->message.empty()) std::abort();
        (void)job_failure(*error);
    }
    (void)decode_folder_analysis(text);
    if (const auto photos = decode_photo_records(text)) {
        const auto written = encode_photo_records(*photos);
        if (!written) std::abort();
        const auto again = decode_photo_records(*written);
        if (!again || again->size() != photos->size()) std::abort();
    }
    (void)parse_int64(text);
    if (const auto shutter = parse_shutter_seconds(text);
        shutter && !(std::isfinite(*shutter) && *shutter > 0))
        std::abort();
    (void)parse_exif_date_seconds(text);
    return 0;
}
