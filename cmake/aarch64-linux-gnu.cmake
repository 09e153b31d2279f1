# Cross-compiles the Linux program for a 64-bit ARM board (a Raspberry Pi 3,
# 4 or 5 with a 64-bit system, or any arm64 Debian) with Debian's
# g++-aarch64-linux-gnu. The C and C++ run-time come with the compiler
# (/usr/aarch64-linux-gnu); the libraries the program links beyond them
# (libmariadb, libgpiod, libcivetweb) come from Debian's arm64 packages, unpacked by
# scripts/fetch-arm64.sh into EV_ARM64_SYSROOT. Nothing of the arm64
# architecture is installed on this machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(EV_ARM64_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/arm64-packages/sysroot" CACHE PATH
  "Debian's arm64 packages unpacked (scripts/fetch-arm64.sh)")
get_filename_component(EV_ARM64_SYSROOT "${EV_ARM64_SYSROOT}" ABSOLUTE)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu "${EV_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# pkg-config reads the arm64 packages' .pc files, never this machine's, and
# puts their paths under the unpacked folder.
set(ENV{PKG_CONFIG_LIBDIR} "${EV_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${EV_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${EV_ARM64_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")

# The linker follows libmariadb's own needs (libssl, libz) into the folder.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT
  " -Wl,-rpath-link,${EV_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu -Wl,-rpath-link,${EV_ARM64_SYSROOT}/lib/aarch64-linux-gnu")
