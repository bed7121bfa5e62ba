# Third-party packages, found once for every folder. scripts/install-deps.sh installs them.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Protobuf REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(OpenCL REQUIRED)
find_package(utf8cpp REQUIRED)
find_package(Qt6 REQUIRED COMPONENTS Core)
find_package(onnxruntime REQUIRED PATHS ${ORVANE_ORT_PREFIX} /opt/onnxruntime NO_DEFAULT_PATH)

pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(LENSFUN REQUIRED IMPORTED_TARGET lensfun)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
find_package(ICU REQUIRED COMPONENTS uc i18n data)

find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
find_program(ORVANE_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

# Debian's libopencv-core-dev ships neither a CMake config nor a pkg-config file.
find_path(OPENCV_CORE_INCLUDE_DIR opencv2/core.hpp PATHS /usr/include/opencv4 REQUIRED)
find_library(OPENCV_CORE_LIBRARY opencv_core REQUIRED)
add_library(orvane_opencv_core INTERFACE)
target_include_directories(orvane_opencv_core SYSTEM INTERFACE ${OPENCV_CORE_INCLUDE_DIR})
target_link_libraries(orvane_opencv_core INTERFACE ${OPENCV_CORE_LIBRARY})

# Asio's one configuration, linked by every target below cortex/ (cortex/CMakeLists.txt). Left
# to itself asio decides on aligned allocation from whether a standard header came before it, so
# two units differing only in include order compile its allocation functions differently
# (std::aligned_alloc and free in one, operator new and delete in the other) and the program
# mixes them. Every toolchain the project builds with (GCC, and clang on libstdc++, over glibc)
# has std::aligned_alloc, which unlike asio's operator new fallback honours the alignment asked
# for. cortex_asio_config_test fails on a unit compiled without these settings.
set(ORVANE_ASIO_INCLUDE_DIR /usr/include)
add_library(orvane_asio INTERFACE)
target_compile_definitions(orvane_asio INTERFACE
  ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(orvane_asio INTERFACE Threads::Threads)
