#pragma once
// The per-photo inputs of edit inference that come from the photo's own data: where its
// inference DNG is cached, the exposure the edit models see, the year and white-balance
// mode they are given, and the photo file's modification time.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/uuid.hpp"
#include "os/fs.hpp"

namespace tavo::engine::edit_inference {

// <derived data>/corrections/inference-inputs/<style id>/<image id>.dng, both ids in
// lower-case hyphenated form; the corrections later look the DNG up there.
std::filesystem::path inference_input_dng_path(const std::filesystem::path& derived_data,
                                               const base::Uuid& style_id,
                                               const base::Uuid& image_id);

// Moves the inference DNG to its cache path, creating missing folders (across volumes by
// copy and removal). The cached path, or nothing (with one warning) when the DNG could not
// be put there, so that no missing file is ever recorded as cached.
std::optional<std::filesystem::path> move_dng(const std::filesystem::path& dng,
                                              const std::filesystem::path& destination,
                                              const os::FsOps& ops = os::default_fs_ops());

// log2(N^2) - log2(t), in single precision; an aperture of 0 counts as f/2.8.
float exposure_value(float aperture, float shutter_seconds);
// The exposure value at ISO 100; 13.0 when that is not finite (a zero shutter or ISO).
float ev100(float aperture, float shutter_seconds, float iso);

// The style's StyleYear for a model whose version has a major number above 0, else the
// capture year (1970 without a capture time).
std::int32_t inference_year(std::optional<std::uint64_t> model_major,
                            std::optional<std::int32_t> style_year,
                            std::optional<std::int32_t> capture_year);

// 0 for Auto, 1 for Manual; a missing or unsupported camera value counts as Manual.
std::uint32_t white_balance_mode(std::optional<std::uint16_t> camera_value);

// The file's modification time in whole milliseconds since 1970, or nothing when it cannot
// be read or lies before 1970.
std::optional<std::int64_t> file_modified_millis(const std::filesystem::path& path);

}  // namespace tavo::engine::edit_inference
