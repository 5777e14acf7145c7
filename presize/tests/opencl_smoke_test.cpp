// The OpenCL installation itself: a trivial kernel runs on the CPU device.

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <vector>

#include <gtest/gtest.h>

namespace tavo::presize {
namespace {

// Asks for the number of platforms first, then fetches their ids, and returns the first CPU device
// found in platform order. A platform without a CPU device reports an error, which only moves the
// search on to the next one. The result is null when there is no platform or none offers a CPU
// device.
cl_device_id first_cpu_device() {
    cl_uint count = 0;
    if (clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS || count == 0) return nullptr;
    std::vector<cl_platform_id> platforms(count);
    clGetPlatformIDs(count, platforms.data(), nullptr);
    for (cl_platform_id p : platforms) {
        cl_device_id device = nullptr;
        cl_uint n = 0;
        if (clGetDeviceIDs(p, CL_DEVICE_TYPE_CPU, 1, &device, &n) == CL_SUCCESS && n > 0) {
            return device;
        }
    }
    return nullptr;
}

TEST(OpenClSmokeTest, VectorAdditionRunsOnTheCpuDevice) {
    cl_device_id device = first_cpu_device();
    ASSERT_NE(device, nullptr) << "no OpenCL CPU device (is pocl-opencl-icd installed?)";
    cl_int err = CL_SUCCESS;
    cl_context ctx = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    cl_command_queue queue = clCreateCommandQueue(ctx, device, 0, &err);
    ASSERT_EQ(err, CL_SUCCESS);

    // The adjacent literals join into a single line with no newlines, so a // comment or a
    // preprocessor directive inside this text would swallow everything after it.
    const char* source =
        "__kernel void vadd(__global const float* a, __global const float* b,"
        "                   __global float* c) {"
        "    size_t i = get_global_id(0);"
        "    c[i] = a[i] + b[i];"
        "}";
    cl_program program = clCreateProgramWithSource(ctx, 1, &source, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    ASSERT_EQ(clBuildProgram(program, 1, &device, nullptr, nullptr, nullptr), CL_SUCCESS);
    cl_kernel kernel = clCreateKernel(program, "vadd", &err);
    ASSERT_EQ(err, CL_SUCCESS);

    constexpr std::size_t kN = 65536;
    // Each expected sum is at least 1, so the -1 fill exposes any element that the kernel or the
    // read left untouched.
    std::vector<float> a(kN), b(kN), c(kN, -1.0f);
    for (std::size_t i = 0; i < kN; ++i) {
        a[i] = static_cast<float>(i);
        b[i] = 0.5f * static_cast<float>(i) + 1.0f;
    }
    cl_mem da = clCreateBuffer(ctx, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, kN * sizeof(float),
                               a.data(), &err);
    cl_mem db = clCreateBuffer(ctx, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, kN * sizeof(float),
                               b.data(), &err);
    cl_mem dc = clCreateBuffer(ctx, CL_MEM_WRITE_ONLY, kN * sizeof(float), nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    clSetKernelArg(kernel, 0, sizeof da, &da);
    clSetKernelArg(kernel, 1, sizeof db, &db);
    clSetKernelArg(kernel, 2, sizeof dc, &dc);
    // One work item per element; the null local size below leaves the work-group size to the
    // runtime.
    const std::size_t global = kN;
    ASSERT_EQ(
        clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, nullptr, 0, nullptr, nullptr),
        CL_SUCCESS);
    // The queue was created without out-of-order execution, so this read starts after the kernel
    // has finished, and CL_TRUE blocks until c is filled.
    ASSERT_EQ(clEnqueueReadBuffer(queue, dc, CL_TRUE, 0, kN * sizeof(float), c.data(), 0, nullptr,
                                  nullptr),
              CL_SUCCESS);
    // Exact comparison works because the values are multiples of 0.5 and stay below 98304, which a
    // float holds without rounding; for i = 3 it is 3 + 2.5 = 5.5.
    for (std::size_t i = 0; i < kN; ++i) ASSERT_EQ(c[i], a[i] + b[i]) << i;

    clReleaseMemObject(da);
    clReleaseMemObject(db);
    clReleaseMemObject(dc);
    clReleaseKernel(kernel);
    clReleaseProgram(program);
    clReleaseCommandQueue(queue);
    clReleaseContext(ctx);
}

}  // namespace
}  // namespace tavo::presize
