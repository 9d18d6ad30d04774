# SPDX-License-Identifier: Apache-2.0
# The portable executable (SHOWSETTINGS_PORTABLE): showSettings linked fully
# statically, glibc, libstdc++ and this system's libssl.a and libcrypto.a
# included, so that it runs on any Linux of its architecture (x86-64, or
# arm64 cross-built: cmake/aarch64-linux-gnu.cmake) whatever its C library
# and OpenSSL. It carries its own copy of OpenSSL: rebuild it to get OpenSSL's
# fixes. It is hardened as a Debian binary is: a position-independent
# executable (static PIE) for address randomisation, full RELRO, stack
# protector, fortified calls; relative relocations are packed (RELR) where
# the toolchain can, which takes half a megabyte off the executable.
include(CheckCXXSourceRuns)

# Each hardening feature can be left out, to measure what it costs
# (bench/hardening.sh); the defaults build the portable executable.
option(SHOWSETTINGS_STATIC_PIE "Portable build: a static PIE (else -static, not position-independent)" ON)
option(SHOWSETTINGS_PACKED_RELOCS "Portable build: pack relative relocations (RELR)" ON)
option(SHOWSETTINGS_RELRO "Portable build: full RELRO" ON)
option(SHOWSETTINGS_STACK_PROTECTOR "Portable build: -fstack-protector-strong" ON)
option(SHOWSETTINGS_FORTIFY "Portable build: _FORTIFY_SOURCE=2" ON)

# A program with one relative relocation, which must be applied at start.
set(_showsettings_relocation_probe [=[
static int target = 42;
static int* volatile pointer = &target;
int main() { return *pointer == 42 ? 0 : 1; }
]=])

# The same, which also finds its relocations packed (DT_RELR, 36, in its
# dynamic section): a linker that does not pack them for the architecture
# (binutils 2.40 for aarch64) only warns that it ignores the option.
set(_showsettings_packed_probe [=[
#include <link.h>
extern ElfW(Dyn) _DYNAMIC[];
static int target = 42;
static int* volatile pointer = &target;
int main() {
    bool packed = false;
    for (ElfW(Dyn)* entry = _DYNAMIC; entry->d_tag != DT_NULL; ++entry)
        packed = packed || entry->d_tag == 36;
    return *pointer == 42 && packed ? 0 : 1;
}
]=])

# Link and run the probes: a static PIE needs the C library's
# self-relocating start files (rcrt1.o), and packed relocations need a
# linker that makes them for the architecture (binutils 2.38 for x86-64)
# and a C library that applies them at start (glibc 2.36). Cross-built,
# the probes run under CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_REQUIRED_FLAGS "-fPIE")
set(CMAKE_REQUIRED_LINK_OPTIONS "-static-pie")
check_cxx_source_runs("${_showsettings_relocation_probe}" SHOWSETTINGS_HAVE_STATIC_PIE)
set(CMAKE_REQUIRED_LINK_OPTIONS "-static-pie;LINKER:-z,pack-relative-relocs")
check_cxx_source_runs("${_showsettings_packed_probe}" SHOWSETTINGS_HAVE_PACKED_RELOCS)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)

if(NOT SHOWSETTINGS_STATIC_PIE)
    set_target_properties(showSettings PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(showSettings PRIVATE -fno-pie)
    target_link_options(showSettings PRIVATE -static -no-pie)
elseif(SHOWSETTINGS_HAVE_STATIC_PIE)
    set_target_properties(showSettings PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_link_options(showSettings PRIVATE -static-pie)
else()
    message(WARNING "This toolchain cannot link a static PIE: the portable showSettings "
        "is linked with -static, without address randomisation of its code")
    target_link_options(showSettings PRIVATE -static)
endif()
if(NOT SHOWSETTINGS_STATIC_PIE OR NOT SHOWSETTINGS_PACKED_RELOCS)
elseif(SHOWSETTINGS_HAVE_STATIC_PIE AND SHOWSETTINGS_HAVE_PACKED_RELOCS)
    target_link_options(showSettings PRIVATE LINKER:-z,pack-relative-relocs)
else()
    message(STATUS "Portable build: no packed relocations on ${CMAKE_SYSTEM_PROCESSOR} with this "
        "toolchain (x86-64 needs binutils 2.38 and glibc 2.36); the program starts a little slower")
endif()

# On x86-64, start at showSettings/portable_start.cpp, which faults the
# executable's code and data in before it relocates itself: a page fault
# for each page written or read costs a tenth of a run on a virtual machine.
# (SHOWSETTINGS_STARTUP_TUNING, on by default.)
set(SHOWSETTINGS_ENTRY_POINT "")
if(SHOWSETTINGS_STARTUP_TUNING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(SHOWSETTINGS_ENTRY_POINT showsettings_start)
    target_sources(showSettings PRIVATE showSettings/portable_start.cpp)
    target_link_options(showSettings PRIVATE LINKER:-e,${SHOWSETTINGS_ENTRY_POINT})
elseif(SHOWSETTINGS_STARTUP_TUNING)
    message(STATUS "Portable build: no pre-faulted start on ${CMAKE_SYSTEM_PROCESSOR}; "
        "pages fault in as they are first used")
endif()

# Reads no OpenSSL configuration file (see main()), so it loads no OpenSSL
# module. The linker still warns that libcrypto.a holds calls to dlopen()
# (module loading) and to getaddrinfo() and gethostbyname() (BIO's name
# lookup): the program reaches none of them. The warnings are glibc's, one
# for each such call, and cannot be turned off one by one; so they are
# left on, as other warnings would go with them, and explained right
# after the link, where they appear.
target_compile_definitions(showSettings PRIVATE SHOWSETTINGS_PORTABLE=1)
add_custom_command(TARGET showSettings POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E echo
        "showSettings: the linker's warnings above, of dlopen, getaddrinfo and gethostbyname in a statically linked program, are expected: libcrypto.a calls them, the portable executable never reaches those calls (cmake/portable.cmake)"
    VERBATIM)

# Debian's hardening (dpkg-buildflags, hardening=+all), on whatever flags
# the build is configured with.
# (Left out, each is turned off, against a compiler that enables it.)
target_compile_options(showSettings PRIVATE -Wformat -Werror=format-security
    $<IF:$<BOOL:${SHOWSETTINGS_STACK_PROTECTOR}>,-fstack-protector-strong,-fno-stack-protector>)
if(SHOWSETTINGS_FORTIFY)
    target_compile_definitions(showSettings PRIVATE "$<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>")
else()
    target_compile_options(showSettings PRIVATE -U_FORTIFY_SOURCE)
endif()
if(SHOWSETTINGS_RELRO)
    target_link_options(showSettings PRIVATE LINKER:-z,relro LINKER:-z,now)
endif()

# The OpenSSL it embeds, and where from.
message(STATUS "Portable build: showSettings embeds OpenSSL ${OPENSSL_VERSION} "
    "(${OPENSSL_SSL_LIBRARY}, ${OPENSSL_CRYPTO_LIBRARY}); rebuild it to get OpenSSL's fixes")
