# Third-party packages, all from Debian 12 except ONNX Runtime (scripts/install-deps.sh).
# Found once here so that every component links the same imported targets.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(nlohmann_json 3.11 REQUIRED)     # nlohmann_json::nlohmann_json
find_package(yaml-cpp REQUIRED)               # yaml-cpp
find_package(SQLite3 REQUIRED)                # SQLite::SQLite3
find_package(fmt REQUIRED)                    # fmt::fmt
find_package(CLI11 REQUIRED)                  # CLI11::CLI11
find_package(libjpeg-turbo REQUIRED)          # libjpeg-turbo::jpeg libjpeg-turbo::turbojpeg
find_package(libheif REQUIRED)                # heif
find_package(exiv2 REQUIRED)                  # exiv2lib
find_package(zstd CONFIG REQUIRED)            # zstd::libzstd_shared (before RocksDB, see below)
find_package(Snappy CONFIG REQUIRED)          # Snappy::snappy
find_package(RocksDB REQUIRED)                # RocksDB::rocksdb-shared
find_package(BZip2 REQUIRED)                  # BZip2::BZip2
find_package(ZLIB REQUIRED)                   # ZLIB::ZLIB
find_package(PNG REQUIRED)                    # PNG::PNG
find_package(TIFF REQUIRED)                   # TIFF::TIFF
find_package(CURL REQUIRED)                   # CURL::libcurl
find_package(libzip REQUIRED)                 # libzip::zip
find_package(LibArchive REQUIRED)             # LibArchive::LibArchive
find_package(Eigen3 3.4 REQUIRED NO_MODULE)   # Eigen3::Eigen
find_package(OpenCV 4.6 REQUIRED COMPONENTS core imgproc imgcodecs objdetect calib3d saliency)
find_package(dlib REQUIRED)                   # dlib::dlib
find_package(OpenSSL REQUIRED)                # OpenSSL::SSL OpenSSL::Crypto
find_package(OpenCL REQUIRED)                 # OpenCL::OpenCL
find_package(FlatBuffers REQUIRED)            # flatbuffers::flatbuffers flatbuffers::flatc
pkg_check_modules(EXEMPI REQUIRED IMPORTED_TARGET exempi-2.0)    # PkgConfig::EXEMPI
pkg_check_modules(LIBRAW REQUIRED IMPORTED_TARGET libraw_r)      # PkgConfig::LIBRAW
# libraw_r's pkg-config file asks every program that links it for -fopenmp. Debian built the
# library with g++, and it already loads g++'s OpenMP runtime (libgomp); clang's -fopenmp
# would link LLVM's libomp besides it, two OpenMP runtimes in one process, and fail to link
# where the clang's own libomp package is not installed. None of our code uses OpenMP.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  get_target_property(tavo_libraw_links PkgConfig::LIBRAW INTERFACE_LINK_OPTIONS)
  if(tavo_libraw_links)
    list(TRANSFORM tavo_libraw_links REPLACE "^-fopenmp$" "-fopenmp=libgomp")
    set_target_properties(PkgConfig::LIBRAW PROPERTIES INTERFACE_LINK_OPTIONS "${tavo_libraw_links}")
  endif()
endif()
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)           # PkgConfig::LZ4
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)     # PkgConfig::SODIUM
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)   # PkgConfig::PLIST
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)   # PkgConfig::SYSTEMD (sd-bus)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)            # PkgConfig::UUID

set(TAVO_DEPS_DIR "${CMAKE_SOURCE_DIR}/.deps" CACHE PATH "Output folder of scripts/install-deps.sh")
find_package(onnxruntime 1.21 REQUIRED CONFIG
             PATHS "${TAVO_DEPS_DIR}/third_party/onnxruntime" NO_DEFAULT_PATH)  # onnxruntime::onnxruntime

if(TAVO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TAVO_BUILD_BENCHES)
  find_package(benchmark REQUIRED)
endif()

# Debian's python3-onnx sits beside the system interpreter, not beside pyenv's.
set(TAVO_PYTHON "/usr/bin/python3" CACHE FILEPATH "Python with the onnx module, for generating test models")
