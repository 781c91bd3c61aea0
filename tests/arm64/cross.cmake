# Cross-building for aarch64 on another machine, with an arm64 Debian system's root as
# the sysroot (its C and C++ libraries and -dev packages: libseccomp, nlohmann-json,
# GoogleTest), and qemu's user-mode emulator to run what the build runs (the filter's
# generator, the listing of the test cases):
#   cmake -DCMAKE_TOOLCHAIN_FILE=tests/arm64/cross.cmake -DARM64_ROOT=DIR
# The compiler is Clang, whose one binary compiles for any target: Debian's
# g++-aarch64-linux-gnu cannot be installed beside g++-multilib, which the i386 cases
# need. Linking takes binutils-aarch64-linux-gnu.
# Read again for each check the build makes, where only the environment carries the root.
if(ARM64_ROOT)
  set(ENV{ARM64_ROOT} ${ARM64_ROOT})
else()
  set(ARM64_ROOT $ENV{ARM64_ROOT})
endif()
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_SYSROOT ${ARM64_ROOT})
set(CMAKE_FIND_ROOT_PATH ${ARM64_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR bash ${CMAKE_CURRENT_LIST_DIR}/run-aarch64.sh ${ARM64_ROOT})
set(ENV{PKG_CONFIG_LIBDIR} ${ARM64_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${ARM64_ROOT}/usr/share/pkgconfig)
