// tavo-dng-convert: the engine's DNG converter on Linux, where the photo editor's own
// converter does not run. It does what the engine uses a converter for and nothing more:
// a DNG from a RAW file (or from a DNG it wrote itself) at an asked long side, keeping the
// camera's make, model and shooting tags, carrying the XMP packet, and embedding a JPEG
// preview rendered with the develop values of that XMP (white balance, exposure,
// contrast, highlights, shadows, whites, blacks). The preview approximates the photo
// editor's rendering of the same values.
//
//   tavo-dng-convert --input <abs path> --output <abs path> [--long-side N [--least-side M]]
//                    [--xmp <abs path>] [--compression jxl|none --jxl-distance D --jxl-effort E]
//                    [--lane bulk|interactive] [--options A,B] [--background]
//
// With --least-side the caller can use any long side from M up to N: a RAW whose half-size
// decode reaches M is developed at half size and not enlarged, which spares the full
// demosaic of a picture wanted only a little above half its size.
//
// The XMP applied is the --xmp file, else "<stem>.xmp" beside the input, else the input's
// own packet. JPEG XL compression is accepted and the image is stored uncompressed (no
// JPEG XL library is in the stack). The output appears only complete: it is written under
// a temporary name beside it and renamed.

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <libraw/libraw.h>
#include <opencv2/core/types_c.h>
#include <opencv2/imgproc/types_c.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "edit/develop.hpp"
#include "edit/linear_dng.hpp"
#include "jaypeg/compressor.hpp"

namespace fs = std::filesystem;
using namespace tavo;

namespace {

struct Options {
    fs::path input;
    fs::path output;
    std::optional<std::uint32_t> long_side;
    std::optional<std::uint32_t> least_side;
    fs::path xmp;
};

base::Result<std::uint32_t> side_value(const std::string& option, const std::string& v) {
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(v.c_str(), &end, 10);
    if (errno != 0 || end == v.c_str() || *end != '\0' || n == 0 || n > 65535) {
        return base::Error::format("{} is not a side in pixels: {}", option, v);
    }
    return static_cast<std::uint32_t>(n);
}

base::Result<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> base::Result<std::string> {
            if (i + 1 >= argc) return base::Error::format("{} needs a value", arg);
            return std::string(argv[++i]);
        };
        if (arg == "--background") continue;
        TAVO_TRY(std::string v, value());
        if (arg == "--input") {
            o.input = v;
        } else if (arg == "--output") {
            o.output = v;
        } else if (arg == "--xmp") {
            o.xmp = v;
        } else if (arg == "--long-side") {
            TAVO_TRY(o.long_side, side_value(arg, v));
        } else if (arg == "--least-side") {
            TAVO_TRY(o.least_side, side_value(arg, v));
        } else if (arg == "--compression" || arg == "--jxl-distance" || arg == "--jxl-effort" ||
                   arg == "--lane" || arg == "--options") {
            // Accepted; the image is stored uncompressed and every lane runs alike.
        } else {
            return base::Error::format("unknown option {}", arg);
        }
    }
    if (o.input.empty() || o.output.empty()) return base::Error("--input and --output are needed");
    if (o.least_side && !o.long_side) return base::Error("--least-side needs --long-side");
    if (!o.input.is_absolute() || !o.output.is_absolute() ||
        (!o.xmp.empty() && !o.xmp.is_absolute())) {
        return base::Error("paths must be absolute");
    }
    return o;
}

// The input mapped read-only: telling a camera's RAW from a DNG of our own reads only the
// first directory, and LibRaw reads a TIFF-based RAW from the mapping, so a RAW is not
// copied whole before LibRaw reads it.
class MappedFile {
  public:
    static base::Result<MappedFile> open(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return base::Error::format("cannot open {}: {}", path.string(), std::strerror(errno));
        }
        struct stat st{};
        const bool sized = ::fstat(fd, &st) == 0;
        const auto size = sized ? static_cast<std::size_t>(st.st_size) : std::size_t{0};
        void* p = size > 0 ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
        ::close(fd);
        if (!sized || p == MAP_FAILED) return base::Error::format("cannot read {}", path.string());
        MappedFile file;
        if (p != nullptr) {
            file.m_data = static_cast<const std::uint8_t*>(p);
            file.m_size = size;
        }
        return file;
    }
    MappedFile() = default;
    MappedFile(MappedFile&& o) noexcept
        : m_data(std::exchange(o.m_data, nullptr)), m_size(std::exchange(o.m_size, 0)) {}
    MappedFile& operator=(MappedFile&&) = delete;
    ~MappedFile() { reset(); }
    void reset() {
        if (m_data != nullptr) ::munmap(const_cast<std::uint8_t*>(m_data), m_size);
        m_data = nullptr;
        m_size = 0;
    }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {m_data, m_size}; }

  private:
    const std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
};

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::uint16_t exif_orientation(int flip) {
    switch (flip) {
        case 3:
            return 3;
        case 5:
            return 8;
        case 6:
            return 6;
        default:
            return 1;
    }
}

struct Source {
    edit::LinearImage image;
    edit::CameraTags camera;
    std::string xmp;
};

// LibRaw with a way to hand back the buffers a conversion no longer reads. The sensor
// data and the developed picture are each some megabytes that every run touches for the
// first time: given back to the heap once copied out, they are reused by the buffers that
// come after them (the picture, the preview) instead of fresh pages faulted in and
// cleared.
class Decoder final : public LibRaw {
  public:
    Decoder() : LibRaw(0) {}
    // The undeveloped sensor data, once dcraw_process has developed it.
    void release_sensor_data() {
        auto& r = imgdata.rawdata;
        if (r.raw_alloc != nullptr) free(r.raw_alloc);
        r.raw_alloc = nullptr;
        r.raw_image = nullptr;
        r.color3_image = nullptr;
        r.color4_image = nullptr;
        r.float_image = nullptr;
        r.float3_image = nullptr;
        r.float4_image = nullptr;
    }
};

// Develops the RAW data to 16-bit linear RGB in the sensor's stored orientation, at half
// size when that still covers the asked side, or the least side the caller can use.
// Whether the file starts as a TIFF does (either byte order), as most camera RAWs do.
bool tiff_header(std::span<const std::uint8_t> bytes) {
    static constexpr std::array<std::uint8_t, 4> kIntel = {'I', 'I', 42, 0};
    static constexpr std::array<std::uint8_t, 4> kMotorola = {'M', 'M', 0, 42};
    return bytes.size() >= 4 && (std::equal(kIntel.begin(), kIntel.end(), bytes.begin()) ||
                                 std::equal(kMotorola.begin(), kMotorola.end(), bytes.begin()));
}

base::Result<Source> decode_raw(const fs::path& path, std::span<const std::uint8_t> bytes,
                                std::optional<std::uint32_t> long_side,
                                std::optional<std::uint32_t> least_side) {
    std::unique_ptr<Decoder> decoder;
    try {
        decoder = std::make_unique<Decoder>();
    } catch (const std::exception&) {
        return base::Error("LibRaw could not start");
    }
    Decoder& processor = *decoder;
    libraw_data_t* raw = &processor.imgdata;
    // A TIFF-based RAW is read from the mapped file, not copied in through a stream. Other
    // files are opened by name: LibRaw identifies some headerless formats by their size and
    // reads their shooting data from a JPEG beside them, which it finds through the name.
    const int opened =
        tiff_header(bytes)
            ? processor.open_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size())
            : processor.open_file(path.c_str());
    if (int code = opened; code != LIBRAW_SUCCESS) {
        return base::Error::format("cannot open RAW {}: {}", path.string(), libraw_strerror(code));
    }
    const std::uint32_t full_long = std::max(raw->sizes.width, raw->sizes.height);
    raw->params.output_bps = 16;
    raw->params.gamm[0] = 1.0;
    raw->params.gamm[1] = 1.0;
    raw->params.use_camera_wb = 1;
    raw->params.output_color = 1;  // sRGB primaries
    raw->params.user_flip = 0;
    if (long_side) {
        const std::uint32_t needed = least_side ? std::min(*least_side, *long_side) : *long_side;
        if (std::uint64_t{needed} * 2 <= full_long) raw->params.half_size = 1;
    }
    if (int code = processor.unpack(); code != LIBRAW_SUCCESS) {
        return base::Error::format("cannot unpack RAW {}: {}", path.string(),
                                   libraw_strerror(code));
    }
    if (int code = processor.dcraw_process(); code != LIBRAW_SUCCESS) {
        return base::Error::format("cannot develop RAW {}: {}", path.string(),
                                   libraw_strerror(code));
    }
    processor.release_sensor_data();
    // The developed picture straight into the image's own buffer, not through a copy
    // LibRaw would allocate first.
    int width = 0, height = 0, colors = 0, bits = 0;
    processor.get_mem_image_format(&width, &height, &colors, &bits);
    if (width <= 0 || height <= 0 || colors != 3 || bits != 16) {
        return base::Error::format("cannot render RAW {}", path.string());
    }
    Source s;
    s.image.width = static_cast<std::uint32_t>(width);
    s.image.height = static_cast<std::uint32_t>(height);
    s.image.pixels.resize(std::size_t{s.image.width} * s.image.height * 3);
    if (processor.copy_mem_image(s.image.pixels.data(), width * 3 * 2, 0) != LIBRAW_SUCCESS) {
        return base::Error::format("cannot render RAW {}", path.string());
    }
    processor.free_image();

    edit::CameraTags& cam = s.camera;
    cam.make = raw->idata.make;
    cam.model = raw->idata.model;
    cam.orientation = exif_orientation(raw->sizes.flip);
    if (raw->other.shutter > 0) cam.exposure_time = raw->other.shutter;
    if (raw->other.aperture > 0) cam.f_number = raw->other.aperture;
    if (raw->other.focal_len > 0) cam.focal_length = raw->other.focal_len;
    if (raw->other.iso_speed > 0) cam.iso = static_cast<std::uint32_t>(raw->other.iso_speed);
    if (raw->other.timestamp > 0) {
        const std::time_t t = raw->other.timestamp;
        std::tm tm{};
        if (::gmtime_r(&t, &tm) != nullptr) {
            char buf[32];
            std::strftime(buf, sizeof buf, "%Y:%m:%d %H:%M:%S", &tm);
            cam.date_time_original = buf;
        }
    }
    cam.lens_model = raw->lens.Lens;
    if (raw->idata.xmpdata != nullptr && raw->idata.xmplen > 0) {
        s.xmp.assign(raw->idata.xmpdata, raw->idata.xmplen);
    }
    return s;
}

// OpenCV's resizer, loaded by the runs that scale: its libraries took most of the
// program's start-up, which every run pays, while a run whose half-size decode is the size
// asked scales nothing. Through its C entry point the program needs none of OpenCV's
// symbols at link time; the resizing is cv::resize's own.
// cvResize, as opencv2/imgproc/imgproc_c.h declares it.
using ResizeFunction = void (*)(const CvArr* src, CvArr* dst, int interpolation);

base::Result<ResizeFunction> load_resize() {
    void* library = ::dlopen(TAVO_OPENCV_IMGPROC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return base::Error::format("cannot load {} to scale the picture: {}",
                                   TAVO_OPENCV_IMGPROC_LIBRARY, ::dlerror());
    }
    void* resize = ::dlsym(library, "cvResize");
    if (resize == nullptr) {
        return base::Error::format("{} has no cvResize", TAVO_OPENCV_IMGPROC_LIBRARY);
    }
    return reinterpret_cast<ResizeFunction>(resize);
}

base::Result<void> scale_to(edit::LinearImage& image, std::uint32_t long_side) {
    const std::uint32_t current = std::max(image.width, image.height);
    if (long_side >= current) return {};
    const double f = static_cast<double>(long_side) / current;
    const int w = std::max(1, static_cast<int>(std::lround(image.width * f)));
    const int h = std::max(1, static_cast<int>(std::lround(image.height * f)));
    TAVO_TRY(ResizeFunction resize, load_resize());
    CvMat in = cvMat(static_cast<int>(image.height), static_cast<int>(image.width), CV_16UC3,
                     image.pixels.data());
    std::vector<std::uint16_t> out(static_cast<std::size_t>(w) * h * 3);
    CvMat dst = cvMat(h, w, CV_16UC3, out.data());
    try {
        resize(&in, &dst, CV_INTER_AREA);
    } catch (const std::exception& e) {
        return base::Error::format("cannot scale the picture: {}", e.what());
    }
    image.width = static_cast<std::uint32_t>(w);
    image.height = static_cast<std::uint32_t>(h);
    image.pixels = std::move(out);
    return {};
}

// Writes all of `data` to `fd`, however the system splits the writes.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The DNG into a new file at `path`, in one piece: its head, then the pixels, which on
// this byte order are the strip as it is stored.
//
// The file is written past the page cache where the file system allows it: a buffered
// write has the kernel take, clear and fill some megabytes of fresh cache pages for a
// file that is read back only as far as its head (its preview), and that taking costs
// the run more than all the rest of its writing. Direct writes go in whole blocks from a
// buffer aligned to them, so the file is written padded to a block and cut back to its
// size; a file system that refuses them gets the same bytes through the cache.
constexpr std::size_t kDirectBlock = 4096;

struct FreeBuffer {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

base::Result<void> write_dng_file(const fs::path& path, const edit::LinearDng& dng) {
    std::vector<std::uint8_t> whole;
    std::unique_ptr<std::uint8_t, FreeBuffer> buffer;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t padded = 0;
    if constexpr (std::endian::native == std::endian::little) {
        const std::vector<std::uint8_t> head = edit::linear_dng_head(dng);
        const auto& pixels = dng.image.pixels;
        size = head.size() + pixels.size() * 2;
        padded = (size + kDirectBlock - 1) / kDirectBlock * kDirectBlock;
        buffer.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kDirectBlock, padded)));
        if (!buffer) return base::Error::format("cannot write {}: out of memory", path.string());
        std::memcpy(buffer.get(), head.data(), head.size());
        std::memcpy(buffer.get() + head.size(), pixels.data(), pixels.size() * 2);
        std::memset(buffer.get() + size, 0, padded - size);
        data = buffer.get();
    } else {
        whole = edit::write_linear_dng(dng);
        data = whole.data();
        size = whole.size();
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return base::Error::format("cannot write {}: {}", path.string(), std::strerror(errno));
    const int flags = ::fcntl(fd, F_GETFL);
    bool written = false;
    if (buffer && flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0) {
        written = write_all(fd, data, padded) && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
        // Blocks of another size than these, or no direct writes after all: the same bytes
        // through the cache, from the start.
        if (!written && (::fcntl(fd, F_SETFL, flags) != 0 || ::lseek(fd, 0, SEEK_SET) != 0 ||
                         ::ftruncate(fd, 0) != 0)) {
            const int error = errno;
            ::close(fd);
            return base::Error::format("cannot write {}: {}", path.string(), std::strerror(error));
        }
    }
    if (!written) written = write_all(fd, data, size);
    const int write_error = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        return base::Error::format("cannot write {}: {}", path.string(),
                                   std::strerror(written ? errno : write_error));
    }
    return {};
}

constexpr const char* kEmptyPacket =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
    "rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
    "xmp:CreatorTool=\"tavo-dng-convert\"/></rdf:RDF></x:xmpmeta>";

base::Result<void> run(const Options& o) {
    TAVO_TRY(MappedFile input, MappedFile::open(o.input));
    Source src;
    if (auto own = edit::read_linear_dng(input.bytes()); own.ok()) {
        src.image = std::move(own->image);
        src.camera = std::move(own->camera);
        src.xmp = std::move(own->xmp);
    } else {
        TAVO_TRY(src, decode_raw(o.input, input.bytes(), o.long_side, o.least_side));
        input.reset();
    }
    if (o.long_side) TAVO_TRY_VOID(scale_to(src.image, *o.long_side));

    std::string xmp = src.xmp;
    if (!o.xmp.empty()) {
        auto text = read_text(o.xmp);
        if (!text) return base::Error::format("cannot read XMP {}", o.xmp.string());
        xmp = std::move(*text);
    } else if (auto sidecar =
                   read_text(o.input.parent_path() / (o.input.stem().string() + ".xmp"))) {
        xmp = std::move(*sidecar);
    }
    edit::DevelopValues values;
    if (!xmp.empty()) {
        auto parsed = edit::read_develop_values(xmp);
        if (!parsed.ok()) return std::move(parsed).error().context("cannot parse the XMP to apply");
        values = *parsed;
    } else {
        xmp = kEmptyPacket;
    }

    std::vector<std::uint8_t> jpeg;
    {
        // The rendered pixels go back to the heap once compressed, for the file's head.
        jaypeg::PixelImage preview{edit::develop_to_srgb8(src.image, values), std::nullopt,
                                   src.image.width, src.image.height, 3};
        jaypeg::Compressor compressor;
        TAVO_TRY(jpeg, compressor.compress(preview, 90).into_result());
    }

    edit::LinearDng dng;
    dng.preview_width = src.image.width;
    dng.preview_height = src.image.height;
    dng.image = std::move(src.image);
    dng.camera = std::move(src.camera);
    dng.xmp = std::move(xmp);
    dng.preview = std::move(jpeg);
    const fs::path tmp =
        o.output.parent_path() /
        fmt::format(".{}.{}.part", o.output.filename().string(), base::Uuid::new_v4());
    if (auto written = write_dng_file(tmp, dng); !written.ok()) {
        std::error_code ec;
        fs::remove(tmp, ec);
        return written;
    }
    std::error_code ec;
    fs::rename(tmp, o.output, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return base::Error::format("cannot move the DNG into {}", o.output.string());
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    // A run allocates a few buffers of megabytes one after the other: kept in the heap
    // when freed, LibRaw's are reused for the developed picture and the DNG, instead of
    // going back to the system and coming again as fresh pages to fault in and clear.
    ::mallopt(M_MMAP_THRESHOLD, 256 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
    auto options = parse(argc, argv);
    if (!options.ok()) {
        std::fprintf(stderr, "tavo-dng-convert: %s\n", options.error().chain().c_str());
        return 2;
    }
    if (auto done = run(*options); !done.ok()) {
        std::fprintf(stderr, "tavo-dng-convert: %s\n", done.error().chain().c_str());
        return 1;
    }
    return 0;
}
