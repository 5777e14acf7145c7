// Linked into every test binary that runs OpenCL: PoCL compiles kernels with LLVM and keeps
// what it builds until the process ends. Those allocations are not ours; leaks in our own
// code are still reported. The HEVC encoder that tests use to make HEIF files keeps its
// global tables the same way.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libLLVM-15.so\n"
           "leak:libpocl.so\n"
           "leak:libOpenCL.so\n"
           "leak:libclang-cpp.so\n"
           "leak:libx265.so\n";
}
