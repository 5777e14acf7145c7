// The resize program compiles for the CPU device and its kernels take the arguments the
// host sets by name, in the order the host assumes.

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "presize/resize_program.hpp"

namespace tavo::presize {
namespace {

TEST(ResizeProgramTest, BuildsAndDeclaresTheEightNamedArguments) {
    cl_platform_id platform = nullptr;
    ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
    cl_device_id device = nullptr;
    ASSERT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_CPU, 1, &device, nullptr), CL_SUCCESS);
    cl_int err = CL_SUCCESS;
    cl_context ctx = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    // The null lengths argument below makes OpenCL read up to a terminator, which a string_view
    // does not promise, so the text is copied into a std::string that must outlive the call.
    const std::string source(resize_program_source());
    const char* text = source.c_str();
    cl_program program = clCreateProgramWithSource(ctx, 1, &text, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    // For a program built from source, argument names can be queried only when it is built with
    // this option.
    ASSERT_EQ(clBuildProgram(program, 1, &device, "-cl-kernel-arg-info", nullptr, nullptr),
              CL_SUCCESS);
    // Each kernel spells out its own parameter list, so both are checked.
    for (std::string_view name : {kLinearKernel, kCubicKernel}) {
        SCOPED_TRACE(std::string(name));
        cl_kernel kernel = clCreateKernel(program, std::string(name).c_str(), &err);
        ASSERT_EQ(err, CL_SUCCESS);
        cl_uint count = 0;
        clGetKernelInfo(kernel, CL_KERNEL_NUM_ARGS, sizeof count, &count, nullptr);
        // Stops the test before the loop could index past the end of kKernelArgs.
        ASSERT_EQ(count, std::size(kKernelArgs));
        for (cl_uint i = 0; i < count; ++i) {
            // Must hold the longest name and its terminator, or the query fails; source_height
            // needs 14 bytes.
            char arg[64] = {};
            ASSERT_EQ(clGetKernelArgInfo(kernel, i, CL_KERNEL_ARG_NAME, sizeof arg, arg, nullptr),
                      CL_SUCCESS);
            EXPECT_EQ(std::string_view(arg), kKernelArgs[i]);
        }
        clReleaseKernel(kernel);
    }
    clReleaseProgram(program);
    clReleaseContext(ctx);
}

}  // namespace
}  // namespace tavo::presize
