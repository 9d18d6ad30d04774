# SPDX-License-Identifier: Apache-2.0
# Cross-building for arm64 (aarch64) on a Debian machine of another
# architecture, with Debian's cross compiler (g++-aarch64-linux-gnu) and
# the arm64 libraries that multiarch installs beside the machine's own
# (libssl-dev:arm64 and the rest: dependencies-arm64.txt). The programs
# built run here under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR, set by
# the preset portable-arm64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Libraries, headers and CMake packages of arm64 only (multiarch puts them
# in /usr/lib/aarch64-linux-gnu, which CMake finds through
# CMAKE_LIBRARY_ARCHITECTURE); programs such as readelf of this machine.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config, which FindOpenSSL asks first, looks at arm64's .pc files
# only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
