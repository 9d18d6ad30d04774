# SPDX-License-Identifier: Apache-2.0
# make_syscall_filter (showSettings/make_syscall_filter.cpp), which
# compiles the seccomp filter at build time with libseccomp. Included by
# CMakeLists.txt, or, when showSettings is cross-built, by
# cmake/build-machine, which builds it for the machine that builds.
find_path(SECCOMP_INCLUDE_DIR seccomp.h REQUIRED)
find_library(SECCOMP_LIBRARY seccomp REQUIRED)
add_executable(make_syscall_filter "${CMAKE_CURRENT_LIST_DIR}/../showSettings/make_syscall_filter.cpp")
target_compile_features(make_syscall_filter PRIVATE cxx_std_20)
target_compile_options(make_syscall_filter PRIVATE -Wall -Wextra -Wpedantic)
target_include_directories(make_syscall_filter SYSTEM PRIVATE ${SECCOMP_INCLUDE_DIR})
target_link_libraries(make_syscall_filter PRIVATE ${SECCOMP_LIBRARY})
