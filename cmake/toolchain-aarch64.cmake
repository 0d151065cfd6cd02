# Cross build for the robot's arm64 computer with Debian's cross compiler and Debian's arm64
# development packages installed through multiarch (scripts/cross-arm64 installs both):
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
#
# Headers and libraries come from /usr/include and /usr/lib/aarch64-linux-gnu, the CMake package
# files from /usr/lib/aarch64-linux-gnu/cmake; programs the build runs (espeak-ng, sox, lame) stay
# the build machine's own. ctest runs the arm64 tests through qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PARLEN_TARGET_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${PARLEN_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PARLEN_TARGET_TRIPLET}-g++)
# Library folders are named by the triplet: find_library and find_package look in
# /usr/lib/aarch64-linux-gnu and never in the build machine's /usr/lib/x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE ${PARLEN_TARGET_TRIPLET})

# Debian's wrapper (package pkgconf:arm64) reads only the arm64 .pc files.
find_program(PKG_CONFIG_EXECUTABLE ${PARLEN_TARGET_TRIPLET}-pkg-config)
if(NOT PKG_CONFIG_EXECUTABLE)
  message(FATAL_ERROR "${PARLEN_TARGET_TRIPLET}-pkg-config is missing (scripts/cross-arm64 installs pkgconf:arm64)")
endif()

# ctest (and add_custom_command) run the arm64 programs through this. The statically linked qemu
# finds the arm64 loader and libraries where multiarch put them (/lib/ld-linux-aarch64.so.1,
# /usr/lib/aarch64-linux-gnu), the same ones the programs meet on the robot. Programs that the
# tests start themselves (parlen, parlen-cloud) go through the kernel's binfmt_misc entry for
# aarch64, which scripts/cross-arm64 registers.
find_program(PARLEN_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(NOT PARLEN_QEMU_AARCH64)
  message(FATAL_ERROR "qemu-aarch64-static is missing (scripts/cross-arm64 installs qemu-user-static)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${PARLEN_QEMU_AARCH64})
