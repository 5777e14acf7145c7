/*
 * Produces the output of one planned photo and gathers counts, warnings and failures into one
 * result. write_export_job writes the rating sidecar, then takes one of three ways: a render by
 * the vision helper when there is a work folder, the embedded JPEG pulled out, or a plain copy. A
 * render that fails has further attempts, the last being the camera's own JPEG, and outputs made
 * of camera bytes then go through a second helper run for their metadata. The job counter and the
 * retag folder are used under their own mutexes, and scope guards and destructors clear the
 * temporary files.
 */
#include "desktop/export/export_job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/core/unicode.hpp"
#include "desktop/export/vision_job.hpp"
#include "desktop/photos/embedded_preview.hpp"
#include "desktop/xmp/xmp_sidecar.hpp"
#include "desktop/xmp/xmp_update.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;

namespace {

// Has to be called right after the failing call, since a close or remove in between may overwrite
// errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Creates or replaces `path` with `bytes`.
std::error_code write_file_replacing(const fs::path& path, std::string_view bytes) {
    // The old contents are gone as soon as the open succeeds. After a failed write the partial
    // file stays, and removing it is left to the caller.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return last_error();
    std::error_code ec;
    std::size_t done = 0;
    // A write may take fewer bytes than asked for, so the loop goes on from done until all are
    // out. Empty input skips it and leaves an empty file.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = last_error();
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too, unless an
    // earlier error is already held.
    if (::close(fd) != 0 && !ec) ec = last_error();
    return ec;
}

// The error_code overload does not throw for file system errors, and a file that is not there is
// no error, so this can run on paths that were perhaps never created.
void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Removes the file when the scope ends, whatever path the job took.
class RemoveOnExit {
  public:
    // Not copyable, because a copy would delete the file at the end of its own scope, while the
    // first guard's scope still needs it.
    explicit RemoveOnExit(fs::path path) : m_path(std::move(path)) {}
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    ~RemoveOnExit() { remove_quietly(m_path); }

  private:
    fs::path m_path;
};

// Checks the JPEG start marker FF D8 and the FF that opens the next marker. The casts matter where
// char is signed: there a stored FF reads as -1 and would not equal 0xFF.
bool starts_as_jpeg(std::string_view bytes) {
    return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xD8 &&
           static_cast<unsigned char>(bytes[2]) == 0xFF;
}

// A null flag means that the job cannot be cancelled.
bool is_cancelled(const ExportJobContext& c) {
    return c.cancelled != nullptr && c.cancelled->load(std::memory_order_acquire);
}

// A file name's stem: the text before its last dot, unless that dot is its first character.
std::string name_stem(const std::string& file_name) {
    // "a.b.jpg" gives "a.b", while ".jpg" and "photo" come back whole.
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0) return file_name;
    return file_name.substr(0, dot);
}

base::Result<std::string> job_read_whole_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Error(std::error_code(errno, std::system_category()).message());
    std::string bytes;
    std::array<char, 65536> buffer{};
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // The text is taken before the close, which could change errno.
            const std::string text = last_error().message();
            ::close(fd);
            return base::Error(text);
        }
        if (n == 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

VisionExportArgs export_args(const NormalizedExportSettings& s, const fs::path& job_file) {
    return VisionExportArgs{s.format, s.max_long_edge_px, s.quality, job_file};
}

// Why the camera's JPEG cannot stand in for a failed rendering; none when it can, with
// the bytes to write.
struct FallbackCheck {
    // An empty note means yes, and only then does bytes hold the JPEG.
    std::optional<std::string> note;
    std::string bytes;
};

// The camera's bytes are written as they are, so any setting that needs pixels or metadata changed
// rules them out. The settings are tested first, which avoids reading the file when the answer is
// already no.
FallbackCheck check_camera_fallback(const ExportJobContext& c, const PhotoItemMetadata& p) {
    const NormalizedExportSettings& s = c.settings;
    if (s.format != "JPEG")
        return {ui_format("Could not render {} as {}", "Không render được {} sang {}", p.file_name,
                          s.format),
                {}};
    if (s.watermark_enabled)
        return {ui_format("The embedded JPEG cannot stand in for {}: the export needs a watermark",
                          "Không dùng JPEG nhúng thay thế cho {} vì ảnh xuất cần watermark",
                          p.file_name),
                {}};
    // Since only "all" with the location kept passes here, the later retag of a rendered photo's
    // fallback has work only when there are metadata edits.
    if (s.resize_mode != "long_edge" || s.sharpen_for != "none" || s.limit_file_size_kb != 0 ||
        s.metadata_mode != "all" || s.remove_location) {
        return {
            ui_format("The embedded JPEG cannot stand in for {}: the export settings need a render "
                      "(size, sharpening, file size or metadata)",
                      "Không dùng JPEG nhúng thay thế cho {} vì cài đặt xuất cần render "
                      "(kích thước, làm nét, dung lượng hoặc metadata)",
                      p.file_name),
            {}};
    }
    std::error_code ec;
    if (!fs::exists(p.file_path, ec))
        return {ui_format("Original photo not found: {}", "Không tìm thấy tệp ảnh gốc: {}",
                          p.file_path),
                {}};
    auto bytes = read_embedded_jpeg(p.file_path, p.preview_offset, p.preview_length);
    if (!bytes.ok()) return {bytes.error().message(), {}};
    if (!starts_as_jpeg(*bytes))
        return {ui_format("{} has no embedded JPEG to stand in",
                          "{} không có JPEG nhúng để dùng thay thế", p.file_name),
                {}};
    // 0 means no limit. With a limit of 2048, a 2048×1365 preview passes and a 6000×4000 one is
    // refused, as nothing here scales it down. An unreadable size is refused too, because the
    // limit could not be checked.
    if (s.max_long_edge_px != 0) {
        const auto size = read_jpeg_dimensions(*bytes);
        if (!size) {
            return {
                ui_format("Could not read the size of the embedded JPEG of {} to limit it to {} px",
                          "Không đọc được kích thước JPEG nhúng của {} để giới hạn {} px",
                          p.file_name, s.max_long_edge_px),
                {}};
        }
        if (std::max(size->first, size->second) > s.max_long_edge_px) {
            return {
                ui_format("The embedded JPEG of {} ({}×{}) is larger than the export size of {} px",
                          "JPEG nhúng của {} ({}×{}) lớn hơn kích thước xuất {} px", p.file_name,
                          size->first, size->second, s.max_long_edge_px),
                {}};
        }
    }
    return {std::nullopt, std::move(*bytes)};
}

// Has either an output or a failure text. camera_jpeg marks an output holding the camera's own
// bytes, which makes write_export_job embed the metadata afterwards.
struct JobEnd {
    std::optional<fs::path> output;  // success
    bool camera_jpeg = false;
    std::string failure;
};

JobEnd failed(std::string message) { return JobEnd{std::nullopt, false, std::move(message)}; }

// Tries the original, then for RAW the embedded preview with the same edits, then the camera's
// JPEG without them. Each attempt writes to the same partial path, and rename_export_output brings
// it to the output path only after the attempt succeeded. Needs a non-null work folder.
JobEnd render(const ExportJobContext& c, const PhotoItemMetadata& p, const ExportPlanEntry& e) {
    if (!c.partial_folder)
        return failed(std::string(ui_text("No temporary folder for the exported photos",
                                          "Thiếu thư mục tạm cho ảnh xuất")));
    ExportWorkFolder& work = *c.work_folder;
    const BlendFilmRecipe& recipe = recipe_for_photo(c.recipes, c.run_recipe, p.id, p.file_name);

    std::uint64_t n = 0;
    fs::path job_file;
    {
        // The lock covers the counter and the writing of the job file, and is released before the
        // slow render. The new number gives each job file its own name, so jobs sharing the folder
        // do not overwrite each other's.
        std::lock_guard lock(work.mutex);
        // Building the text cannot fail: every text is written as valid UTF-8.
        const std::string text =
            export_job_text(p, recipe, c.settings, e.export_metadata, raw_capture_time_text(p));
        n = ++work.job_counter;
        job_file = work.path / fmt::format("job-{}.json", n);
        if (const auto ec = write_file_replacing(job_file, text)) {
            remove_quietly(job_file);
            return failed(ui_format("Could not write the export job: {}",
                                    "Không ghi được job xuất ảnh: {}", system_error_text(ec)));
        }
    }
    // Declared outside the locked block so that the file lasts until the function returns: the
    // second attempt reads it again. A failed write has already removed its own file above.
    const RemoveOnExit job_file_guard(job_file);

    // "IMG_1.jpg" is written as "IMG_1.jpg.partial", so an unfinished file does not carry the
    // final name.
    const fs::path partial = *c.partial_folder / (e.output_path.filename().string() + ".partial");
    HelperSlot& slot = *c.worker.slot;
    auto rendered = export_photo_cancellable(c.tool, slot, c.cancelled, p.file_path, partial,
                                             export_args(c.settings, job_file));
    if (rendered.ok()) {
        auto moved = rename_export_output(partial, e.output_path);
        if (!moved.ok()) return failed(moved.error().message());
        return JobEnd{e.output_path, false, {}};
    }
    // Kept for the final message, which names this first error even after the other attempts have
    // failed.
    const std::string render_message = rendered.error().message();
    // The leftover goes before the cancel test, so a cancelled job leaves no partial file and
    // starts no further attempt.
    remove_quietly(partial);
    if (is_cancelled(c)) return failed(std::string(ui_text("Export cancelled", "Đã hủy xuất ảnh")));

    // A RAW file's own preview rendered with the same job: the edits still apply.
    if (p.is_raw) {
        auto preview = read_embedded_jpeg(p.file_path, p.preview_offset, p.preview_length);
        if (preview.ok() && starts_as_jpeg(*preview)) {
            // Reuses the job's number, so the copy is unique in the work folder as well.
            const fs::path copy = work.path / fmt::format("raw-preview-{}.jpg", n);
            // An error_code is true on failure, so the negation means the preview was written.
            if (!write_file_replacing(copy, *preview)) {
                auto second = export_photo_cancellable(c.tool, slot, c.cancelled, copy, partial,
                                                       export_args(c.settings, job_file));
                remove_quietly(copy);
                if (second.ok()) {
                    auto moved = rename_export_output(partial, e.output_path);
                    if (!moved.ok()) return failed(moved.error().message());
                    return JobEnd{e.output_path, false, {}};
                }
                // Clears what the second attempt left before the camera's JPEG is written to the
                // same path.
                remove_quietly(partial);
                if (is_cancelled(c))
                    return failed(std::string(ui_text("Export cancelled", "Đã hủy xuất ảnh")));
            } else {
                remove_quietly(copy);
            }
        }
    }

    // Reached when no render worked. Failing to write or move the camera's JPEG fills the note as
    // well, so the last line can use it without a test.
    FallbackCheck check = check_camera_fallback(c, p);
    if (!check.note) {
        if (const auto ec = write_file_replacing(partial, check.bytes)) {
            check.note = export_write_error(ec);
        } else if (auto moved = rename_export_output(partial, e.output_path); moved.ok()) {
            return JobEnd{e.output_path, true, {}};
        } else {
            check.note = moved.error().message();
        }
    }
    remove_quietly(partial);
    // Joins both reasons, why the render failed and why the camera's JPEG did not replace it, with
    // a semicolon.
    return failed(fmt::format("{}; {}", render_message, *check.note));
}

// A missing sidecar is normal and ends this quietly. An existing file at the target is kept,
// because copy_to_new_file refuses to replace it.
void copy_sidecar(const PhotoItemMetadata& p, const fs::path& output) {
    const fs::path sidecar = xmp_sidecar_path(p);
    std::error_code ec;
    if (!fs::is_regular_file(sidecar, ec)) return;
    fs::path target;
    // Keeps the naming style of the source: for IMG.jpg with IMG.jpg.xmp, an output Trip.jpg gets
    // Trip.jpg.xmp. In the other cases xmp_sidecar_path picks the name.
    if (!p.is_raw && sidecar_named_after_file_name(sidecar, p)) {
        target = output.parent_path() / (output.filename().string() + ".xmp");
    } else {
        PhotoItemMetadata out = PhotoItemMetadata::blank();
        out.file_path = output.string();
        out.file_name = output.filename().string();
        out.stem = name_stem(out.file_name);
        out.ext = p.ext;
        out.is_raw = p.is_raw;
        target = xmp_sidecar_path(out);
    }
    (void)copy_to_new_file(sidecar, target);  // a sidecar that cannot be copied is left out
}

void copy_partner(const PhotoItemMetadata& p, const fs::path& output) {
    // Only these spellings are tried, in this order, so on a case-sensitive file system a partner
    // ending in "Jpg" is not found.
    static constexpr std::array<std::string_view, 4> kJpegExtensions{"JPG", "jpg", "JPEG", "jpeg"};
    static constexpr std::array<std::string_view, 16> kRawExtensions{
        "ARW", "arw", "CR3", "cr3", "CR2", "cr2", "NEF", "nef",
        "RAF", "raf", "DNG", "dng", "ORF", "orf", "RW2", "rw2"};
    const fs::path source(p.file_path);
    const fs::path source_folder = source.parent_path();
    const fs::path output_folder = output.parent_path();
    const std::string source_stem = name_stem(source.filename().string());
    const std::string output_stem = name_stem(output.filename().string());
    // The partner's names are put together as text from the stems, so a stem that is empty or not
    // valid UTF-8 means no partner is copied.
    if (source_folder.empty() || output_folder.empty() || source_stem.empty() ||
        output_stem.empty() || !base::is_valid_utf8(source_stem) ||
        !base::is_valid_utf8(output_stem))
        return;
    // Generic because the two extension lists are arrays of different sizes and so of different
    // types.
    const auto try_extensions = [&](auto extensions) {
        for (std::string_view ext : extensions) {
            const fs::path partner = source_folder / fmt::format("{}.{}", source_stem, ext);
            std::error_code ec;
            // The second test keeps the photo from being taken as its own partner when its
            // extension is in the list.
            if (!fs::is_regular_file(partner, ec) || partner == source) continue;
            (void)copy_to_new_file(partner, output_folder / fmt::format("{}.{}", output_stem, ext));
            // Only the sidecar named after the partner's full name is looked for, such as
            // IMG.CR3.xmp.
            const fs::path partner_sidecar =
                source_folder / fmt::format("{}.{}.xmp", source_stem, ext);
            if (fs::exists(partner_sidecar, ec)) {
                (void)copy_to_new_file(partner_sidecar,
                                       output_folder / fmt::format("{}.{}.xmp", output_stem, ext));
            }
            // Stops at the first partner found, so at most one is copied even if IMG.JPG and
            // IMG.jpeg both exist.
            return;
        }
    };
    // A RAW photo looks for a JPEG partner, and a photo of another kind for a RAW one.
    if (p.is_raw) {
        try_extensions(kJpegExtensions);
    } else {
        try_extensions(kRawExtensions);
    }
}

JobEnd copy(const ExportJobContext& c, const PhotoItemMetadata& p, const ExportPlanEntry& e) {
    std::error_code ec;
    if (!fs::is_regular_file(p.file_path, ec))
        return failed(ui_format("Original photo not found: {}", "Không tìm thấy tệp ảnh gốc: {}",
                                p.file_path));
    // The photo replaces a file already at the output path, unlike the sidecar and partner copies
    // below, which leave existing files alone and whose failures do not change the result.
    fs::copy_file(p.file_path, e.output_path, fs::copy_options::overwrite_existing, ec);
    if (ec)
        return failed(ui_format("Could not copy {}: {}", "Không chép được {}: {}", p.file_name,
                                system_error_text(ec)));
    copy_sidecar(p, e.output_path);
    if (c.config.include_raw_jpeg_partners) copy_partner(p, e.output_path);
    return JobEnd{e.output_path, false, {}};
}

JobEnd extract(const PhotoItemMetadata& p, const ExportPlanEntry& e) {
    std::string bytes;
    // A JPEG original is taken whole; for other kinds the preview is read at the offset and length
    // stored with the photo.
    const std::string ext = ascii_lowercase(p.ext);
    if (ext == "jpg" || ext == "jpeg") {
        auto read = job_read_whole_file(p.file_path);
        if (!read.ok()) return failed(fmt::format("{}: {}", p.file_name, read.error().message()));
        bytes = std::move(*read);
    } else {
        auto read = read_embedded_jpeg(p.file_path, p.preview_offset, p.preview_length);
        if (!read.ok()) return failed(read.error().message());
        bytes = std::move(*read);
    }
    // Applies to originals too, so a file named .jpg with other contents is refused before
    // anything is written.
    if (!starts_as_jpeg(bytes))
        return failed(ui_format("{} has no embedded JPEG", "{} không có JPEG nhúng", p.file_name));
    if (const auto ec = write_file_replacing(e.output_path, bytes)) {
        return failed(ui_format("Could not write {}: {}", "Không ghi được {}: {}",
                                e.output_path.string(), system_error_text(ec)));
    }
    return JobEnd{e.output_path, true, {}};
}

// Embeds the asked metadata into a camera JPEG output; a message when that failed.
std::optional<std::string> retag(const ExportJobContext& c, const ExportPlanEntry& e,
                                 const fs::path& output) {
    const NormalizedExportSettings& s = c.settings;
    const bool has_edits = export_metadata_json(e.export_metadata).has_value();
    // The camera's bytes already carry all their metadata, so with no edits and no location to
    // remove the helper need not run.
    if (s.metadata_mode == "all" && !has_edits && !s.remove_location) return std::nullopt;

    // Held until the helper has ended: the job file has one fixed name, and a second retag with
    // the same worker state would overwrite it while it is being read.
    std::lock_guard lock(c.worker.retag_mutex);
    // Made on first need and kept for later photos; the destructor of ExportWorkerState removes
    // it.
    if (!c.worker.retag_folder) {
        auto folder = create_export_temp_dir();
        if (!folder.ok()) return folder.error().message();
        c.worker.retag_folder = std::move(*folder);
    }
    const fs::path retag_file = *c.worker.retag_folder / "retag.json";
    if (const auto ec = write_file_replacing(retag_file, retag_job_text(s, e.export_metadata)))
        return ui_format("Could not write the metadata job: {}", "Không ghi được job metadata: {}",
                         system_error_text(ec));
    // Declared after the lock and so destroyed before it: the file is gone by the time another
    // thread can write its own.
    const RemoveOnExit retag_file_guard(retag_file);
    if (!c.tool.path)
        return std::string(ui_text("The photo processor tavo-vision-cull was not found",
                                   "Không tìm thấy bộ xử lý ảnh tavo-vision-cull"));
    std::vector<std::string> args{"retag", output.string(), retag_file.string(), "--metadata-mode",
                                  s.metadata_mode};
    if (s.remove_location) args.emplace_back("--strip-gps");
    // An empty result stands for a failed run as well as one out of time, hence the wording of the
    // message.
    if (!run_vision_helper_output(c.tool.path, args, c.tool.time_limit_seconds)) {
        return ui_format(
            "Could not embed the metadata in {} (the photo processor failed or ran out of time)",
            "Không nhúng được metadata vào {} (bộ xử lý ảnh báo lỗi hoặc quá thời gian)",
            output.string());
    }
    return std::nullopt;
}

}  // namespace

base::Result<fs::path> create_export_temp_dir() {
    const char* tmpdir = std::getenv("TMPDIR");
    const fs::path base =
        tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which becomes 0 so the name holds no minus
    // sign there.
    const auto ns = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    // Process id and nanoseconds make a clash unlikely, and mkdir fails on an existing name, so a
    // folder made by someone else is never taken over.
    const fs::path folder = base / fmt::format("tavo-export-{}-{}", ::getpid(), ns);
    // Made private from the start, so nobody else can enter it between the two calls.
    if (::mkdir(folder.c_str(), 0700) != 0) {
        return base::Error(ui_format("Could not make the temporary folder for the export: {}",
                                     "Không tạo được thư mục tạm cho xuất ảnh: {}",
                                     last_error().message()));
    }
    // mkdir applies the umask, which can take bits away from the owner: with 0277 the folder would
    // come out as 0500 and could not be written to. chmod ignores the umask.
    while (::chmod(folder.c_str(), 0700) != 0) {
        if (errno == EINTR) continue;
        // Saved first, because removing the folder may change errno.
        const std::string text = last_error().message();
        std::error_code ignored;
        fs::remove(folder, ignored);
        return base::Error(ui_format("Could not set the temporary folder's permissions: {}",
                                     "Không đặt được quyền thư mục tạm: {}", text));
    }
    return folder;
}

// Takes the folder with whatever is still in it, so it must outlive every job that uses it. The
// error_code overload keeps a failed removal from throwing out of the destructor.
ExportWorkFolder::~ExportWorkFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

ExportWorkerState::~ExportWorkerState() {
    if (!retag_folder) return;
    std::error_code ignored;
    fs::remove_all(*retag_folder, ignored);
}

base::Result<void> copy_to_new_file(const fs::path& source, const fs::path& target) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return base::Error(last_error().message());
    // O_EXCL makes the open fail if anything has that name, so an existing file is never changed
    // and no separate check can be overtaken by another process.
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) {
        const std::string text = last_error().message();
        ::close(in);
        return base::Error(text);
    }
    std::array<char, 8192> buffer{};
    std::error_code ec;
    while (!ec) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            // After a signal ec stays empty and the read is repeated; with another error the loop
            // condition ends the copy.
            if (errno != EINTR) ec = last_error();
            continue;
        }
        if (n == 0) break;
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
            const ssize_t w =
                ::write(out, buffer.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                ec = last_error();
                // Leaves only the inner loop; the outer one then stops because ec is set.
                break;
            }
            done += static_cast<std::size_t>(w);
        }
    }
    ::close(in);
    if (::close(out) != 0 && !ec) ec = last_error();
    if (ec) {
        // The exclusive open showed that this call created the target, so removing the incomplete
        // file cannot destroy an older one.
        remove_quietly(target);
        return base::Error(ec.message());
    }
    return {};
}

// True for IMG.JPG with "IMG.jpg.xmp", false with "IMG.xmp". ASCII case is ignored.
bool sidecar_named_after_file_name(const fs::path& sidecar, const PhotoItemMetadata& photo) {
    return ascii_lowercase(sidecar.filename().string()) ==
           ascii_lowercase(photo.file_name + ".xmp");
}

PhotoExportResult write_export_job(const ExportJobContext& c, const PhotoItemMetadata& p,
                                   const ExportPlanEntry& e) {
    PhotoExportResult result;
    // A sidecar that cannot be written gives only a warning; the photo is still exported.
    auto sidecar = write_rating_sidecar(p, c.config.write_xmp_sidecar, c.config.write_xmp_ratings);
    if (!sidecar.ok()) {
        result.warnings.push_back(
            fmt::format("{} (.xmp): {}", p.file_name, sidecar.error().message()));
    } else if (*sidecar) {
        result.sidecars_written = 1;
    }
    if (e.metadata_error && !c.config.write_metadata_edits_to_sidecars) {
        result.warnings.push_back(ui_format("{} (EXIF/IPTC in the exported photo): {}",
                                            "{} (EXIF/IPTC trong ảnh xuất): {}", p.file_name,
                                            *e.metadata_error));
    }

    JobEnd end;
    // A work folder takes priority over extract_embedded_jpeg, and render relies on this test when
    // it dereferences the pointer.
    if (c.work_folder != nullptr) {
        end = render(c, p, e);
    } else if (c.config.extract_embedded_jpeg) {
        end = extract(p, e);
    } else {
        end = copy(c, p, e);
    }

    // A job without output counts as cancelled whenever the flag is set by now, whatever stopped
    // it, and is then not listed among the failures. One that has its output counts as exported
    // even if the flag was set meanwhile.
    if (!end.output) {
        if (is_cancelled(c)) {
            result.cancelled = true;
        } else {
            result.failed_names.push_back(p.file_name);
            result.failures.push_back(fmt::format("{}: {}", p.file_name, end.failure));
        }
        result.failure = std::move(end.failure);
        return result;
    }
    result.exported = 1;
    result.output = end.output;
    result.camera_jpeg = end.camera_jpeg;
    // Only outputs made of camera bytes are retagged, never plain copies or renders. The photo is
    // already in place, so a failure here is a warning and the export still counts.
    if (end.camera_jpeg) {
        result.embedded_fallbacks = 1;
        if (auto message = retag(c, e, *end.output)) {
            result.warnings.push_back(ui_format("{} (EXIF/IPTC in the exported photo): {}",
                                                "{} (EXIF/IPTC trong ảnh xuất): {}", p.file_name,
                                                *message));
        }
    }
    return result;
}

}  // namespace tavo::desktop
