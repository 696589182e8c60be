# Cross build for a Debian multiarch target: Debian's cross compilers
# (crossbuild-essential-<arch>) and the target's -dev packages installed as
# <package>:<arch>. Pass the GNU triplet as TAVIX_CROSS_TRIPLET, for example
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/linux-cross.cmake \
#         -DTAVIX_CROSS_TRIPLET=aarch64-linux-gnu ...
# scripts/cross-build does all of that. Tests run through qemu-user, which
# ctest and gtest_discover_tests pick up from CMAKE_CROSSCOMPILING_EMULATOR.
if(NOT TAVIX_CROSS_TRIPLET)
  if(DEFINED ENV{TAVIX_CROSS_TRIPLET})
    set(TAVIX_CROSS_TRIPLET $ENV{TAVIX_CROSS_TRIPLET})
  else()
    message(FATAL_ERROR "set TAVIX_CROSS_TRIPLET (aarch64-linux-gnu or arm-linux-gnueabihf)")
  endif()
endif()
# try_compile projects re-read this file; hand the triplet on to them.
set(ENV{TAVIX_CROSS_TRIPLET} ${TAVIX_CROSS_TRIPLET})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVIX_CROSS_TRIPLET)

if(TAVIX_CROSS_TRIPLET STREQUAL "aarch64-linux-gnu")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(qemu qemu-aarch64)
elseif(TAVIX_CROSS_TRIPLET STREQUAL "arm-linux-gnueabihf")
  set(CMAKE_SYSTEM_PROCESSOR armv7l)
  set(qemu qemu-arm)
else()
  message(FATAL_ERROR "unsupported TAVIX_CROSS_TRIPLET: ${TAVIX_CROSS_TRIPLET}")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TAVIX_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TAVIX_CROSS_TRIPLET}-g++)
# Multiarch: headers in /usr/include, libraries and their CMake package files
# in /usr/lib/<triplet>. No sysroot; only the target's library directories.
set(CMAKE_LIBRARY_ARCHITECTURE ${TAVIX_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${TAVIX_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The cross toolchain's C and C++ run-time libraries live under
# /usr/<triplet>; the target's packaged libraries under /usr/lib/<triplet>.
set(CMAKE_CROSSCOMPILING_EMULATOR ${qemu} -L /usr/${TAVIX_CROSS_TRIPLET}
    -E LD_LIBRARY_PATH=/usr/${TAVIX_CROSS_TRIPLET}/lib:/usr/lib/${TAVIX_CROSS_TRIPLET}:/lib/${TAVIX_CROSS_TRIPLET})
