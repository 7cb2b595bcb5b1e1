# Cross-builds for Apple silicon Macs, macOS 11 or later, on Linux with LLVM's clang and
# ld64.lld. scripts/build-macos.sh prepares the folders this file points at and uses it for the
# application and for the libraries it carries (libzip, the Brotli decoder):
#   PARLIVO_MACOS_SDK         a macOS SDK folder, 11.3 or later
#   PARLIVO_MACOS_LIBCXX      libc++ headers for the target (the folder holding __config and
#                             a __config_site written for macOS)
#   PARLIVO_MACOS_PREFIX      libraries built for the target, with their pkg-config files
#   PARLIVO_MACOS_FRAMEWORKS  optional: a folder of frameworks the SDK lacks
#   PARLIVO_LLVM_VERSION      the major version of the clang-N, ld64.lld-N, llvm-ar-N tools
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_OSX_ARCHITECTURES arm64 CACHE STRING "Architecture of the macOS build")
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0 CACHE STRING "Oldest macOS the build runs on")

# try_compile projects run this file again and see only the variables listed here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
  PARLIVO_MACOS_SDK PARLIVO_MACOS_LIBCXX PARLIVO_MACOS_PREFIX PARLIVO_MACOS_FRAMEWORKS
  PARLIVO_LLVM_VERSION)

foreach(folder PARLIVO_MACOS_SDK PARLIVO_MACOS_LIBCXX PARLIVO_MACOS_PREFIX)
  if(NOT IS_DIRECTORY "${${folder}}")
    message(FATAL_ERROR "${folder} must name an existing folder (given: \"${${folder}}\"); "
                        "scripts/build-macos.sh sets it.")
  endif()
endforeach()
if(NOT PARLIVO_LLVM_VERSION)
  set(PARLIVO_LLVM_VERSION 22)
endif()

set(CMAKE_OSX_SYSROOT "${PARLIVO_MACOS_SDK}")
set(target arm64-apple-macos${CMAKE_OSX_DEPLOYMENT_TARGET})
foreach(language C CXX OBJC OBJCXX)
  set(CMAKE_${language}_COMPILER_TARGET ${target})
endforeach()
set(llvm /usr/lib/llvm-${PARLIVO_LLVM_VERSION}/bin)
set(CMAKE_C_COMPILER ${llvm}/clang)
set(CMAKE_OBJC_COMPILER ${llvm}/clang)
set(CMAKE_CXX_COMPILER ${llvm}/clang++)
set(CMAKE_OBJCXX_COMPILER ${llvm}/clang++)
set(CMAKE_AR ${llvm}/llvm-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${llvm}/llvm-ranlib CACHE FILEPATH "Archive indexer")
set(CMAKE_INSTALL_NAME_TOOL ${llvm}/llvm-install-name-tool CACHE FILEPATH "Install name tool")

# The SDK's own C++ headers are too old for C++23: libc++'s headers come from LLVM, configured
# for macOS with Apple's availability markup, so that a library feature the macOS 11 libc++
# lacks is refused at compile time instead of failing at launch. The library itself is the
# system's /usr/lib/libc++.1.dylib.
set(libcxx_flags "-nostdinc++ -isystem ${PARLIVO_MACOS_LIBCXX}")
# The frameworks the SDK lacks are system frameworks too: their headers' warnings are not ours.
set(framework_compile_flags "")
set(framework_link_flags "")
if(PARLIVO_MACOS_FRAMEWORKS)
  set(framework_compile_flags "-iframework ${PARLIVO_MACOS_FRAMEWORKS}")
  set(framework_link_flags "-F${PARLIVO_MACOS_FRAMEWORKS}")
endif()
# CMake reads this file more than once: the flags are set, never appended.
set(CMAKE_C_FLAGS_INIT "${framework_compile_flags}")
set(CMAKE_OBJC_FLAGS_INIT "${framework_compile_flags}")
set(CMAKE_CXX_FLAGS_INIT "${libcxx_flags} ${framework_compile_flags}")
set(CMAKE_OBJCXX_FLAGS_INIT "${libcxx_flags} ${framework_compile_flags}")
# clang links with the ld64.lld of its own version, which signs arm64 executables ad hoc as
# Apple's linker does.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld ${framework_link_flags}")
endforeach()

# Headers and libraries for the target come from the SDK and the prefix only; programs from
# this machine.
set(CMAKE_FIND_ROOT_PATH "${PARLIVO_MACOS_PREFIX}" "${PARLIVO_MACOS_SDK}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_FRAMEWORK LAST)

# pkg-config reads the prefix's files only, and lists what static libraries need in turn.
set(ENV{PKG_CONFIG_LIBDIR} "${PARLIVO_MACOS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static)
