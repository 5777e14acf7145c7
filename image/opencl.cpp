/*
 * Resizes RGB images in two resampling passes on a process-wide OpenCL state, or hands them to
 * resize_cpu when no such state exists. init_opencl_contexts reads the preference, picks a device,
 * builds the context, queue and program, and swaps the result in under an exclusive lock. Each
 * resize holds the same lock shared from the state check to its last queue call, so a rebuild
 * waits for running resizes. Until init_opencl_contexts has run, resizes go to the CPU.
 */
#include "image/opencl.hpp"

// Both macros must come before CL/cl.h, which reads them to choose the API level it declares; the
// second keeps 1.2 calls such as clCreateCommandQueue usable without deprecation warnings.
#define CL_TARGET_OPENCL_VERSION 120
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#include <CL/cl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "presize/resize_program.hpp"

namespace tavo::image {
namespace {

constexpr const char* kTarget = "tavo_ai_image::opencl";
constexpr cl_uint kMaxDevices = 64;
// A work group covers 16 x 4 = 64 work items; a device that allows fewer per group fails the
// enqueue in enqueue_pass.
constexpr std::size_t kGroupWidth = 16;
constexpr std::size_t kGroupHeight = 4;

// Integer division drops the remainder after adding multiple - 1: for round_up(1000, 16), 1015 /
// 16 = 63, times 16 = 1008, while 1008 stays 1008. `multiple` must not be zero.
std::size_t round_up(std::size_t n, std::size_t multiple) {
    return (n + multiple - 1) / multiple * multiple;
}

// An OpenCL failure: the call that failed and its status.
base::Error cl_error(const char* call, cl_int status) {
    return base::Error::format("OpenCL call {} failed with status {}", call, status);
}

// Owns the context, queue and program; the device id comes from the platform and is not released.
// Handles stay null until created, so a half-built state can be destroyed at any step of
// build_state.
struct OpenClState {
    cl_context context = nullptr;
    cl_device_id device = nullptr;
    cl_command_queue queue = nullptr;
    cl_program program = nullptr;

    OpenClState() = default;
    OpenClState(const OpenClState&) = delete;
    OpenClState& operator=(const OpenClState&) = delete;
    ~OpenClState() {
        if (program) clReleaseProgram(program);
        if (queue) clReleaseCommandQueue(queue);
        if (context) clReleaseContext(context);
    }
};

// Resizes and opencl_available take `lock` shared, init_opencl_contexts takes it exclusively to
// replace `state`. A null `state` means the CPU path.
struct Global {
    std::shared_mutex lock;
    std::unique_ptr<OpenClState> state;
};

Global& global() {
    static Global* g = new Global();  // never destroyed: resizes may run during teardown
    return *g;
}

// Releases an OpenCL object when the scope ends.
template <typename T, cl_int (*Release)(T)>
struct Owned {
    // Null means nothing to release, which is also what a failed create call or a move
    // construction leaves behind.
    T handle = nullptr;
    Owned() = default;
    explicit Owned(T h) : handle(h) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    Owned& operator=(Owned&& other) noexcept {
        std::swap(handle, other.handle);
        return *this;
    }
    ~Owned() {
        if (handle) Release(handle);
    }
};
using Buffer = Owned<cl_mem, clReleaseMemObject>;
using Kernel = Owned<cl_kernel, clReleaseKernel>;

// The first match in platform order wins. A platform without a device of the wanted type makes
// clGetDeviceIDs fail, so that failure only moves on to the next platform, whereas a failed
// platform query ends the search.
std::optional<cl_device_id> find_device(OpenClPreference pref) {
    cl_uint platform_count = 0;
    if (clGetPlatformIDs(0, nullptr, &platform_count) != CL_SUCCESS || platform_count == 0) {
        return std::nullopt;
    }
    std::vector<cl_platform_id> platforms(platform_count);
    if (clGetPlatformIDs(platform_count, platforms.data(), nullptr) != CL_SUCCESS) {
        return std::nullopt;
    }
    const cl_device_type type =
        pref == OpenClPreference::Cpu ? CL_DEVICE_TYPE_CPU : CL_DEVICE_TYPE_GPU;
    for (cl_platform_id platform : platforms) {
        cl_device_id devices[kMaxDevices];
        cl_uint count = 0;
        if (clGetDeviceIDs(platform, type, kMaxDevices, devices, &count) != CL_SUCCESS) continue;
        // `count` reports the devices available, which may exceed the 64 entries written, so the
        // loop is capped.
        for (cl_uint i = 0; i < std::min(count, kMaxDevices); ++i) {
            if (pref == OpenClPreference::Cpu) return devices[i];
            // A discrete GPU would need explicit copies over the bus: only a GPU sharing
            // memory with the host is taken.
            cl_bool unified = CL_FALSE;
            if (clGetDeviceInfo(devices[i], CL_DEVICE_HOST_UNIFIED_MEMORY, sizeof unified, &unified,
                                nullptr) == CL_SUCCESS &&
                unified == CL_TRUE) {
                return devices[i];
            }
        }
    }
    return std::nullopt;
}

// Asks for the size first, then the text; the reported size includes the terminating NUL, which is
// trimmed along with trailing newlines. A failed query gives an empty log, so a build failure is
// still reported by its status.
std::string build_log(cl_program program, cl_device_id device) {
    std::size_t size = 0;
    if (clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) !=
        CL_SUCCESS) {
        return {};
    }
    std::string log(size, '\0');
    if (clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr) !=
        CL_SUCCESS) {
        return {};
    }
    while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
    return log;
}

// Returns null at the first failing step, and the unique_ptr then releases whatever earlier steps
// created.
std::unique_ptr<OpenClState> build_state(cl_device_id device) {
    auto state = std::make_unique<OpenClState>();
    state->device = device;
    cl_int status = CL_SUCCESS;
    state->context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &status);
    if (status != CL_SUCCESS) {
        state->context = nullptr;
        return nullptr;
    }
    // No property flags means an in-order queue. resize_on_device relies on this: its second pass
    // reads what the first wrote, and no events link them.
    state->queue = clCreateCommandQueue(state->context, device, 0, &status);
    if (status != CL_SUCCESS) {
        state->queue = nullptr;
        return nullptr;
    }
    const std::string_view source = presize::resize_program_source();
    const char* text = source.data();
    const std::size_t length = source.size();
    state->program = clCreateProgramWithSource(state->context, 1, &text, &length, &status);
    if (status != CL_SUCCESS) {
        state->program = nullptr;
        return nullptr;
    }
    // With no callback given, the build has finished when this returns, so the log can be read
    // straight away.
    status = clBuildProgram(state->program, 1, &device, nullptr, nullptr, nullptr);
    if (status != CL_SUCCESS) {
        std::string log = build_log(state->program, device);
        std::replace(log.begin(), log.end(), '\n', ' ');
        std::printf("program err: %s\n", fmt::format("status {}: {}", status, log).c_str());
        std::fflush(stdout);
        return nullptr;
    }
    return state;
}

std::string device_type_name(cl_device_id device) {
    cl_device_type type = 0;
    if (clGetDeviceInfo(device, CL_DEVICE_TYPE, sizeof type, &type, nullptr) != CL_SUCCESS) {
        return {};
    }
    if (type & CL_DEVICE_TYPE_GPU) return "GPU";
    if (type & CL_DEVICE_TYPE_CPU) return "CPU";
    if (type & CL_DEVICE_TYPE_ACCELERATOR) return "ACCELERATOR";
    return "DEFAULT";
}

std::string device_name(cl_device_id device) {
    std::size_t size = 0;
    if (clGetDeviceInfo(device, CL_DEVICE_NAME, 0, nullptr, &size) != CL_SUCCESS) return {};
    std::string name(size, '\0');
    if (clGetDeviceInfo(device, CL_DEVICE_NAME, size, name.data(), nullptr) != CL_SUCCESS) {
        return {};
    }
    while (!name.empty() && name.back() == '\0') name.pop_back();
    return name;
}

// Creates a kernel of the resize program; its arguments are then set by name.
base::Result<Kernel> build_resize_kernel(cl_program program, std::string_view name) {
    // A fresh kernel per pass matters: arguments are stored in the kernel object, so resizes
    // running in parallel under the shared lock would overwrite each other's if they shared one.
    cl_int status = CL_SUCCESS;
    const std::string kernel_name(name);
    cl_kernel kernel = clCreateKernel(program, kernel_name.c_str(), &status);
    if (status != CL_SUCCESS) return cl_error("clCreateKernel", status);
    return Kernel(kernel);
}

// Position of `name` in kKernelArgs, which has to list the arguments in the order the kernels
// declare them. An unlisted name yields the list's length, one past the last valid position.
std::size_t arg_index(std::string_view name) {
    const auto* begin = std::begin(presize::kKernelArgs);
    return static_cast<std::size_t>(std::find(begin, std::end(presize::kKernelArgs), name) - begin);
}

// sizeof(T) is passed as the argument size, so T must match the kernel parameter's type; hence the
// cl_uint copies in enqueue_pass. The value is copied during the call, so locals may go out of
// scope before the kernel runs.
template <typename T>
base::Result<void> set_arg(cl_kernel kernel, std::string_view name, const T& value) {
    const cl_int status =
        clSetKernelArg(kernel, static_cast<cl_uint>(arg_index(name)), sizeof(T), &value);
    if (status != CL_SUCCESS) return cl_error("clSetKernelArg", status);
    return {};
}

// One pass: resamples the rows of `source` (width x height) to `dest_size` and writes
// the result transposed into `dest`.
base::Result<Kernel> enqueue_pass(const OpenClState& s, ResizeFilter filter, cl_mem source,
                                  std::uint32_t width, std::uint32_t height, cl_mem dest,
                                  std::uint32_t dest_size) {
    const bool triangle = filter == ResizeFilter::Triangle;
    TAVO_TRY(Kernel kernel, build_resize_kernel(s.program, triangle ? presize::kLinearKernel
                                                                    : presize::kCubicKernel));
    // When shrinking, the filter widens with the ratio; when enlarging, it keeps its base width.
    // 3000 to 750 gives ratio 4 and support 4 for triangle or 8 for cubic; 500 to 1000 gives ratio
    // 0.5, sratio 1 and support 1 or 2.
    const float ratio = static_cast<float>(height) / static_cast<float>(dest_size);
    const float sratio = std::max(ratio, 1.0f);
    const float support = triangle ? sratio : 2.0f * sratio;
    const cl_uint w = width, h = height, d = dest_size;
    TAVO_TRY_VOID(set_arg(kernel.handle, "source", source));
    TAVO_TRY_VOID(set_arg(kernel.handle, "source_width", w));
    TAVO_TRY_VOID(set_arg(kernel.handle, "source_height", h));
    TAVO_TRY_VOID(set_arg(kernel.handle, "dest", dest));
    TAVO_TRY_VOID(set_arg(kernel.handle, "dest_size", d));
    TAVO_TRY_VOID(set_arg(kernel.handle, "ratio", ratio));
    TAVO_TRY_VOID(set_arg(kernel.handle, "sratio", sratio));
    TAVO_TRY_VOID(set_arg(kernel.handle, "support", support));
    // One fixed work-group shape, so the device compiles each kernel once rather than once
    // per image size; the padding work items past the edges return at once.
    const std::size_t local[2] = {kGroupWidth, kGroupHeight};
    // One work item per output pixel, rounded up because OpenCL 1.2 wants global sizes divisible
    // by the local ones: 4000 x 750 becomes 4000 x 752.
    const std::size_t global[2] = {round_up(width, kGroupWidth), round_up(dest_size, kGroupHeight)};
    const cl_int status = clEnqueueNDRangeKernel(s.queue, kernel.handle, 2, nullptr, global, local,
                                                 0, nullptr, nullptr);
    if (status != CL_SUCCESS) return cl_error("clEnqueueNDRangeKernel", status);
    return kernel;
}

base::Result<Rgb8Image> resize_on_device(const OpenClState& s, const Rgb8Image& image,
                                         std::uint32_t width, std::uint32_t height,
                                         ResizeFilter filter) {
    // Widening to size_t first keeps the product out of 32-bit arithmetic. A longer buffer is
    // accepted and its tail ignored.
    const std::size_t in_bytes = std::size_t{image.width} * image.height * 3;
    if (image.pixels.size() < in_bytes) {
        return base::Error::format("Source buffer of {} bytes is too small for a {}x{} image",
                                   image.pixels.size(), image.width, image.height);
    }
    // For 4000x3000 to 1000x750 the buffers take 36,000,000 bytes in, 9,000,000 in the middle (750
    // x 4000 pixels) and 2,250,000 out.
    const std::size_t mid_bytes = std::size_t{image.width} * 3 * height;
    const std::size_t out_bytes = std::size_t{width} * height * 3;
    cl_int status = CL_SUCCESS;
    Buffer input(clCreateBuffer(s.context,
                                CL_MEM_READ_ONLY | CL_MEM_ALLOC_HOST_PTR | CL_MEM_COPY_HOST_PTR,
                                in_bytes, const_cast<std::uint8_t*>(image.pixels.data()), &status));
    if (status != CL_SUCCESS) return cl_error("clCreateBuffer", status);
    Buffer middle(clCreateBuffer(s.context, CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR, mid_bytes,
                                 nullptr, &status));
    if (status != CL_SUCCESS) return cl_error("clCreateBuffer", status);
    Buffer output(clCreateBuffer(s.context, CL_MEM_WRITE_ONLY | CL_MEM_ALLOC_HOST_PTR, out_bytes,
                                 nullptr, &status));
    if (status != CL_SUCCESS) return cl_error("clCreateBuffer", status);

    // Heights first (W x H -> h x W, transposed), then widths (h x W -> w x h).
    TAVO_TRY(Kernel heights, enqueue_pass(s, filter, input.handle, image.width, image.height,
                                          middle.handle, height));
    TAVO_TRY(Kernel widths,
             enqueue_pass(s, filter, middle.handle, height, image.width, output.handle, width));

    void* mapped = clEnqueueMapBuffer(s.queue, output.handle, CL_TRUE, CL_MAP_READ, 0, out_bytes, 0,
                                      nullptr, nullptr, &status);
    if (status != CL_SUCCESS) {
        // Lets the queued passes finish before the kernels and buffers are released on return.
        clFinish(s.queue);
        return cl_error("clEnqueueMapBuffer", status);
    }
    Rgb8Image out{width, height, std::vector<std::uint8_t>(out_bytes)};
    std::memcpy(out.pixels.data(), mapped, out_bytes);
    status = clEnqueueUnmapMemObject(s.queue, output.handle, mapped, 0, nullptr, nullptr);
    // Called before the unmap status is looked at, so the queue is drained on both paths.
    const cl_int finished = clFinish(s.queue);
    if (status != CL_SUCCESS) return cl_error("clEnqueueUnmapMemObject", status);
    if (finished != CL_SUCCESS) return cl_error("clFinish", finished);
    return out;
}

}  // namespace

OpenClPreference parse_opencl_preference(std::string_view value) {
    std::string lower(value);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "cpu") return OpenClPreference::Cpu;
    if (lower == "none") return OpenClPreference::None;
    return OpenClPreference::IntegratedGpu;
}

void init_opencl_contexts() {
    TAVO_INFO(kTarget, "Initializing OpenCL contexts");
    const char* env = std::getenv("TAVO_AI_OCL_PREF");
    const OpenClPreference pref =
        env == nullptr ? OpenClPreference::IntegratedGpu : parse_opencl_preference(env);

    Global& g = global();
    std::unique_lock lock(g.lock);
    std::unique_ptr<OpenClState> state;
    if (pref != OpenClPreference::None) {
        if (auto device = find_device(pref)) state = build_state(*device);
    }
    g.state = std::move(state);  // the previous state, if any, is released here
    if (g.state) {
        TAVO_INFO(kTarget, "Got {} OpenCL context, device, {}", device_type_name(g.state->device),
                  device_name(g.state->device));
    }
}

bool opencl_available() {
    Global& g = global();
    std::shared_lock lock(g.lock);
    return g.state != nullptr;
}

base::Result<Rgb8Image> opencl_resize_rgb8(const Rgb8Image& image, std::uint32_t width,
                                           std::uint32_t height, ResizeFilter filter) {
    // Rejected up front for both paths: enqueue_pass divides by the target size, and OpenCL
    // refuses zero-sized buffers.
    if (image.width == 0 || image.height == 0 || width == 0 || height == 0) {
        return base::Error::format(
            "Attempted to resize image with target or source dimensions of 0; ({}, {}) -> ({}, "
            "{})",
            image.width, image.height, width, height);
    }
    Global& g = global();
    std::shared_lock lock(g.lock);
    if (!g.state) return resize_cpu(image, width, height, filter);
    // A device error goes to the caller; it is not retried on the CPU.
    return resize_on_device(*g.state, image, width, height, filter);
}

}  // namespace tavo::image
