/*
 * Turns a URI naming a photo into a status, a content type and shared bytes. Control runs from the
 * dispatcher, which parses the URI and starts a task, through a permit and a blocking thread to a
 * route function that picks the bytes. The routes check the named path against the granted folders
 * before they look in a cache, and read or render only on a miss. AppSharedState carries what
 * requests share: two byte caches, the slot for full renders, the index of embedded previews and
 * the permits. The data URL command bypasses the permits but uses the same preview cache.
 */
#include "desktop/app/app_protocol.hpp"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <sodium.h>

#include "base/utf8.hpp"
#include "desktop/core/app_shell.hpp"
#include "desktop/core/helper_process.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/core/ui_language.hpp"
#include "desktop/core/unicode.hpp"
#include "desktop/folders/folder_photos.hpp"
#include "desktop/folders/folder_scan.hpp"
#include "desktop/folders/project_covers.hpp"
#include "desktop/folders/project_refresh.hpp"
#include "desktop/photos/embedded_preview.hpp"
#include "desktop/photos/grid_thumbnail.hpp"
#include "desktop/photos/photo_probe.hpp"

namespace tavo::desktop {

namespace fs = std::filesystem;

namespace {

SharedBytes text_body(std::string_view text) { return std::make_shared<const std::string>(text); }

// A status without a case of its own is answered as 500, not under its own number: failure(400)
// would give 500 "Internal Error".
ProtocolAnswer failure(int status) {
    switch (status) {
        case 403:
            return protocol_response(403, "text/plain", text_body("Forbidden"));
        case 404:
            return protocol_response(404, "text/plain", text_body("Not Found"));
        case 503:
            return protocol_response(503, "text/plain", text_body("Service Unavailable"));
        default:
            return protocol_response(500, "text/plain", text_body("Internal Error"));
    }
}

// The type comes from the bytes, not from the photo's name, because the body is often a JPEG taken
// out of a file of another format. `bytes` must not be null, and it has to be sniffed before it is
// moved into the answer.
ProtocolAnswer image(SharedBytes bytes) {
    const std::string_view type = sniff_image_content_type(*bytes);
    return protocol_response(200, type, std::move(bytes));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Works on bytes: "%2F" gives 2 * 16 + 15 = 47, which is '/'. A '%' without two hex digits after
// it stays as it is, so "100%" and "%zz" come through unchanged. The UTF-8 repair waits until the
// end because one character may span several escapes, as "%E1%BB%87" does. "%00" becomes a real
// NUL, which is why the routes call names_one_file first.
std::string percent_decode(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
            const int hi = hex_value(value[i + 1]);
            const int lo = hex_value(value[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(value[i]);
    }
    return base::utf8_lossy(out);
}

// A NUL ends the path at the operating system, so a name with one would be checked as one
// file and opened as another ("notes.txt\0.jpg" is "notes.txt").
bool names_one_file(std::string_view path) { return path.find('\0') == std::string_view::npos; }

// Only a regular file is read: a FIFO, a device or a socket named like a photo would hold a
// reader (and its permit) until something writes to it.
bool is_plain_file(const fs::path& file) {
    struct stat st{};
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An empty file gives an empty string, while none means that it could not be opened or read; the
// caller has to check the length itself.
std::optional<std::string> protocol_read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The project list is read and refreshed anew on each call, so this belongs at the end of a route,
// after the photo itself could not be used.
std::optional<std::string> cover_fallback(std::string_view path) {
    std::vector<StudioProject> projects = read_projects_or_empty();
    refresh_project_list(projects);
    return find_project_cover(project_covers_dir(), projects, path);
}

// `path` may lie outside the granted folders here. It is only compared with the cover names in the
// project list, and the file opened is one in the covers folder. `status` is what the caller would
// have answered, and is used when no cover matches. The fixed "image/jpeg" holds because
// find_project_cover returns only bytes that begin like a JPEG.
ProtocolAnswer cover_or(int status, std::string_view path) {
    if (auto cover = cover_fallback(path))
        return protocol_response(200, "image/jpeg",
                                 std::make_shared<const std::string>(std::move(*cover)));
    return failure(status);
}

std::optional<std::string> embedded_if_preview(const fs::path& file, std::uint64_t offset,
                                               std::uint64_t length) {
    // Only a located preview: without one the reader would hand back a whole JPEG file or
    // a RAW file's head, where these routes want the vision tool's render instead.
    if (offset == 0 || length == 0) return std::nullopt;
    auto read = read_embedded_jpeg(file, offset, length);
    // The limit itself is still too small: 4096 bytes are refused and 4097 accepted. A failed read
    // also gives none, so the callers move on to their next source instead of failing the request.
    if (read.ok() && read->size() > kThumbnailMaxBytes) return std::move(*read);
    return std::nullopt;
}

// Keeps one finished render and works on one at a time, so asking for another photo gives up the
// render in progress. Neither of the slot's mutexes is held while the tool runs; otherwise a newer
// request would have to wait for the render it wants to replace.
ProtocolAnswer full_route(std::string_view path, AppSharedState& state,
                          const std::optional<fs::path>& tool) {
    if (!names_one_file(path)) return failure(403);
    const auto resolved = resolve_allowed_photo_path(state.granted_folders, fs::path(path));
    if (!resolved) return failure(403);
    if (!is_raw_photo_path(path) || !is_plain_file(*resolved)) return failure(404);
    // NFC makes both spellings of an accented name, such as "é" as one code point or as "e" plus a
    // combining accent, share one key.
    std::string key = "raw_full:" + to_nfc_string(path);
    FullPreviewSlot& slot = state.full_preview_slot;
    {
        // A hit returns before kill_helper_child, so asking again for the photo already shown does
        // not disturb a render under way for another. The answer takes its own reference to the
        // bytes under the lock, and they outlive a later replacement of the slot.
        std::lock_guard lock(slot.last_mutex);
        if (slot.last && slot.last->first == key) return image(slot.last->second);
    }
    // This ends the previous request's render. The generation marks this run as the slot's current
    // one: it goes to the tool run through the CancelGuard and is compared again when the run is
    // over.
    const std::uint64_t generation = kill_helper_child(slot.helper);
    if (!tool) return failure(404);
    // The resolved path goes to the tool, so a link swapped in after the check cannot lead
    // it outside the granted folders.
    auto run = run_vision_helper(
        *tool, {"preview", resolved->native(), std::to_string(kFullRenderEdge), "--sensor"},
        kVisionToolSeconds, {}, CancelGuard{&slot.helper, generation});
    if (!run.succeeded() || run.output.empty()) return failure(404);
    {
        // A generation that has moved on means a newer request took the slot during the run.
        // Without this test the older photo's render could be stored over the newer one's.
        std::lock_guard lock(slot.helper.mutex);
        if (slot.helper.generation != generation) return failure(404);
    }
    auto bytes = std::make_shared<const std::string>(std::move(run.output));
    {
        std::lock_guard lock(slot.last_mutex);
        slot.last = std::make_pair(std::move(key), bytes);
    }
    return image(std::move(bytes));
}

ProtocolAnswer preview_route(std::string_view path, bool cache_allowed, AppSharedState& state,
                             const std::optional<fs::path>& tool) {
    if (!names_one_file(path)) return failure(403);
    const auto resolved = resolve_allowed_photo_path(state.granted_folders, fs::path(path));
    if (!resolved) return cover_or(403, path);
    // Photos of other formats get the "raw_orig:" prefix here too. photo_preview_data_url uses it
    // only for RAW and has "upright_1600:" for the rest, because there the tool's render comes
    // before the embedded preview, and the two results may differ.
    std::string key = "raw_orig:" + to_nfc_string(path);
    // The cache is consulted even when `cache_allowed` is false; that flag only decides whether a
    // new result is stored. A hit also comes before the file check, so a cached preview is still
    // shown after its file is gone.
    if (auto cached = state.preview_byte_cache.get(key)) return image(std::move(cached));
    if (!is_plain_file(*resolved)) return cover_or(404, path);

    // Both branches try the embedded JPEG first, as reading a known range of the file spares a run
    // of the tool. RAW files take the range from the index filled earlier, other formats from a
    // probe made now.
    std::optional<std::string> bytes;
    if (is_raw_photo_path(path)) {
        if (const auto place =
                lookup_embedded_preview(state.embedded_preview_index, preview_index_key(path)))
            bytes = embedded_if_preview(*resolved, place->first, place->second);
        if (!bytes) bytes = load_raw_preview(*resolved, tool);
    } else {
        if (auto probed = probe_photo_file(*resolved); probed.ok())
            bytes = embedded_if_preview(*resolved, probed->preview_offset, probed->preview_length);
        if (!bytes) bytes = render_vision_preview(*resolved, tool);
    }
    if (bytes && !bytes->empty()) {
        auto shared = std::make_shared<const std::string>(std::move(*bytes));
        // The cache and the answer share one buffer; only the pointer is copied.
        if (cache_allowed) state.preview_byte_cache.insert(std::move(key), shared);
        return image(std::move(shared));
    }
    return cover_or(404, path);
}

// A grid thumbnail of the file, or none when nothing here can make one.
std::optional<std::string> grid_thumbnail_bytes(AppSharedState& state, std::string_view path,
                                                const fs::path& file,
                                                const std::optional<fs::path>& tool) {
    // The span only points into the string, so the string must stay alive and unchanged while the
    // span is in use.
    const auto bytes_of = [](const std::string& s) {
        return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    if (is_raw_photo_path(path)) {
        // A RAW file's embedded preview, shrunk but left as stored: the grid turns RAW
        // thumbnails by the photo's rotation itself, as it does their previews.
        std::optional<std::string> embedded;
        if (const auto place =
                lookup_embedded_preview(state.embedded_preview_index, preview_index_key(path)))
            embedded = embedded_if_preview(file, place->first, place->second);
        if (!embedded) {
            // The index may have no entry for this photo, or one that yields no usable preview;
            // probing the file finds the place again.
            if (auto probed = probe_photo_file(file); probed.ok())
                embedded =
                    embedded_if_preview(file, probed->preview_offset, probed->preview_length);
        }
        if (!embedded) return std::nullopt;
        auto small = shrink_jpeg(bytes_of(*embedded), kGridThumbnailEdge, 1);
        if (small.ok()) return std::move(small->jpeg);
        // When shrinking fails, the full embedded preview is returned: larger than the grid needs,
        // but still the right picture.
        return embedded;
    }
    if (auto made = make_jpeg_thumbnail(file); made.ok()) return std::move(made->jpeg);
    // Other formats (and JPEGs this decoder does not read) from the vision tool, at the
    // thumbnail's size and upright.
    auto rendered = run_vision_helper_output(
        tool, {"preview", file.native(), std::to_string(kGridThumbnailEdge)}, kVisionToolSeconds);
    if (!rendered || rendered->empty()) return std::nullopt;
    return rendered;
}

ProtocolAnswer thumb_route(std::string_view path, bool cache_allowed, AppSharedState& state,
                           const std::optional<fs::path>& tool) {
    if (!names_one_file(path)) return failure(403);
    const auto resolved = resolve_allowed_photo_path(state.granted_folders, fs::path(path));
    if (!resolved) return cover_or(403, path);
    struct stat st{};
    // One stat call serves both the file check and the key, so the size and time in the key belong
    // to the file that was checked.
    if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return cover_or(404, path);
    // The file's size and modification time are part of the key, so a photo replaced under
    // the same name gets a new thumbnail.
    std::string key = fmt::format("thumb_{}:{}:{}.{}:{}", kGridThumbnailEdge, st.st_size,
                                  st.st_mtim.tv_sec, st.st_mtim.tv_nsec, to_nfc_string(path));
    if (auto cached = state.thumbnail_byte_cache.get(key)) return image(std::move(cached));
    auto bytes = grid_thumbnail_bytes(state, path, *resolved, tool);
    // Nothing small: the photo's preview still shows it.
    if (!bytes || bytes->empty()) return preview_route(path, cache_allowed, state, tool);
    auto shared = std::make_shared<const std::string>(std::move(*bytes));
    if (cache_allowed) state.thumbnail_byte_cache.insert(std::move(key), shared);
    return image(std::move(shared));
}

}  // namespace

// The recorded place is only a shortcut. If it is missing, unreadable or too small,
// load_raw_preview works from the file itself.
std::optional<std::string> raw_preview_bytes(AppSharedState& state, std::string_view path,
                                             const fs::path& file,
                                             const std::optional<fs::path>& tool) {
    if (const auto place =
            lookup_embedded_preview(state.embedded_preview_index, preview_index_key(path)))
        if (auto bytes = embedded_if_preview(file, place->first, place->second)) return bytes;
    return load_raw_preview(file, tool);
}

std::optional<std::string> render_vision_preview(const fs::path& file,
                                                 const std::optional<fs::path>& tool) {
    auto output = run_vision_helper_output(
        tool, {"preview", file.native(), std::to_string(kPreviewEdge)}, kVisionToolSeconds);
    if (!output || output->empty()) return std::nullopt;
    return output;
}

// Runs the same path checks as the routes but has no project cover to fall back on, so a photo
// outside the granted folders is an error. A name with a NUL gets that same error.
base::Result<std::string> photo_preview_data_url(AppSharedState& state, std::string_view path,
                                                 const std::optional<fs::path>& tool) {
    const auto resolved = names_one_file(path)
                              ? resolve_allowed_photo_path(state.granted_folders, fs::path(path))
                              : std::nullopt;
    if (!resolved) return base::Error(outside_granted_folders_text());
    const bool raw = is_raw_photo_path(path);
    std::string key = (raw ? "raw_orig:" : "upright_1600:") + to_nfc_string(path);
    // Null means a miss. For a RAW photo the entry may have been stored by preview_route, and the
    // reverse holds too, since both use the same key.
    SharedBytes bytes = state.preview_byte_cache.get(key);
    if (!bytes) {
        if (!is_plain_file(*resolved))
            return base::Error(std::string(ui_text("Could not decode a preview of the photo",
                                                   "Không giải mã được preview cho tệp ảnh")));
        auto made = raw ? raw_preview_bytes(state, path, *resolved, tool)
                        : render_vision_preview(*resolved, tool);
        // Without the tool's render a photo still shows what it carries itself: its
        // embedded preview, or the whole file for one that needs no decoding here.
        if (!raw && (!made || made->empty())) {
            if (auto probed = probe_photo_file(*resolved); probed.ok()) {
                // Calls read_embedded_jpeg directly instead of embedded_if_preview, because a
                // whole file or a small thumbnail is welcome here, where the other choice is an
                // error.
                auto read =
                    read_embedded_jpeg(*resolved, probed->preview_offset, probed->preview_length);
                if (read.ok()) made = std::move(*read);
            }
        }
        if (!made || made->empty())
            return base::Error(std::string(ui_text("Could not decode a preview of the photo",
                                                   "Không giải mã được preview cho tệp ảnh")));
        bytes = std::make_shared<const std::string>(std::move(*made));
        state.preview_byte_cache.insert(std::move(key), bytes);
    }
    // sodium's length includes the closing NUL: 3 bytes need 4 characters, so the buffer gets 5.
    std::string encoded(sodium_base64_encoded_len(bytes->size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
    sodium_bin2base64(encoded.data(), encoded.size(),
                      reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // Cuts that NUL off again, or it would end up inside the URL. Base64 text contains no NUL of
    // its own, so strlen finds the true end.
    encoded.resize(std::strlen(encoded.c_str()));
    return fmt::format("data:{};base64,{}", sniff_image_content_type(*bytes), encoded);
}

// The headers do not depend on the status, so the front-end may read error answers too.
std::vector<std::pair<std::string, std::string>> ProtocolAnswer::headers() const {
    return {{"Content-Type", content_type},
            {"Access-Control-Allow-Origin", std::string(kAppOrigin)}};
}

ProtocolAnswer protocol_response(int status, std::string_view content_type, SharedBytes body) {
    // A null body becomes an empty string, so whoever receives the answer can dereference `body`
    // without a test.
    if (!body) body = std::make_shared<const std::string>();
    return ProtocolAnswer{status, std::string(content_type), std::move(body)};
}

// Pairs are split before decoding, so "%26" inside a value does not end it. For "path",
// "?path=&path=%2Fa%20b#top" first loses "#top", then passes over the empty first value and
// returns "/a b". Names are compared undecoded, and a pair without '=' is ignored.
std::string query_parameter(std::string_view uri, std::string_view name) {
    const std::size_t q = uri.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = uri.substr(q + 1);
    if (const std::size_t hash = query.find('#'); hash != std::string_view::npos)
        query = query.substr(0, hash);
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (const std::size_t eq = pair.find('='); eq != std::string_view::npos) {
            if (pair.substr(0, eq) == name) {
                std::string value = percent_decode(pair.substr(eq + 1));
                if (!value.empty()) return value;
            }
        }
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return {};
}

AppProtocolRequest read_app_protocol_request(std::string_view uri) {
    AppProtocolRequest request;
    std::string_view rest = uri;
    if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest = rest.substr(scheme + 3);
        const std::size_t slash = rest.find_first_of("/?#");
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    } else if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
        rest = rest.substr(colon + 1);
    }
    const std::size_t end = rest.find_first_of("?#");
    std::string_view route = rest.substr(0, end);
    request.route = route.empty() ? "/" : std::string(route);
    request.path = query_parameter(uri, "path");
    // Only the exact value "1" turns caching off; "nocache=true" or no parameter leaves it on.
    request.cache_allowed = query_parameter(uri, "nocache") != "1";
    return request;
}

// A project that names the photo but has no usable cover file does not end the search, as a later
// project may name the same photo.
std::optional<std::string> find_project_cover(const fs::path& cover_dir,
                                              const std::vector<StudioProject>& projects,
                                              std::string_view path) {
    const std::string wanted = to_nfc_string(path);
    if (wanted.empty()) return std::nullopt;
    for (const StudioProject& project : projects) {
        std::optional<int> slot;
        // The index of the matching photo is the slot in the cover's file name: the second cover
        // photo gives 1 and so "{key}_1.jpg". Entries past the third are not looked at.
        for (std::size_t i = 0; i < 3 && i < project.cover_photos.size(); ++i) {
            if (to_nfc_string(project.cover_photos[i]) == wanted) {
                slot = static_cast<int>(i);
                break;
            }
        }
        // The single cover path counts as slot 0, and only when the list gave no match.
        if (!slot && project.cover_photo_path && !project.cover_photo_path->empty() &&
            to_nfc_string(*project.cover_photo_path) == wanted)
            slot = 0;
        if (!slot) continue;
        const fs::path file =
            cover_dir / fmt::format("{}_{}.jpg", folder_key(project.root_folder), *slot);
        auto bytes = protocol_read_whole_file(file);
        // FF D8 FF opens a JPEG, so a truncated or foreign file is passed over. The casts matter
        // where char is signed: there 0xFF would read as -1 and never equal 255.
        if (bytes && bytes->size() >= 3 && static_cast<unsigned char>((*bytes)[0]) == 0xFF &&
            static_cast<unsigned char>((*bytes)[1]) == 0xD8 &&
            static_cast<unsigned char>((*bytes)[2]) == 0xFF)
            return bytes;
    }
    return std::nullopt;
}

// Routes must match exactly, so "/thumb/" is answered as a preview. "/raw-full" is not given
// `cache_allowed`, and "nocache" has no effect on it.
ProtocolAnswer handle_app_protocol(std::string_view route, std::string_view path,
                                   bool cache_allowed, AppSharedState& state,
                                   const std::optional<fs::path>& tool) {
    if (route == "/raw-full") return full_route(path, state, tool);
    if (route == "/thumb") return thumb_route(path, cache_allowed, state, tool);
    return preview_route(path, cache_allowed, state, tool);
}

// Looks the tool up on each request; the longer overload lets a caller name the tool itself or go
// without one.
ProtocolAnswer handle_app_protocol(std::string_view route, std::string_view path,
                                   bool cache_allowed, AppSharedState& state) {
    return handle_app_protocol(route, path, cache_allowed, state, vision_helper_path());
}

// `runtime` is captured by reference and must live until the permit callback has run. The lambdas
// are mutable because they move the permit, the work and the responder onward.
void serve_app_protocol_request(const std::shared_ptr<AppSharedState>& state, AppRuntime& runtime,
                                ProtocolWork work, ProtocolResponder responder) {
    state->protocol_permits.acquire(
        [&runtime, work = std::move(work),
         responder = std::move(responder)](ProtocolPermits::Permit permit) mutable {
            if (!permit) {
                responder(failure(503));
                return;
            }
            runtime.spawn_blocking([permit = std::move(permit), work = std::move(work),
                                    responder = std::move(responder)]() mutable {
                std::optional<ProtocolAnswer> answer;
                // An exception from the work stops here and becomes the 500 below, so the
                // responder still gets its answer.
                try {
                    answer = work();
                } catch (...) {
                    answer.reset();
                }
                // The permit goes back before the answer is handed on.
                permit.reset();
                responder(answer ? std::move(*answer) : failure(500));
            });
        });
}

// Without the shared state the responder is called at once, on the caller's own thread.
void dispatch_app_protocol_request(const std::shared_ptr<AppHandle>& app, std::string_view uri,
                                   ProtocolResponder responder) {
    auto state = app->states().get<AppSharedState>();
    if (!state) {
        responder(failure(500));
        return;
    }
    // Parsed before the task starts: `uri` is only a view and may be gone once this function
    // returns, while the request owns its strings.
    AppProtocolRequest request = read_app_protocol_request(uri);
    app->runtime().spawn([app, state, request = std::move(request),
                          responder = std::move(responder)]() mutable {
        // The work holds its own reference to the state, which therefore lives as long as a route
        // may still be using it.
        ProtocolWork work = [state, request] {
            return handle_app_protocol(request.route, request.path, request.cache_allowed, *state);
        };
        serve_app_protocol_request(state, app->runtime(), std::move(work), std::move(responder));
    });
}

}  // namespace tavo::desktop
