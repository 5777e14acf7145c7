// The product's main job end to end: the engine program scans a generated shoot (JPEGs with
// EXIF, and RAW+JPEG pairs) through discovery, metadata and previews. Prints the photos per
// second from the project's creation to its complete status, and the engine's peak memory,
// CPU time and page faults.
//
//   project_scan_bench [--models] [--flag FLAG]... [--compare-flag FLAG] [--engine PROGRAM]
//                      [--cold] [--shoot DIR]
//                      [--shoot-kind generated|camera|burst|camera-burst] [--quality Q]
//                      [--keep-data DIR] [--listing-clients N [--listing-pause MS]
//                      [--listing-window S] [--listing-after S] [--client-cpus LIST]]
//                      [photos [width]]
//                      (default 5000 photos of 1200 x 800; 6000 x 4000 for camera and
//                      camera-burst)
//
// --shoot-kind picks what is scanned. generated (the default): a few gradient pictures
// cycled, one photo in four a RAW+JPEG pair, which form no duplicate groups. camera: JPEGs
// as a mirrorless camera writes them, 24 megapixels at quality 92 (7-10 MB each), textured
// scenes with sensor noise and a camera's EXIF, every photo its own crop, exposure and
// subject place. burst: a wedding's bursts, runs of 3 to 8 near-identical frames a fifth of
// a second apart (a few pixels of drift, bracketed exposures, a subject moving) between
// single photos; 5,000 photos hold 732 runs. camera-burst: a photographer's own burst shoot
// off a 24-megapixel camera, the camera's JPEGs in runs of five frames a fifth of a second
// apart (the framing drifting a few pixels, the subject stepping across), each run followed
// by one single photo. All are made from a few rendered scenes on every core the bench may
// use, and kept by --shoot like the generated one.
// --quality Q encodes the photo-like shoots at JPEG quality Q instead of 92: a camera's
// normal setting (about 80) writes its 24 megapixels in 3-4 MB, whose decode is cheaper.
//
// With --models the engine finds generated models under its own model names (face finding
// with three faces on every photo, two of them to assess, the face assessments and the
// scene identity, the downloaded scene-ranking, semantic-tagging and embedding models, and
// the duplicate stage's gaze, body, pose and segmentation models),
// so that every machine-learning step of a scan runs on each photo; the models are tiny, so
// the figure is the scan's own work around them. With --models the bench then decodes each
// JPEG of the shoot once at 1/4 scale, on as many threads as the scan had cores, and prints
// the scan's CPU a photo against that decode's CPU. --flag turns on a feature flag of the
// engine (its -f argument, e.g. appleVisionForeground or learn2Rank), for the steps only a
// flag runs. --engine scans with another build of the engine program, to compare two builds
// on the same shoot. With --cold the shoot
// is dropped from the page cache before the scan, so that the scan reads it from the disk,
// and the disk's rate for the same files read one after another is printed beside it.
// With --shoot the shoot is kept in DIR/shoot and used again by the next run of the same size,
// so that a shoot of many gigabytes is written once for a series of runs.
// --compare-flag FLAG measures what a flag's steps add to the scan: the shoot is scanned
// twice, each time by a fresh engine with an empty data folder, first without FLAG (the
// peer) and then with it, and both scans' time, CPU and peak memory are printed with their
// ratio and "FLAG adds X x the scan's own time". --keep-data DIR makes the engines' data
// folders (their databases included) in DIR and leaves them there, to compare what two
// builds stored. TAVO_BENCH_ENGINE_LOG sets the engines' log filter (TAVO_AI_LOG).
//
// --listing-clients N measures the desktop's listing of the project while it scans: the
// shoot is scanned twice, each time by a fresh engine, first alone (the peer) and then with
// N clients asking, each on a connection of its own kept alive, for what changed since its
// last reply as the desktop does (the window's includes and filter[changed_since], the first
// ask without a version and answered whole), one ask after another (--listing-pause MS
// between them: 0 unless set). The asks go on for --listing-after seconds (5 unless set)
// once the project is complete, so that the asks right after the scan's last stages are
// timed too. Printed: for each window of --listing-window seconds (5 unless set) from the
// project's creation its asks' p50, p99 and largest, the same for the asks after the
// project was complete and for the first ask of each client after it, both scans' time
// and CPU with their ratio, and the slowest asks over 20 ms. --client-cpus pins the
// clients' threads to the CPUs listed (as taskset takes them, e.g. 9-11), apart from the
// engine's.
//
// A shoot larger than the memory the run may use measures a scan that cannot keep its
// photos cached: run the bench in a memory-limited control group (page cache is charged
// to the group), with reads throttled to make the disk the limit, and compare the scan's
// read rate with the disk's rate it prints for the same files under the same limit. Use
// --cold there: pages another group has cached are read without being charged. As root, with cgroup
// v2 (v1: memory.limit_in_bytes in the memory hierarchy and blkio.throttle.read_bps_device in the
// blkio one):
//   mkdir /sys/fs/cgroup/scan && cd /sys/fs/cgroup/scan
//   echo 1G > memory.max; echo "MAJ:MIN rbps=157286400" > io.max   (the disk of the shoot)
//   sh -c 'echo $$ > cgroup.procs; exec project_scan_bench --cold --shoot /tmp/s 700 6000'
//
// The end of the scan is learnt from the engine's event stream, which is not a request the
// scan's throttle counts: polling the project list faster than the busy rate would make the
// asset runner take one photo at a time and measure the throttle instead of the scan. A
// slow poll, well under that rate, covers an event the stream might drop.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <jpeglib.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "engine/tests/engine_child.hpp"
#include "exif/tests/exif_builder.hpp"
#include "image/util.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"
#include "libraw/tests/dng_writer.hpp"
#include "ml/model_files.hpp"
#include "xor-stream/tests/obfuscate.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
namespace jaypeg = tavo::jaypeg;
namespace libraw = tavo::libraw;
using tavo::exif::testing::insert_exif_into_jpeg;
using tavo::exif::testing::TiffBuilder;
using Ifd = TiffBuilder::Ifd;

constexpr std::uint32_t kDefaultWidth = 1200;
// Distinct pictures the shoot cycles through, so that encoding stays a small part of the run.
constexpr int kPictures = 8;
// One photo in four is a RAW+JPEG pair.
constexpr int kPairEvery = 4;
constexpr int kPhotosPerFolder = 1000;
constexpr auto kStartTimeout = 120s;
constexpr auto kScanTimeout = 3600s;
// Two project-list reads a second at most: under the engine's busy request rate (5 a second).
constexpr auto kFallbackPoll = 2s;
constexpr auto kIdleWait = 3s;

// A gradient with noise: compresses like a photo rather than like a flat card.
Bytes picture(std::uint32_t width, std::uint32_t height, int seed) {
    const auto noise = jaypeg::testing::noise(std::size_t{width} * height * 3,
                                              static_cast<std::uint32_t>(seed) + 1);
    std::vector<std::uint8_t> pixels(noise.size());
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t i = (std::size_t{y} * width + x) * 3;
            pixels[i] =
                static_cast<std::uint8_t>((x * 255 / width + seed * 29 + noise[i] / 8) & 0xff);
            pixels[i + 1] =
                static_cast<std::uint8_t>((y * 255 / height + seed * 53 + noise[i + 1] / 8) & 0xff);
            pixels[i + 2] = static_cast<std::uint8_t>(((x + y) / 8 + noise[i + 2] / 8) & 0xff);
        }
    }
    return jaypeg::testing::libjpeg_encode(pixels, width, height, 3, {.quality = 85});
}

std::string capture_time(int n) {
    // One second apart, from 10:00:00 on the wedding day.
    const int h = 10 + n / 3600, m = (n / 60) % 60, s = n % 60;
    return fmt::format("2024:06:15 {:02}:{:02}:{:02}", h % 24, m, s);
}

Bytes exif_block(int n) {
    TiffBuilder exif;
    exif.ascii(Ifd::Ifd0, 271, "Tavo")
        .ascii(Ifd::Ifd0, 272, "Bench Camera")
        .short_(Ifd::Ifd0, 274, {1})
        .ascii(Ifd::Exif, 36867, capture_time(n))
        .rational(Ifd::Exif, 33434, {{1, 250}})
        .rational(Ifd::Exif, 33437, {{28, 10}})
        .short_(Ifd::Exif, 34855, {static_cast<std::uint16_t>(100 << (n % 5))})
        .rational(Ifd::Exif, 37386, {{50, 1}})
        .ascii(Ifd::Exif, 42036, "Bench Lens 50mm");
    return exif.build();
}

// Writes `photos` photos of `width` x 2/3 `width` into `root`, in folders of kPhotosPerFolder.
void generate_shoot(const fs::path& root, int photos, std::uint32_t width) {
    const std::uint32_t w = width;
    const std::uint32_t h = width * 2 / 3;
    std::vector<Bytes> full, thumbs;
    for (int i = 0; i < kPictures; ++i) {
        full.push_back(picture(w, h, i));
        thumbs.push_back(picture(w / 4, h / 4, i));
    }
    for (int n = 0; n < photos; ++n) {
        const fs::path folder = root / fmt::format("card_{}", n / kPhotosPerFolder + 1);
        if (n % kPhotosPerFolder == 0) fs::create_directories(folder);
        const std::string stem = fmt::format("IMG_{:05}", n);
        const int pic = n % kPictures;
        libraw::testing::write_file(folder / (stem + ".JPG"),
                                    insert_exif_into_jpeg(full[pic], exif_block(n)));
        if (n % kPairEvery == 0) {
            libraw::testing::DngLayout layout;
            layout.jpeg_thumbnail = thumbs[pic];
            layout.jpeg_width = w / 4;
            layout.jpeg_height = h / 4;
            layout.make = "Tavo";
            layout.model = "Bench Camera";
            layout.date_time_original = capture_time(n);
            layout.body_serial = "BENCH0001";
            libraw::testing::write_file(folder / (stem + ".DNG"),
                                        libraw::testing::make_dng(layout).bytes);
        }
    }
}

// --- Photo-like shoots: a camera's 24-megapixel JPEGs, and a wedding's bursts ---------------
//
// Both are made from a few rendered scenes (a lit backdrop, textured surfaces at several
// scales, a subject), each photo a cheap variation of one: a crop a few pixels off, an
// exposure gain, a subject moved, and its own sensor noise, encoded row by row so that a
// 24-megapixel photo needs no frame buffer of its own. The photos are written on every core
// the bench may use.

// A small, fast generator (splitmix64) for the textures and the sensor noise.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
};

// One rendered scene, larger than the photos by `margin` on each side, so that a photo can be
// cropped from it a few pixels off.
struct Scene {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t margin = 0;
    std::vector<std::uint8_t> rgb;
};

// Smooth value noise of one scale: a grid of random values every `cell` pixels, bilinear
// between them; in 0..255.
class ValueNoise {
  public:
    ValueNoise(std::uint32_t width, std::uint32_t height, std::uint32_t cell, std::uint64_t seed)
        : cell_(cell), columns_(width / cell + 2) {
        Random random{seed};
        grid_.resize(std::size_t{columns_} * (height / cell + 2));
        for (auto& v : grid_) v = static_cast<std::uint8_t>(random.next() >> 56);
    }
    [[nodiscard]] int at(std::uint32_t x, std::uint32_t y) const {
        const std::uint32_t gx = x / cell_, gy = y / cell_;
        const int fx = static_cast<int>((x % cell_) * 256 / cell_);
        const int fy = static_cast<int>((y % cell_) * 256 / cell_);
        const std::uint8_t* row = grid_.data() + std::size_t{gy} * columns_ + gx;
        const int top = row[0] * (256 - fx) + row[1] * fx;
        const int bottom = row[columns_] * (256 - fx) + row[columns_ + 1] * fx;
        return (top * (256 - fy) + bottom * fy) >> 16;
    }

  private:
    std::uint32_t cell_;
    std::uint32_t columns_;
    std::vector<std::uint8_t> grid_;
};

// A backdrop lit from one side, a floor, walls of coarse and fine texture (stone, foliage,
// fabric at several scales) and a few large shapes: what a photo's 8x8 blocks hold.
// A cool scene keeps its red below the middle, so that a red-keyed segmenter (the bench's
// generated one) finds the warm subject alone, as a real one would.
Scene render_scene(std::uint32_t width, std::uint32_t height, std::uint32_t margin, int seed,
                   bool cool) {
    Scene scene;
    scene.width = width + 2 * margin;
    scene.height = height + 2 * margin;
    scene.margin = margin;
    scene.rgb.resize(std::size_t{scene.width} * scene.height * 3);
    const std::uint32_t unit = std::max<std::uint32_t>(scene.width / 240, 2);
    const auto s = static_cast<std::uint64_t>(seed) * 7919;
    const ValueNoise broad(scene.width, scene.height, unit * 40, s + 1);
    const ValueNoise middle(scene.width, scene.height, unit * 8, s + 2);
    const ValueNoise fine(scene.width, scene.height, std::max<std::uint32_t>(unit, 2), s + 3);
    const ValueNoise finest(scene.width, scene.height, 2, s + 4);
    const ValueNoise tint(scene.width, scene.height, unit * 60, s + 5);
    // The scene's palette: a warm or cool cast, a horizon, and a few panels of their own colour.
    Random random{s + 6};
    const int base_r = 90 + static_cast<int>(random.next() % 90);
    const int base_g = 80 + static_cast<int>(random.next() % 80);
    const int base_b = 70 + static_cast<int>(random.next() % 90);
    const std::uint32_t horizon = scene.height * (45 + random.next() % 25) / 100;
    struct Panel {
        std::uint32_t x0, y0, x1, y1;
        int r, g, b;
    };
    std::vector<Panel> panels;
    for (int i = 0; i < 5; ++i) {
        const auto x0 = static_cast<std::uint32_t>(random.next() % scene.width);
        const auto y0 = static_cast<std::uint32_t>(random.next() % scene.height);
        panels.push_back({x0, y0, std::min(scene.width, x0 + scene.width / 6 + unit * 10),
                          std::min(scene.height, y0 + scene.height / 4 + unit * 10),
                          static_cast<int>(random.next() % 200) + 30,
                          static_cast<int>(random.next() % 200) + 30,
                          static_cast<int>(random.next() % 200) + 30});
    }
    for (std::uint32_t y = 0; y < scene.height; ++y) {
        std::uint8_t* row = scene.rgb.data() + std::size_t{y} * scene.width * 3;
        const bool floor = y > horizon;
        for (std::uint32_t x = 0; x < scene.width; ++x) {
            // Light falling off from the left, texture weighted coarse to fine.
            const int light = 160 + static_cast<int>(x * 96 / scene.width);
            const int texture =
                (broad.at(x, y) * 3 + middle.at(x, y) * 2 + fine.at(x, y) * 2 + finest.at(x, y)) /
                    8 -
                128;
            int r = base_r, g = base_g, b = base_b;
            if (floor) {
                r = r * 3 / 4;
                g = g * 3 / 4;
                b = b * 2 / 3;
            }
            for (const auto& p : panels) {
                if (x >= p.x0 && x < p.x1 && y >= p.y0 && y < p.y1) {
                    r = p.r;
                    g = p.g;
                    b = p.b;
                }
            }
            const int warm = tint.at(x, y) / 8 - 16;
            const auto put = [&](int value) {
                return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
            };
            const int red = (r + texture) * light / 256 + warm;
            row[x * 3] = put(cool ? red / 3 + 20 : red);
            row[x * 3 + 1] = put((g + texture) * light / 256);
            row[x * 3 + 2] = put((b + texture) * light / 256 - warm);
        }
    }
    return scene;
}

// How one photo differs from its scene.
struct Frame {
    int scene = 0;
    int dx = 0;  // crop offset from the centred crop, within the scene's margin
    int dy = 0;
    int gain = 256;  // exposure, 256 = as rendered
    // The subject: a figure with a face-coloured head, at this place in the photo (a fraction
    // of its size, in thousandths) and this size.
    int subject_x = 500;
    int subject_y = 550;
    int subject_size = 0;  // thousandths of the height; 0: none
    int noise = 6;         // the sensor noise's spread, in levels
    bool dress = false;    // the subject wears white and red rather than a dark suit
    std::uint64_t seed = 0;
};

// The photo's pixels of row `y` into `out`: the crop, the gain, the subject, the noise.
void frame_row(const Scene& scene, const Frame& frame, std::uint32_t width, std::uint32_t height,
               std::uint32_t y, std::uint8_t* out) {
    const auto sx0 = static_cast<std::uint32_t>(static_cast<int>(scene.margin) + frame.dx);
    const auto sy = static_cast<std::uint32_t>(static_cast<int>(scene.margin) + frame.dy) + y;
    const std::uint8_t* in = scene.rgb.data() + (std::size_t{sy} * scene.width + sx0) * 3;
    Random random{frame.seed * 0x100000001b3ULL + y};
    const int cx = static_cast<int>(width) * frame.subject_x / 1000;
    const int cy = static_cast<int>(height) * frame.subject_y / 1000;
    const int size = static_cast<int>(height) * frame.subject_size / 1000;
    const int dy = static_cast<int>(y) - cy;
    std::uint64_t bits = 0;
    int left = 0;
    for (std::uint32_t x = 0; x < width; ++x) {
        int r = in[x * 3], g = in[x * 3 + 1], b = in[x * 3 + 2];
        if (size > 0) {
            const int dx = static_cast<int>(x) - cx;
            const int head = size / 5;
            const int head_y = dy + size / 2 - head;
            if (dx * dx + head_y * head_y < head * head) {
                r = 214 - head_y * 40 / std::max(head, 1);
                g = 170 - head_y * 30 / std::max(head, 1);
                b = 140;
            } else if (dy > -size / 2 + head && dy < size && std::abs(dx) < size / 4 + dy / 6) {
                // Cloth: the scene's texture shows through, darkened or lightened.
                if (frame.dress) {
                    r = 215 + g / 8;
                    g = 150 + g / 4;
                    b = 150 + b / 4;
                } else {
                    r = 30 + r / 5;
                    g = 30 + g / 5;
                    b = 40 + b / 4;
                }
            }
        }
        if (left == 0) {
            bits = random.next();
            left = 4;
        }
        // Triangular noise from two bytes, mostly in brightness as a camera's processing leaves it.
        const int n =
            ((static_cast<int>(bits & 0xff) + static_cast<int>((bits >> 8) & 0xff) - 255) *
             frame.noise) >>
            7;
        bits >>= 16;
        --left;
        out[x * 3] = static_cast<std::uint8_t>(std::clamp((r * frame.gain >> 8) + n, 0, 255));
        out[x * 3 + 1] = static_cast<std::uint8_t>(std::clamp((g * frame.gain >> 8) + n, 0, 255));
        out[x * 3 + 2] = static_cast<std::uint8_t>(std::clamp((b * frame.gain >> 8) + n, 0, 255));
    }
}

// Encodes the photo row by row (4:2:0, as cameras write).
Bytes encode_frame(const Scene& scene, const Frame& frame, std::uint32_t width,
                   std::uint32_t height, int quality) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    jpeg_mem_dest(&c, &out, &out_size);
    c.image_width = width;
    c.image_height = height;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<std::uint8_t> row(std::size_t{width} * 3);
    while (c.next_scanline < c.image_height) {
        frame_row(scene, frame, width, height, c.next_scanline, row.data());
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes bytes(out, out + out_size);
    std::free(out);
    return bytes;
}

// The scene scaled down to a camera's 160 x 120 EXIF thumbnail.
Bytes scene_thumbnail(const Scene& scene, std::uint32_t width, std::uint32_t height) {
    constexpr std::uint32_t kW = 160, kH = 120;
    std::vector<std::uint8_t> pixels(std::size_t{kW} * kH * 3);
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
            const std::uint32_t sx = scene.margin + x * width / kW;
            const std::uint32_t sy = scene.margin + y * height / kH;
            for (int k = 0; k < 3; ++k) {
                pixels[(std::size_t{y} * kW + x) * 3 + k] =
                    scene.rgb[(std::size_t{sy} * scene.width + sx) * 3 + k];
            }
        }
    }
    return jaypeg::testing::libjpeg_encode(pixels, kW, kH, 3, {.quality = 85});
}

// Runs `work(i)` for i in [0, count) on every core this process may use.
template <class Work>
void on_every_core(std::size_t count, Work&& work) {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int usable = ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
    const auto threads_wanted =
        std::min<std::size_t>(std::max(usable, 1), std::max<std::size_t>(count, 1));
    std::atomic<std::size_t> next{0};
    std::vector<std::string> failures(threads_wanted);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < threads_wanted; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (std::size_t i = next++; i < count; i = next++) work(i);
            } catch (const std::exception& e) {
                failures[t] = e.what();
                next = count;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& failure : failures) {
        if (!failure.empty()) throw std::runtime_error(failure);
    }
}

// One photo of a photo-like shoot: its frame and what its EXIF says.
struct ShotPlan {
    Frame frame;
    std::int64_t capture_ms = 0;  // from 10:00:00.000 on the wedding day
    std::uint16_t iso = 100;
    std::uint32_t shutter = 250;  // 1/shutter s
};

std::string capture_time_ms(std::int64_t ms) {
    const std::int64_t s = ms / 1000;
    const std::int64_t h = 10 + s / 3600, m = (s / 60) % 60, sec = s % 60;
    return fmt::format("2024:06:15 {:02}:{:02}:{:02}", h % 24, m, sec);
}

// The EXIF a mirrorless camera writes: the body, the lens, the exposure, the capture time to
// the millisecond, the pixel size and a 160 x 120 thumbnail.
Bytes camera_exif(const ShotPlan& shot, std::uint32_t width, std::uint32_t height,
                  const Bytes& thumbnail) {
    TiffBuilder exif;
    const std::string when = capture_time_ms(shot.capture_ms);
    exif.ascii(Ifd::Ifd0, 271, "Tavo")
        .ascii(Ifd::Ifd0, 272, "Tavo R24")
        .short_(Ifd::Ifd0, 274, {1})
        .rational(Ifd::Ifd0, 282, {{72, 1}})
        .rational(Ifd::Ifd0, 283, {{72, 1}})
        .short_(Ifd::Ifd0, 296, {2})
        .ascii(Ifd::Ifd0, 305, "Firmware 1.2.0")
        .ascii(Ifd::Ifd0, 306, when)
        .rational(Ifd::Exif, 33434, {{1, shot.shutter}})
        .rational(Ifd::Exif, 33437, {{28, 10}})
        .short_(Ifd::Exif, 34850, {3})
        .short_(Ifd::Exif, 34855, {shot.iso})
        .undefined(Ifd::Exif, 36864, {'0', '2', '3', '1'})
        .ascii(Ifd::Exif, 36867, when)
        .ascii(Ifd::Exif, 36868, when)
        .ascii(Ifd::Exif, 37521, fmt::format("{:03}", shot.capture_ms % 1000))
        .ascii(Ifd::Exif, 37522, fmt::format("{:03}", shot.capture_ms % 1000))
        .short_(Ifd::Exif, 37385, {16})
        .rational(Ifd::Exif, 37386, {{50, 1}})
        .short_(Ifd::Exif, 40961, {1})
        .long_(Ifd::Exif, 40962, {width})
        .long_(Ifd::Exif, 40963, {height})
        .ascii(Ifd::Exif, 42033, "024100317")
        .ascii(Ifd::Exif, 42035, "Tavo")
        .ascii(Ifd::Exif, 42036, "Tavo 50mm F1.8")
        .short_(Ifd::Ifd1, 259, {6})
        .thumbnail(thumbnail);
    return exif.build();
}

// Writes the planned photos as JPEGs at `quality`, in folders of kPhotosPerFolder, the scenes
// rendered first (side by side) and each photo encoded on the first free core.
void write_planned_shoot(const fs::path& root, const std::vector<ShotPlan>& shots, int scenes,
                         bool cool, std::uint32_t width, std::uint32_t height, int quality) {
    const std::uint32_t margin = std::max<std::uint32_t>(width / 50, 8);
    std::vector<Scene> rendered(static_cast<std::size_t>(scenes));
    std::vector<Bytes> thumbnails(rendered.size());
    on_every_core(rendered.size(), [&](std::size_t i) {
        rendered[i] = render_scene(width, height, margin, static_cast<int>(i) + 1, cool);
        thumbnails[i] = scene_thumbnail(rendered[i], width, height);
    });
    for (std::size_t n = 0; n < shots.size(); n += kPhotosPerFolder) {
        fs::create_directories(root / fmt::format("card_{}", n / kPhotosPerFolder + 1));
    }
    on_every_core(shots.size(), [&](std::size_t n) {
        const auto& shot = shots[n];
        const auto scene = static_cast<std::size_t>(shot.frame.scene);
        const Bytes jpeg = encode_frame(rendered[scene], shot.frame, width, height, quality);
        const fs::path file = root / fmt::format("card_{}", n / kPhotosPerFolder + 1) /
                              fmt::format("IMG_{:05}.JPG", n);
        libraw::testing::write_file(
            file, insert_exif_into_jpeg(jpeg, camera_exif(shot, width, height, thumbnails[scene])));
    });
}

constexpr int kCameraScenes = 6;
// 24 megapixels, 6000 x 4000.
constexpr std::uint32_t kCameraWidth = 6000;
constexpr int kCameraQuality = 92;

// A day's photos, one every few seconds, each a different crop, exposure and subject place
// of one of a few scenes, none the same as the one before.
std::vector<ShotPlan> camera_plan(int photos, std::uint32_t width) {
    const int margin = static_cast<int>(std::max<std::uint32_t>(width / 50, 8));
    std::vector<ShotPlan> shots;
    Random random{42};
    std::int64_t at = 0;
    for (int n = 0; n < photos; ++n) {
        ShotPlan shot;
        shot.frame.scene = n % kCameraScenes;
        shot.frame.dx =
            static_cast<int>(random.next() % static_cast<std::uint64_t>(2 * margin)) - margin;
        shot.frame.dy =
            static_cast<int>(random.next() % static_cast<std::uint64_t>(2 * margin)) - margin;
        shot.frame.gain = 224 + static_cast<int>(random.next() % 64);
        shot.frame.subject_x = 200 + static_cast<int>(random.next() % 600);
        shot.frame.subject_size = 300 + static_cast<int>(random.next() % 300);
        shot.frame.noise = 10;
        shot.frame.seed = static_cast<std::uint64_t>(n) + 1;
        shot.iso = static_cast<std::uint16_t>(100 << (n % 4));
        shot.shutter = 125 << (n % 3);
        at += 3000 + static_cast<std::int64_t>(random.next() % 9000);
        shot.capture_ms = at;
        shots.push_back(shot);
    }
    return shots;
}

constexpr int kBurstScenes = 16;
// Fewer for camera-sized scenes, each 78 MB while the shoot is written.
constexpr int kCameraBurstScenes = 6;
constexpr int kCameraBurstFrames = 5;

// A wedding's bursts: runs of 3 to 8 frames a fifth of a second apart (the same scene, the
// framing drifting a few pixels, every other run bracketing its exposure, the subject
// stepping across), each run followed by one or two single photos, all a quarter of a minute
// or more from their neighbours. 5,000 photos hold 732 runs. With `run_frames` every run
// has that many frames, from `scenes` scenes, and is followed by one single photo.
std::vector<ShotPlan> burst_plan(int photos, std::uint32_t width, int scenes = kBurstScenes,
                                 int run_frames = 0) {
    const int margin = static_cast<int>(std::max<std::uint32_t>(width / 50, 8));
    std::vector<ShotPlan> shots;
    Random random{7};
    std::int64_t at = 0;
    const auto single = [&](int scene) {
        ShotPlan shot;
        shot.frame.scene = scene;
        shot.frame.dx =
            static_cast<int>(random.next() % static_cast<std::uint64_t>(2 * margin)) - margin;
        shot.frame.dy =
            static_cast<int>(random.next() % static_cast<std::uint64_t>(2 * margin)) - margin;
        shot.frame.subject_x = 200 + static_cast<int>(random.next() % 600);
        shot.frame.subject_size = 350 + static_cast<int>(random.next() % 250);
        shot.frame.dress = true;
        shot.frame.seed = shots.size() + 1;
        shot.iso = 400;
        at += 15000 + static_cast<std::int64_t>(random.next() % 20000);
        shot.capture_ms = at;
        shots.push_back(shot);
    };
    for (int run = 0; static_cast<int>(shots.size()) < photos; ++run) {
        const int frames = run_frames > 0 ? run_frames : 3 + (run * 7) % 6;
        const int scene = (run * 5) % scenes;
        const bool bracketing = run % 2 == 0;
        const int step = run % 3 == 1 ? 6 : 1;  // the subject's step a frame, in thousandths
        const int start_x = 250 + static_cast<int>(random.next() % 300);
        const int size = 350 + static_cast<int>(random.next() % 250);
        const auto iso = static_cast<std::uint16_t>(100 << (run % 4));
        at += 15000 + static_cast<std::int64_t>(random.next() % 20000);
        for (int f = 0; f < frames && static_cast<int>(shots.size()) < photos; ++f) {
            ShotPlan shot;
            shot.frame.scene = scene;
            shot.frame.dx = f * 2 - frames;
            shot.frame.dy = (f % 3) - 1;
            shot.frame.gain = bracketing ? 256 + ((f % 3) - 1) * 16 : 256;
            shot.frame.subject_x = start_x + f * step;
            shot.frame.subject_size = size;
            shot.frame.dress = true;
            shot.frame.seed = shots.size() + 1;
            shot.iso = iso;
            shot.shutter = bracketing ? (f % 3 == 0 ? 250 : f % 3 == 1 ? 200 : 320) : 250;
            if (f > 0) at += 150 + static_cast<std::int64_t>(random.next() % 120);
            shot.capture_ms = at;
            shots.push_back(shot);
        }
        const int singles = run_frames > 0 ? 1 : run % 3 == 2 ? 2 : 1;
        for (int s = 0; s < singles && static_cast<int>(shots.size()) < photos; ++s) {
            single((scene + 3 + s) % scenes);
        }
    }
    return shots;
}

enum class ShootKind { Generated, Camera, Burst, CameraBurst };

const char* kind_name(ShootKind kind) {
    switch (kind) {
        case ShootKind::Camera:
            return "camera";
        case ShootKind::Burst:
            return "burst";
        case ShootKind::CameraBurst:
            return "camera-burst";
        case ShootKind::Generated:
            break;
    }
    return "generated";
}

// The shoot in `dir`/shoot: generated unless `dir` already holds one of this kind and size
// (the stamp beside it says so); the folder scanned. The stamp is written last, so that an
// interrupted generation is done again. A change to how a kind is made changes its stamp's
// version, so that an older shoot is made again.
fs::path ensure_shoot(const fs::path& dir, ShootKind kind, int photos, std::uint32_t width,
                      int quality) {
    const fs::path root = dir / "shoot";
    const fs::path stamp = dir / "bench-shoot.txt";
    const std::uint32_t height = width * 2 / 3;
    // The generated shoot keeps the stamp it always had.
    const std::string wanted =
        kind == ShootKind::Generated
            ? fmt::format("{} {}\n", photos, width)
            : fmt::format("{} {} {} v{}{}\n", kind_name(kind), photos, width,
                          kind == ShootKind::Burst ? 2 : 1,
                          quality == kCameraQuality ? std::string() : fmt::format(" q{}", quality));
    {
        std::ifstream in(stamp);
        std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (held == wanted && fs::is_directory(root)) {
            std::fprintf(stderr, "Using the %s shoot of %d photos of %ux%u in %s\n",
                         kind_name(kind), photos, width, height, root.c_str());
            return root;
        }
    }
    fs::remove(stamp);
    fs::remove_all(root);
    std::fprintf(stderr, "Generating the %s shoot of %d photos of %ux%u in %s\n", kind_name(kind),
                 photos, width, height, root.c_str());
    const auto start = std::chrono::steady_clock::now();
    switch (kind) {
        case ShootKind::Generated:
            generate_shoot(root, photos, width);
            break;
        case ShootKind::Camera:
            write_planned_shoot(root, camera_plan(photos, width), kCameraScenes, false, width,
                                height, quality);
            break;
        case ShootKind::Burst:
            write_planned_shoot(root, burst_plan(photos, width), kBurstScenes, true, width, height,
                                quality);
            break;
        case ShootKind::CameraBurst:
            write_planned_shoot(root,
                                burst_plan(photos, width, kCameraBurstScenes, kCameraBurstFrames),
                                kCameraBurstScenes, true, width, height, quality);
            break;
    }
    std::fprintf(stderr, "Generated in %.1f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::ofstream(stamp) << wanted;
    return root;
}

// Every file under `root`, in name order.
std::vector<fs::path> files_under(const fs::path& root) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Writes the files out and drops them from the page cache, so that the next read of them
// comes from the disk; the bytes they hold.
std::uint64_t evict(const std::vector<fs::path>& files) {
    std::uint64_t bytes = 0;
    for (const auto& file : files) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + file.string());
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        bytes += fs::file_size(file);
        ::close(fd);
    }
    return bytes;
}

// Reads the files one after another as `cat` would, in seconds.
double read_all(const std::vector<fs::path>& files) {
    std::vector<char> buffer(std::size_t{1} << 17);
    const auto start = std::chrono::steady_clock::now();
    for (const auto& file : files) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + file.string());
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
        ::close(fd);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A blocking HTTP/1.1 exchange on a fresh loopback connection; the status and the body.
struct Reply {
    unsigned status = 0;
    std::string body;
    // When the reply's head was read (listing asks only): the engine's time to answer,
    // apart from the time its bytes took to arrive.
    std::chrono::steady_clock::time_point head;
};

std::string dechunk(const std::string& body) {
    std::string out;
    std::size_t pos = 0;
    while (pos < body.size()) {
        const auto eol = body.find("\r\n", pos);
        if (eol == std::string::npos) break;
        const auto size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
        if (size == 0) break;
        out.append(body, eol + 2, size);
        pos = eol + 2 + size + 2;
    }
    return out;
}

Reply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                   const std::string& body = {}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error(fmt::format("cannot connect to the engine on port {}", port));
    }
    std::string request = fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nAccept: "
        "application/vnd.api+json\r\n",
        method, target, port);
    if (!body.empty()) {
        request += fmt::format("Content-Type: application/vnd.api+json\r\nContent-Length: {}\r\n",
                               body.size());
    }
    request += "\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
        const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("send failed");
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buffer[65536];
    for (;;) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos || raw.size() < 12) {
        throw std::runtime_error(fmt::format("no reply to {} {}", method, target));
    }
    Reply reply;
    reply.status = static_cast<unsigned>(std::stoul(raw.substr(9, 3)));
    reply.body = raw.substr(head_end + 4);
    std::string head = raw.substr(0, head_end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
        reply.body = dechunk(reply.body);
    }
    return reply;
}

// Places the generated model `generated` as the engine's model `name` under `dir`: bundled
// models beside the program, downloaded ones in the models folder, obfuscated as the
// engine keeps them.
void add_model(const fs::path& dir, const char* name, const fs::path& generated) {
    const tavo::ml::AiModel* model = tavo::ml::ai_model(name);
    if (model == nullptr) throw std::runtime_error(fmt::format("no model is named {}", name));
    const fs::path folder = model->delivery == tavo::ml::ModelDelivery::Downloaded
                                ? dir / "models"
                                : dir / "bin" / "models";
    tavo::xor_stream::testing::write_obfuscated(folder / tavo::ml::model_file_name(*model),
                                                tavo::xor_stream::testing::read_file(generated));
}

// The engine program, hard-linked into a folder of its own (so that bundled models can lie
// beside it), with a data folder of its own and its output in files there.
class Engine : public tavo::engine::testing::EngineChild {
  public:
    Engine(const fs::path& dir, const fs::path& binary, bool models,
           const std::vector<std::string>& flags)
        : EngineChild(dir) {
        fs::create_directories(dir / "bin" / "models");
        fs::create_directories(dir / "models");
        const fs::path program = dir / "bin" / binary.filename();
        std::error_code ec;
        fs::create_hard_link(binary, program, ec);
        if (ec) fs::copy_file(binary, program);
        if (models) {
            const fs::path people = TAVO_PEOPLE_MODELS_DIR;
            const fs::path pass = TAVO_PASS_MODELS_DIR;
            add_model(dir, "faces_landscape_tiny", people / "people_faces_landscape.onnx");
            add_model(dir, "faces_portrait_tiny", people / "people_faces_portrait.onnx");
            add_model(dir, "scene_id_msms", pass / "scene_mean.onnx");
            add_model(dir, "eyes", pass / "face_eyes.onnx");
            add_model(dir, "focus", pass / "face_focus.onnx");
            add_model(dir, "mouth", pass / "face_mouth.onnx");
            add_model(dir, "head_direction", pass / "face_head.onnx");
            const fs::path programs = TAVO_PROGRAM_MODELS_DIR;
            add_model(dir, "scene_ranking", programs / "prog_convnext_sums.onnx");
            add_model(dir, "scene_semantic_tagging", programs / "prog_tagging34.onnx");
            add_model(dir, "semantic_embedding", programs / "prog_embedding_means.onnx");
            // The duplicate stage's models, for a scan with the duplicateDetection flag.
            const fs::path stages = TAVO_STAGE_MODELS_DIR;
            add_model(dir, "gaze", stages / "gaze.onnx");
            add_model(dir, "body_detection", stages / "body.onnx");
            add_model(dir, "pose_estimation", stages / "pose.onnx");
            add_model(dir, "foreground_segmentation_backbone", programs / "birefnet_backbone.onnx");
            add_model(dir, "foreground_segmentation_decoder", programs / "birefnet_decoder.onnx");
        }
        // TAVO_BENCH_ENGINE_LOG sets the engine's log filter, e.g. to see a stage's debug
        // records in the kept data folder's stdout.
        if (const char* filter = std::getenv("TAVO_BENCH_ENGINE_LOG"); filter != nullptr) {
            set_log_filter(filter);
        }
        std::vector<std::string> args;
        for (const auto& flag : flags) {
            args.push_back("--feature-flag");
            args.push_back(flag);
        }
        if (!start(program.string(), args)) {
            throw std::runtime_error("cannot start " + program.string());
        }
    }

    std::uint16_t listening_port() {
        const auto port = wait_listening(kStartTimeout);
        if (!port) throw std::runtime_error("the engine never listened:\n" + log());
        return *port;
    }

    // The process's peak resident set (VmHWM), in kB.
    [[nodiscard]] long peak_rss_kb() const { return status_kb("VmHWM:"); }
    // The process's resident set now (VmRSS), in kB.
    [[nodiscard]] long rss_kb() const { return status_kb("VmRSS:"); }

    [[nodiscard]] long status_kb(std::string_view field) const {
        std::ifstream in(fmt::format("/proc/{}/status", pid()));
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with(field)) return std::stol(line.substr(field.size()));
        }
        return -1;
    }

    // The process's page faults (minor, major), CPU seconds and bytes read from storage so
    // far, from /proc.
    struct Usage {
        long long minor_faults = -1;
        long long major_faults = -1;
        double cpu_seconds = -1;
        long long storage_read_bytes = -1;
    };
    [[nodiscard]] Usage usage() const {
        std::ifstream in(fmt::format("/proc/{}/stat", pid()));
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The fields after the command name, which is in parentheses and may hold spaces.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) return {};
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f;
        for (std::string field; fields >> field;) f.push_back(field);
        // Counted from the state (field 3): minflt is field 10, majflt 12, utime 14, stime 15.
        if (f.size() < 13) return {};
        const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
        Usage usage{std::stoll(f[7]), std::stoll(f[9]),
                    static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) / tick};
        std::ifstream io(fmt::format("/proc/{}/io", pid()));
        for (std::string line; std::getline(io, line);) {
            if (line.starts_with("read_bytes:"))
                usage.storage_read_bytes = std::stoll(line.substr(11));
        }
        return usage;
    }
};

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error(fmt::format("cannot connect to the engine on port {}", port));
    }
    return fd;
}

// GET /events, read as it arrives: the JSON of each event's data, one at a time.
class EventStream {
  public:
    explicit EventStream(std::uint16_t port) : fd_(connect_loopback(port)) {
        const std::string request = fmt::format(
            "GET /events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: text/event-stream\r\n\r\n",
            port);
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            ::close(fd_);
            throw std::runtime_error("cannot ask for the event stream");
        }
    }
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;
    ~EventStream() { ::close(fd_); }

    // The next event's data, or nothing when none came within `timeout` (or the stream
    // ended, after which every call waits out its timeout).
    std::optional<nlohmann::json> next(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto event = take_event()) return event;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ended_) {
                if (ended_) std::this_thread::sleep_for(std::max(left, 0ms));
                return std::nullopt;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[65536];
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ended_ = true;
                continue;
            }
            raw_.append(buffer, static_cast<std::size_t>(n));
            unchunk();
        }
    }

  private:
    // Moves whole chunks of the chunked reply from raw_ to text_.
    void unchunk() {
        if (!head_done_) {
            const auto end = raw_.find("\r\n\r\n");
            if (end == std::string::npos) return;
            raw_.erase(0, end + 4);
            head_done_ = true;
        }
        for (;;) {
            const auto eol = raw_.find("\r\n");
            if (eol == std::string::npos) return;
            const auto size = std::stoul(raw_.substr(0, eol), nullptr, 16);
            if (raw_.size() < eol + 2 + size + 2) return;
            text_.append(raw_, eol + 2, size);
            raw_.erase(0, eol + 2 + size + 2);
            if (size == 0) ended_ = true;
        }
    }

    std::optional<nlohmann::json> take_event() {
        for (;;) {
            auto end = text_.find("\n\n");
            if (end == std::string::npos) return std::nullopt;
            const std::string block = text_.substr(0, end);
            text_.erase(0, end + 2);
            std::string data;
            std::istringstream lines(block);
            for (std::string line; std::getline(lines, line);) {
                if (line.starts_with("data:")) {
                    data += line.substr(line.size() > 5 && line[5] == ' ' ? 6 : 5);
                }
            }
            if (data.empty()) continue;
            auto parsed = nlohmann::json::parse(data, nullptr, false);
            if (!parsed.is_discarded()) return parsed;
        }
    }

    int fd_;
    std::string raw_;
    std::string text_;
    bool head_done_ = false;
    bool ended_ = false;
};

// The status an event reports for project `id`, when it is a project event.
std::optional<std::int64_t> project_status_in(const nlohmann::json& event, const std::string& id) {
    if (!event.is_object() || !event.contains("data")) return std::nullopt;
    const auto& data = event["data"];
    if (!data.is_object() || data.value("type", "") != "project") return std::nullopt;
    auto listed = data.value("id", "");
    std::erase(listed, '-');
    if (listed != id || !data.contains("attributes")) return std::nullopt;
    const auto& attributes = data["attributes"];
    if (!attributes.is_object() || !attributes.contains("status") ||
        !attributes["status"].is_number_integer()) {
        return std::nullopt;
    }
    return attributes["status"].get<std::int64_t>();
}

// The project's entry in GET /projects, or null when it is not listed.
nlohmann::json project_entry(std::uint16_t port, const std::string& id) {
    const auto reply = http_request(port, "GET", "/projects");
    if (reply.status != 200) {
        throw std::runtime_error(fmt::format("GET /projects: {} {}", reply.status, reply.body));
    }
    const auto doc = nlohmann::json::parse(reply.body);
    for (const auto& p : doc.value("data", nlohmann::json::array())) {
        auto listed = p.value("id", "");
        std::erase(listed, '-');
        if (listed == id) return p;
    }
    return nullptr;
}

// ---- the desktop's listing, asked while the project scans

struct ListingLoad {
    int clients = 0;  // none: the scan is not listed
    std::chrono::milliseconds pause{0};
    std::chrono::seconds window{5};
    std::chrono::seconds after{5};
    std::optional<cpu_set_t> cpus;
};

// One ask of changes as a client timed it.
struct Ask {
    double at = 0;       // seconds from the project's creation to the ask
    double ms = 0;       // from the request's first byte sent to the reply's last byte read
    double head_ms = 0;  // from the same to the reply's head read
    std::size_t bytes = 0;
    bool whole = false;  // answered with the whole listing
    int client = 0;
};

// A client on one connection kept alive, as a browser asks: the next request goes on the
// same connection, and a connection the engine closed is opened again.
class KeptAliveClient {
  public:
    explicit KeptAliveClient(std::uint16_t port) : port_(port) {}
    KeptAliveClient(const KeptAliveClient&) = delete;
    KeptAliveClient& operator=(const KeptAliveClient&) = delete;
    ~KeptAliveClient() { drop(); }

    // `spare`: the body of a reply done with, whose memory the next one is read into. The
    // clients share one core: a fresh buffer of megabytes for every ask would time the
    // clients' page faults, not the engine.
    Reply get(const std::string& target, std::string spare = {}) {
        for (int attempt = 0;; ++attempt) {
            if (fd_ < 0) fd_ = connect_loopback(port_);
            if (auto reply = try_get(target, spare)) return std::move(*reply);
            drop();
            if (attempt > 0)
                throw std::runtime_error("the engine closed the connection of GET " + target);
        }
    }

  private:
    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        buffer_.clear();
    }

    bool fill() {
        char chunk[1 << 18];
        const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    // None when the connection ended before a whole reply (one the engine closed while
    // idle), so that the ask is sent again on a new one.
    std::optional<Reply> try_get(const std::string& target, std::string& spare) {
        const std::string request = fmt::format(
            "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: application/vnd.api+json\r\n\r\n",
            target, port_);
        for (std::size_t sent = 0; sent < request.size();) {
            const auto n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return std::nullopt;
            sent += static_cast<std::size_t>(n);
        }
        std::size_t head_end = 0;
        while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return std::nullopt;
        if (head_end < 12) throw std::runtime_error("a reply without a status line");
        std::string head = buffer_.substr(0, head_end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        Reply reply;
        reply.body = std::move(spare);
        reply.body.clear();
        reply.head = std::chrono::steady_clock::now();
        reply.status = static_cast<unsigned>(std::stoul(buffer_.substr(9, 3)));
        buffer_.erase(0, head_end + 4);
        if (const auto at = head.find("content-length:"); at != std::string::npos) {
            // Read straight into the reply: the clients share one core, and copying replies of
            // megabytes twice over would time the clients' copies, not the engine.
            const auto length = std::stoull(head.substr(at + 15));
            const std::size_t held = std::min<std::size_t>(buffer_.size(), length);
            reply.body.resize(length);
            std::memcpy(reply.body.data(), buffer_.data(), held);
            buffer_.erase(0, held);
            for (std::size_t got = held; got < length;) {
                const auto n = ::recv(fd_, reply.body.data() + got, length - got, 0);
                if (n <= 0) return std::nullopt;
                got += static_cast<std::size_t>(n);
            }
        } else if (head.find("transfer-encoding: chunked") != std::string::npos) {
            for (;;) {
                std::size_t eol = 0;
                while ((eol = buffer_.find("\r\n")) == std::string::npos)
                    if (!fill()) return std::nullopt;
                const auto size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
                while (buffer_.size() < eol + 2 + size + 2)
                    if (!fill()) return std::nullopt;
                reply.body.append(buffer_, eol + 2, size);
                buffer_.erase(0, eol + 2 + size + 2);
                if (size == 0) break;
            }
        } else {
            throw std::runtime_error("a reply of unknown length to GET " + target);
        }
        if (head.find("connection: close") != std::string::npos) drop();
        return reply;
    }

    std::uint16_t port_;
    int fd_ = -1;
    std::string buffer_;
};

// The version a reply of changes names last, in its meta; empty when it names none.
std::string reply_version(const std::string& body) {
    constexpr std::string_view key = "\"version\":\"";
    const auto at = body.rfind(key);
    if (at == std::string::npos) return {};
    const auto begin = at + key.size();
    const auto end = body.find('"', begin);
    return end == std::string::npos ? std::string() : body.substr(begin, end - begin);
}

// A reply's memory made ready before the project is made: a 5,000-photo project's replies
// of changes with the window's includes are up to about 2.7 MB.
constexpr std::size_t kClientReplyBytes = std::size_t{8} << 20;

// The memory each of `clients` reads its replies into, touched. The clients share one core,
// so the page faults of a first reply of megabytes would be timed as the engine's latency
// (the asks of the scan's first seconds took 5-8 ms more for it), as they would be for every
// reply if each were read into fresh memory. Made before the project, so that the first asks
// still come as it is made.
std::vector<std::string> client_reply_memory(int clients) {
    std::vector<std::string> memory(static_cast<std::size_t>(std::max(clients, 0)));
    for (auto& bytes : memory) {
        try {
            bytes.assign(kClientReplyBytes, '\0');
            bytes.clear();
        } catch (const std::bad_alloc&) {
            // A smaller machine: the replies' memory is then faulted as they come.
        }
    }
    return memory;
}

// One client: asks for what changed since its last reply until `stop`, each ask timed.
void listing_client(std::uint16_t port, const std::string& project,
                    std::chrono::steady_clock::time_point start, const ListingLoad& load,
                    int client, const std::atomic<bool>& stop, std::string spare,
                    std::vector<Ask>& asks, std::string& failure) {
    if (load.cpus) (void)::pthread_setaffinity_np(::pthread_self(), sizeof *load.cpus, &*load.cpus);
    try {
        KeptAliveClient connection(port);
        // The desktop's own query while its project scans.
        const std::string base = "/projects/" + project +
                                 "/assets?_rotated=true&include=faces,eyes,mouth,looking_down,"
                                 "focus,main_subject&filter%5Bchanged_since%5D=";
        std::string version;
        while (!stop.load(std::memory_order_relaxed)) {
            const auto begin = std::chrono::steady_clock::now();
            auto reply = connection.get(base + version, std::move(spare));
            const auto end = std::chrono::steady_clock::now();
            if (reply.status != 200) {
                failure = fmt::format("an ask of changes answered {}: {}", reply.status,
                                      reply.body.substr(0, 300));
                return;
            }
            version = reply_version(reply.body);
            if (version.empty()) {
                failure = "a reply of changes named no version: " + reply.body.substr(0, 300);
                return;
            }
            const std::size_t tail = reply.body.size() > 400 ? reply.body.size() - 400 : 0;
            asks.push_back({std::chrono::duration<double>(begin - start).count(),
                            std::chrono::duration<double, std::milli>(end - begin).count(),
                            std::chrono::duration<double, std::milli>(reply.head - begin).count(),
                            reply.body.size(),
                            reply.body.find("\"complete\":true", tail) != std::string::npos,
                            client});
            spare = std::move(reply.body);
            if (load.pause.count() > 0) std::this_thread::sleep_for(load.pause);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
}

// The clients of one scan, started once the project is made and stopped by finish().
class ListingClients {
  public:
    // `memory`: client_reply_memory's, one for each client.
    ListingClients(std::uint16_t port, const std::string& project,
                   std::chrono::steady_clock::time_point start, const ListingLoad& load,
                   std::vector<std::string> memory)
        : asks_(static_cast<std::size_t>(load.clients)),
          failures_(static_cast<std::size_t>(load.clients)) {
        memory.resize(asks_.size());
        for (int i = 0; i < load.clients; ++i) {
            const auto n = static_cast<std::size_t>(i);
            threads_.emplace_back(
                [this, port, project, start, &load, i, n, spare = std::move(memory[n])]() mutable {
                    listing_client(port, project, start, load, i, stop_, std::move(spare), asks_[n],
                                   failures_[n]);
                });
        }
    }
    ListingClients(const ListingClients&) = delete;
    ListingClients& operator=(const ListingClients&) = delete;
    ~ListingClients() { (void)finish(); }

    // Every client's asks, in the order they were made; throws the first client's failure.
    std::vector<Ask> finish() {
        stop_ = true;
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
        for (const auto& failure : failures_)
            if (!failure.empty()) throw std::runtime_error(failure);
        std::vector<Ask> all;
        for (auto& asks : asks_) all.insert(all.end(), asks.begin(), asks.end());
        std::sort(all.begin(), all.end(), [](const Ask& a, const Ask& b) { return a.at < b.at; });
        return all;
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::vector<Ask>> asks_;
    std::vector<std::string> failures_;
    std::vector<std::thread> threads_;
};

// The latency at fraction `p` of `ms` by nearest rank (sorted here).
double percentile(std::vector<double>& ms, double p) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(ms.size())));
    return ms[std::clamp<std::size_t>(rank, 1, ms.size()) - 1];
}

// A CPU list as taskset takes it ("9-11,13").
std::optional<cpu_set_t> parse_cpus(std::string_view text) {
    cpu_set_t set;
    CPU_ZERO(&set);
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto part = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const auto dash = part.find('-');
        unsigned low = 0;
        unsigned high = 0;
        const auto first = part.substr(0, dash);
        if (std::from_chars(first.data(), first.data() + first.size(), low).ec != std::errc())
            return std::nullopt;
        high = low;
        if (dash != std::string_view::npos) {
            const auto last = part.substr(dash + 1);
            if (std::from_chars(last.data(), last.data() + last.size(), high).ec != std::errc())
                return std::nullopt;
        }
        if (high < low || high >= CPU_SETSIZE) return std::nullopt;
        for (unsigned cpu = low; cpu <= high; ++cpu) CPU_SET(cpu, &set);
    }
    return set;
}

// The scan's CPU a photo is held to the cost of one 1/4-scale decode of its JPEG. That
// cost depends on how busy the cores are (a core shared with another thread decodes more
// slowly), so it is measured the way the scan ran: right after it, every JPEG of the shoot
// once, on as many threads as the engine had cores. Each decode's own thread CPU counts,
// not the reading of the file.
struct QuarterDecodes {
    double cpu_ms = 0;  // a decode, on average
    std::size_t decodes = 0;
    unsigned threads = 0;
};

double thread_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::vector<fs::path> jpegs_of(const std::vector<fs::path>& files) {
    std::vector<fs::path> jpegs;
    for (const auto& file : files) {
        auto extension = file.extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (extension == ".jpg" || extension == ".jpeg") jpegs.push_back(file);
    }
    return jpegs;
}

unsigned usable_cores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int usable = ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
    return static_cast<unsigned>(std::max(usable, 1));
}

// Each of `jpegs` decoded once by `decode(file)`, which answers the CPU it took in ms, on as
// many threads at once as the bench may use. A decode that fails is told after the threads
// are joined: thrown on one of them, it would end the bench without a word.
template <typename Decode>
QuarterDecodes timed_decodes(const std::vector<fs::path>& jpegs, Decode decode) {
    QuarterDecodes result;
    result.threads = usable_cores();
    std::atomic<std::size_t> next{0};
    std::vector<double> spent(result.threads, 0.0);
    std::vector<std::size_t> done(result.threads, 0);
    std::vector<std::string> failures(result.threads);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < result.threads; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = next++; i < jpegs.size(); i = next++) {
                try {
                    spent[t] += decode(jpegs[i]);
                } catch (const std::exception& e) {
                    failures[t] = e.what();
                    return;
                }
                ++done[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& failure : failures) {
        if (!failure.empty()) throw std::runtime_error(failure);
    }
    double total = 0;
    for (unsigned t = 0; t < result.threads; ++t) {
        total += spent[t];
        result.decodes += done[t];
    }
    if (result.decodes > 0) result.cpu_ms = total / static_cast<double>(result.decodes);
    return result;
}

QuarterDecodes quarter_decodes(const std::vector<fs::path>& files) {
    return timed_decodes(jpegs_of(files), [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                              std::istreambuf_iterator<char>()};
        const double before = thread_cpu_ms();
        auto decoded = tavo::image::decode_jpeg_at_scale(bytes, 4);
        const double spent = thread_cpu_ms() - before;
        if (!decoded.ok()) {
            throw std::runtime_error("cannot decode " + file.string() + ": " +
                                     decoded.error().chain());
        }
        return spent;
    });
}

// The same decodes by libjpeg's own program, `djpeg -scale 1/4` of each file into
// /dev/null: the CPU of one run, its start and its read of the file included, as each
// child's own resource use tells it. None when djpeg cannot be run.
std::optional<QuarterDecodes> djpeg_quarter_decodes(const std::vector<fs::path>& files) {
    const auto run = [](const fs::path& file) {
        std::string program = "djpeg";
        std::string scale_flag = "-scale";
        std::string scale = "1/4";
        std::string out_flag = "-outfile";
        std::string out = "/dev/null";
        std::string path = file.string();
        char* argv[] = {program.data(), scale_flag.data(), scale.data(), out_flag.data(),
                        out.data(),     path.data(),       nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "djpeg", nullptr, nullptr, argv, environ) != 0)
            throw std::runtime_error("djpeg cannot be run");
        int status = 0;
        struct rusage used{};
        if (::wait4(pid, &status, 0, &used) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            throw std::runtime_error("djpeg failed on " + file.string());
        }
        const auto ms = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
        };
        return ms(used.ru_utime) + ms(used.ru_stime);
    };
    try {
        return timed_decodes(jpegs_of(files), run);
    } catch (const std::exception& e) {
        std::printf("djpeg       not measured: %s\n", e.what());
        return std::nullopt;
    }
}

struct Options {
    bool models = false;
    bool cold = false;
    std::optional<fs::path> shoot;
    std::vector<std::string> flags;
    // The flag whose cost is measured against the same scan without it, in the same run.
    std::optional<std::string> compare_flag;
    // Where the engines' data folders are kept after the run (their databases included).
    std::optional<fs::path> keep_data;
    fs::path engine = TAVO_ENGINE_BINARY;
    ShootKind kind = ShootKind::Generated;
    // The JPEG quality of the photo-like shoots (--quality): a camera's finer setting by
    // default; a lower one makes the smaller files of a camera's normal setting.
    int quality = kCameraQuality;
    // The clients that list the project while it scans (--listing-clients).
    ListingLoad listing;
};

// What one scan of the shoot measured.
struct ScanFigures {
    std::vector<std::string> flags;
    double seconds = 0;
    long peak_kb = 0;
    long idle_kb = 0;
    Engine::Usage usage;
    // With clients listing the project: their asks, from the project's creation on.
    std::vector<Ask> asks;
};

// Scans `shoot` with an engine whose data folder is `engine_dir`, from the project's
// creation to its complete status; none when the scan failed (told on stderr).
std::optional<ScanFigures> scan_once(const fs::path& shoot, int photos, const fs::path& engine_dir,
                                     const std::vector<std::string>& flags, const Options& options,
                                     const ListingLoad& listing = {}) {
    Engine engine(engine_dir, options.engine, options.models, flags);
    const auto port = engine.listening_port();
    EventStream events(port);

    const nlohmann::json body = {
        {"data",
         {{"type", "project"},
          {"id", tavo::base::Uuid::new_v4().to_simple()},
          {"attributes",
           {{"name", "Bench"}, {"path", shoot.string()}, {"generate_previews", true}}}}}};
    auto client_memory = client_reply_memory(listing.clients);
    const auto start = std::chrono::steady_clock::now();
    const auto created = http_request(port, "POST", "/projects", body.dump());
    if (created.status != 201) {
        std::fprintf(stderr, "POST /projects answered %u: %s\n", created.status,
                     created.body.c_str());
        return std::nullopt;
    }
    // The engine names the project it made; the id asked for is not kept.
    std::string id = nlohmann::json::parse(created.body)["data"].value("id", "");
    std::erase(id, '-');
    std::optional<ListingClients> clients;
    if (listing.clients > 0) clients.emplace(port, id, start, listing, std::move(client_memory));

    // COMPLETE holds DUPLICATES, which the scan writes only once the duplicate task has
    // answered its end-of-scenes request, after every per-scene pass it was sent.
    const auto complete = tavo::data::ProjectStatus::COMPLETE.bits();
    const auto failed = tavo::data::ProjectStatus::FAILED.bits();
    std::int64_t status = 0;
    auto next_report = start + 5s;
    auto next_poll = start + kFallbackPoll;
    const auto finished = [&] { return (status & failed) != 0 || (status & complete) == complete; };
    for (;;) {
        if (auto event = events.next(200ms)) {
            if (auto reported = project_status_in(*event, id)) status = *reported;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!finished() && now >= next_poll) {
            const auto entry = project_entry(port, id);
            // The project was created: one missing from the list is a fault, not a wait.
            if (entry.is_null()) {
                std::fprintf(stderr, "project %s is not in GET /projects after its creation\n",
                             id.c_str());
                return std::nullopt;
            }
            status = entry["attributes"].value("status", std::int64_t{0});
            next_poll = now + kFallbackPoll;
        }
        if (finished()) break;
        if (!engine.running()) {
            std::fprintf(stderr, "the engine ended during the scan:\n%s\n", engine.log().c_str());
            return std::nullopt;
        }
        if (now - start > kScanTimeout) {
            std::fprintf(stderr, "the scan did not complete in %lld s (status %lld)\n",
                         static_cast<long long>(kScanTimeout.count()),
                         static_cast<long long>(status));
            return std::nullopt;
        }
        if (now >= next_report) {
            std::fprintf(stderr, "  %.0f s: status 0x%llx\n",
                         std::chrono::duration<double>(now - start).count(),
                         static_cast<unsigned long long>(status));
            next_report += 5s;
        }
    }
    ScanFigures figures;
    figures.flags = flags;
    figures.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.peak_kb = engine.peak_rss_kb();
    figures.usage = engine.usage();
    if (clients) {
        // The asks right after the scan's last stages, and a while after the end.
        std::this_thread::sleep_for(listing.after);
        try {
            figures.asks = clients->finish();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "a client listing the project failed: %s\n%s\n", e.what(),
                         engine.log().c_str());
            return std::nullopt;
        }
    }
    // The list leaves the photo count out; the project's own read carries it.
    const auto read = http_request(port, "GET", "/projects/" + id);
    if (read.status != 200) {
        std::fprintf(stderr, "GET /projects/%s answered %u: %s\n", id.c_str(), read.status,
                     read.body.c_str());
        std::fprintf(stderr, "%s\n", engine.log().c_str());
        return std::nullopt;
    }
    // What the engine keeps once the shoot is scanned and it sits idle.
    std::this_thread::sleep_for(kIdleWait);
    figures.idle_kb = engine.rss_kb();
    engine.stop();

    if ((status & failed) != 0) {
        std::fprintf(stderr, "the scan failed (status 0x%llx):\n%s\n",
                     static_cast<unsigned long long>(status), engine.log().c_str());
        return std::nullopt;
    }
    const auto assets = nlohmann::json::parse(read.body)["data"]["attributes"].value(
        "asset_count", std::int64_t{-1});
    if (assets != photos) {
        std::fprintf(stderr, "the project holds %lld photos, not %d\n",
                     static_cast<long long>(assets), photos);
        return std::nullopt;
    }
    return figures;
}

void print_scan(const ScanFigures& scan, int photos, const Options& options) {
    std::printf("models      %s\n", options.models ? "generated" : "none");
    for (const auto& flag : scan.flags) std::printf("flag        %s\n", flag.c_str());
    std::printf("photos      %d\n", photos);
    std::printf("seconds     %.2f\n", scan.seconds);
    std::printf("photos/s    %.1f\n", photos / scan.seconds);
    std::printf("peak RSS MB %.1f\n", static_cast<double>(scan.peak_kb) / 1024.0);
    std::printf("idle RSS MB %.1f (%lld s after the scan)\n",
                static_cast<double>(scan.idle_kb) / 1024.0,
                static_cast<long long>(kIdleWait.count()));
    std::printf("CPU s       %.1f\n", scan.usage.cpu_seconds);
    std::printf("minor faults %lld (%.0f a photo)\n", scan.usage.minor_faults,
                static_cast<double>(scan.usage.minor_faults) / photos);
    std::printf("major faults %lld\n", scan.usage.major_faults);
}

void print_cpu_against_decodes(std::span<const ScanFigures> scans, int photos,
                               const std::vector<fs::path>& files) {
    const auto reference = quarter_decodes(files);
    if (reference.decodes == 0) return;
    const auto djpeg = djpeg_quarter_decodes(files);
    std::printf("1/4 decode  %.1f ms CPU (each JPEG of the shoot, %u threads at once)\n",
                reference.cpu_ms, reference.threads);
    if (djpeg && djpeg->decodes > 0) {
        std::printf("djpeg 1/4   %.1f ms CPU (djpeg -scale 1/4 of each JPEG, %u at once)\n",
                    djpeg->cpu_ms, djpeg->threads);
    }
    for (const auto& scan : scans) {
        const double a_photo = scan.usage.cpu_seconds * 1e3 / photos;
        std::string with = "the scan";
        for (const auto& flag : scan.flags) with += " +" + flag;
        std::printf("CPU a photo %.0f ms, %.2f x one 1/4-scale decode", a_photo,
                    a_photo / reference.cpu_ms);
        if (djpeg && djpeg->decodes > 0)
            std::printf(", %.2f x djpeg -scale 1/4", a_photo / djpeg->cpu_ms);
        std::printf(" (%s)\n", with.c_str());
    }
}

void print_cold(const ScanFigures& scan, int photos, std::uint64_t bytes, double disk_seconds) {
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("files MB    %.0f, read cold\n", mb);
    const double read_mb = static_cast<double>(scan.usage.storage_read_bytes) / 1e6;
    const double disk_rate = mb / disk_seconds;
    std::printf("disk MB/s   %.0f (the shoot read by one reader, cat-like: %.1f photos/s)\n",
                disk_rate, photos / disk_seconds);
    std::printf("scan read   %.0f MB from storage, %.2f MB a photo\n", read_mb, read_mb / photos);
    std::printf("scan MB/s   %.0f read from storage (%.0f %% of the disk's rate)\n",
                read_mb / scan.seconds, 100.0 * read_mb / scan.seconds / disk_rate);
    std::printf("disk-bound  %.1f photos/s (the scan's bytes a photo at the disk's rate)\n",
                disk_rate / (read_mb / photos));
}

// The listing's asks by window of the scan, then those after its end.
void print_listing(const ScanFigures& scan, const ListingLoad& load) {
    const double window = static_cast<double>(load.window.count());
    struct Group {
        std::vector<double> ms;
        std::size_t whole = 0;
        std::size_t bytes = 0;
    };
    std::vector<Group> windows(static_cast<std::size_t>(std::ceil(scan.seconds / window)));
    Group after;
    std::vector<double> first_after;
    std::vector<bool> seen_after(static_cast<std::size_t>(load.clients), false);
    for (const auto& ask : scan.asks) {
        Group* group = &after;
        if (ask.at < scan.seconds) {
            group =
                &windows[std::min(windows.size() - 1, static_cast<std::size_t>(ask.at / window))];
        } else if (!seen_after[static_cast<std::size_t>(ask.client)]) {
            seen_after[static_cast<std::size_t>(ask.client)] = true;
            first_after.push_back(ask.ms);
        }
        group->ms.push_back(ask.ms);
        group->whole += ask.whole ? 1 : 0;
        group->bytes += ask.bytes;
    }
    std::printf("listing     %d clients asking for changes, %lld ms apart, %zu asks\n",
                load.clients, static_cast<long long>(load.pause.count()), scan.asks.size());
    const auto row = [](const std::string& label, Group& g) {
        const double p50 = percentile(g.ms, 0.5);
        const double p99 = percentile(g.ms, 0.99);
        const double most = g.ms.empty() ? 0 : g.ms.back();
        std::printf(
            "%-18s asks %6zu  p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms  whole %3zu  "
            "%.1f MB\n",
            label.c_str(), g.ms.size(), p50, p99, most, g.whole,
            static_cast<double>(g.bytes) / 1e6);
        return p99;
    };
    std::size_t held = 0;
    std::size_t asked = 0;
    double worst = 0;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (windows[i].ms.empty()) continue;
        const double p99 =
            row(fmt::format("{:.0f}-{:.0f} s", window * static_cast<double>(i),
                            std::min(scan.seconds, window * static_cast<double>(i + 1))),
                windows[i]);
        ++asked;
        held += p99 <= 20.0 ? 1 : 0;
        worst = std::max(worst, p99);
    }
    const double after_p99 = row("after complete", after);
    Group first{first_after, 0, 0};
    row("first after it", first);
    std::printf(
        "listing p99 <= 20 ms in %zu of %zu windows (worst %.2f ms); after complete "
        "%.2f ms\n",
        held, asked, worst, after_p99);
    // Which asks were slow, so that a window over 20 ms says when and how large.
    std::vector<const Ask*> slow;
    for (const auto& ask : scan.asks)
        if (ask.ms > 20.0) slow.push_back(&ask);
    std::sort(slow.begin(), slow.end(), [](const Ask* a, const Ask* b) { return a->ms > b->ms; });
    if (slow.size() > 20) slow.resize(20);
    for (const Ask* ask : slow)
        std::printf("slow ask    at %7.3f s  %8.2f ms (head %8.2f ms)  %9zu bytes%s  client %d\n",
                    ask->at, ask->ms, ask->head_ms, ask->bytes, ask->whole ? "  whole" : "",
                    ask->client);
}

int run(int photos, std::uint32_t width, const Options& options) {
    const libraw::testing::TempDir temp;
    const fs::path shoot = ensure_shoot(options.shoot ? fs::absolute(*options.shoot) : temp.path(),
                                        options.kind, photos, width, options.quality);
    const auto files = files_under(shoot);
    std::uint64_t bytes = 0;
    double disk_seconds = 0;
    if (options.cold) {
        // The disk's own rate first, for the same files read cold by one reader.
        evict(files);
        disk_seconds = read_all(files);
        bytes = evict(files);
    }
    const fs::path data = options.keep_data ? fs::absolute(*options.keep_data) : temp.path();

    if (options.listing.clients > 0) {
        // The peer first: the same scan with no one listing it, each in a fresh data folder.
        std::vector<ScanFigures> scans;
        for (const bool listed : {false, true}) {
            const fs::path engine_dir = data / (listed ? "engine-listed" : "engine-alone");
            fs::remove_all(engine_dir);
            if (options.cold) evict(files);
            std::fprintf(stderr, "Scanning %s\n", listed ? "with clients listing" : "alone");
            auto scan = scan_once(shoot, photos, engine_dir, options.flags, options,
                                  listed ? options.listing : ListingLoad{});
            if (!scan) return 1;
            scans.push_back(std::move(*scan));
        }
        for (std::size_t i = 0; i < scans.size(); ++i) {
            std::printf("--- %s\n", i == 0 ? "alone" : "listed");
            print_scan(scans[i], photos, options);
        }
        std::printf("---\n");
        print_listing(scans[1], options.listing);
        std::printf("seconds     %.2f alone, %.2f listed: %.2f x\n", scans[0].seconds,
                    scans[1].seconds, scans[1].seconds / scans[0].seconds);
        std::printf("CPU s       %.1f alone, %.1f listed: %.2f x\n", scans[0].usage.cpu_seconds,
                    scans[1].usage.cpu_seconds,
                    scans[1].usage.cpu_seconds / scans[0].usage.cpu_seconds);
        return 0;
    }

    if (!options.compare_flag) {
        const fs::path engine_dir = data / "engine";
        fs::remove_all(engine_dir);
        const auto scan = scan_once(shoot, photos, engine_dir, options.flags, options);
        if (!scan) return 1;
        print_scan(*scan, photos, options);
        if (options.models) print_cpu_against_decodes(std::span(&*scan, 1), photos, files);
        if (options.cold) print_cold(*scan, photos, bytes, disk_seconds);
        return 0;
    }

    // The peer first: the same shoot, the same other flags, each engine in a fresh data
    // folder, so that neither scan finds the other's results.
    const std::string& flag = *options.compare_flag;
    std::vector<std::string> with_flags = options.flags;
    with_flags.push_back(flag);
    const std::pair<const char*, const std::vector<std::string>*> runs[] = {
        {"without", &options.flags}, {"with", &with_flags}};
    std::vector<ScanFigures> scans;
    for (const auto& [label, flags] : runs) {
        const fs::path engine_dir = data / fmt::format("engine-{}-{}", label, flag);
        fs::remove_all(engine_dir);
        if (options.cold) evict(files);
        std::fprintf(stderr, "Scanning %s %s\n", label, flag.c_str());
        auto scan = scan_once(shoot, photos, engine_dir, *flags, options);
        if (!scan) return 1;
        scans.push_back(std::move(*scan));
    }
    for (std::size_t i = 0; i < scans.size(); ++i) {
        std::printf("--- %s %s\n", runs[i].first, flag.c_str());
        print_scan(scans[i], photos, options);
        if (options.cold) print_cold(scans[i], photos, bytes, disk_seconds);
    }
    std::printf("---\n");
    if (options.models) print_cpu_against_decodes(scans, photos, files);
    const auto& without = scans[0];
    const auto& with = scans[1];
    std::printf("seconds     %.2f without, %.2f with: %.2f x\n", without.seconds, with.seconds,
                with.seconds / without.seconds);
    std::printf("CPU s       %.1f without, %.1f with: %.2f x\n", without.usage.cpu_seconds,
                with.usage.cpu_seconds, with.usage.cpu_seconds / without.usage.cpu_seconds);
    std::printf("peak RSS MB %.1f without, %.1f with: %.2f x\n",
                static_cast<double>(without.peak_kb) / 1024.0,
                static_cast<double>(with.peak_kb) / 1024.0,
                static_cast<double>(with.peak_kb) / static_cast<double>(without.peak_kb));
    std::printf("%s adds %.2f x the scan's own time (%.2f x its CPU)\n", flag.c_str(),
                (with.seconds - without.seconds) / without.seconds,
                (with.usage.cpu_seconds - without.usage.cpu_seconds) / without.usage.cpu_seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int photos = 5000;
    std::uint32_t width = kDefaultWidth;
    Options options;
    const char* program = argv[0];
    for (; argc >= 2 && std::string_view(argv[1]).starts_with("--"); --argc, ++argv) {
        const std::string_view flag = argv[1];
        if (flag == "--models") {
            options.models = true;
        } else if (flag == "--cold") {
            options.cold = true;
        } else if (flag == "--shoot" && argc >= 3) {
            options.shoot = argv[2];
            --argc;
            ++argv;
        } else if (flag == "--flag" && argc >= 3) {
            options.flags.emplace_back(argv[2]);
            --argc;
            ++argv;
        } else if (flag == "--compare-flag" && argc >= 3) {
            options.compare_flag = argv[2];
            --argc;
            ++argv;
        } else if (flag == "--shoot-kind" && argc >= 3) {
            const std::string_view kind = argv[2];
            if (kind == "generated") {
                options.kind = ShootKind::Generated;
            } else if (kind == "camera") {
                options.kind = ShootKind::Camera;
            } else if (kind == "burst") {
                options.kind = ShootKind::Burst;
            } else if (kind == "camera-burst") {
                options.kind = ShootKind::CameraBurst;
            } else {
                std::fprintf(stderr,
                             "--shoot-kind is generated, camera, burst or camera-burst, not "
                             "\"%s\"\n",
                             argv[2]);
                return 2;
            }
            --argc;
            ++argv;
        } else if (flag == "--quality" && argc >= 3) {
            options.quality = std::atoi(argv[2]);
            if (options.quality < 1 || options.quality > 100) {
                std::fprintf(stderr, "--quality is 1 to 100, not \"%s\"\n", argv[2]);
                return 2;
            }
            --argc;
            ++argv;
        } else if (flag == "--keep-data" && argc >= 3) {
            options.keep_data = argv[2];
            --argc;
            ++argv;
        } else if (flag == "--listing-clients" && argc >= 3) {
            options.listing.clients = std::atoi(argv[2]);
            if (options.listing.clients < 1 || options.listing.clients > 1000) {
                std::fprintf(stderr, "--listing-clients is 1 to 1000, not \"%s\"\n", argv[2]);
                return 2;
            }
            --argc;
            ++argv;
        } else if (flag == "--listing-pause" && argc >= 3) {
            options.listing.pause = std::chrono::milliseconds(std::atoi(argv[2]));
            --argc;
            ++argv;
        } else if (flag == "--listing-window" && argc >= 3) {
            options.listing.window = std::chrono::seconds(std::max(1, std::atoi(argv[2])));
            --argc;
            ++argv;
        } else if (flag == "--listing-after" && argc >= 3) {
            options.listing.after = std::chrono::seconds(std::max(0, std::atoi(argv[2])));
            --argc;
            ++argv;
        } else if (flag == "--client-cpus" && argc >= 3) {
            options.listing.cpus = parse_cpus(argv[2]);
            if (!options.listing.cpus) {
                std::fprintf(stderr, "--client-cpus takes a CPU list such as 9-11, not \"%s\"\n",
                             argv[2]);
                return 2;
            }
            --argc;
            ++argv;
        } else if (flag == "--engine" && argc >= 3) {
            options.engine = fs::absolute(argv[2]);
            --argc;
            ++argv;
        } else {
            argc = 99;  // the usage below
            break;
        }
    }
    if (argc > 3) {
        std::fprintf(stderr,
                     "usage: %s [--models] [--flag FLAG]... [--compare-flag FLAG] [--engine "
                     "PROGRAM] [--cold] [--shoot DIR] [--shoot-kind "
                     "generated|camera|burst|camera-burst] [--quality Q] "
                     "[--keep-data DIR] [--listing-clients N [--listing-pause MS] "
                     "[--listing-window S] [--listing-after S] [--client-cpus LIST]] "
                     "[photos [width]]\n",
                     program);
        return 2;
    }
    const auto number = [](const char* text, long low, long high) -> std::optional<long> {
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        if (end == text || *end != '\0' || n < low || n > high) return std::nullopt;
        return n;
    };
    if (argc >= 2) {
        const auto n = number(argv[1], 1, 1'000'000);
        if (!n) {
            std::fprintf(stderr, "photos must be a number from 1 to 1000000, not \"%s\"\n",
                         argv[1]);
            return 2;
        }
        photos = static_cast<int>(*n);
    }
    if (argc == 3) {
        const auto n = number(argv[2], 64, 12000);
        if (!n) {
            std::fprintf(stderr, "width must be a number from 64 to 12000, not \"%s\"\n", argv[2]);
            return 2;
        }
        width = static_cast<std::uint32_t>(*n);
    } else if (options.kind == ShootKind::Camera || options.kind == ShootKind::CameraBurst) {
        width = kCameraWidth;
    }
    if (options.listing.clients > 0 && options.compare_flag) {
        std::fprintf(stderr,
                     "--listing-clients and --compare-flag are two runs each: one at a time\n");
        return 2;
    }
    try {
        return run(photos, width, options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
