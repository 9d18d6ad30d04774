// SPDX-License-Identifier: Apache-2.0
// Loaded into the program under test with LD_PRELOAD: counts its heap
// allocations (malloc, calloc, realloc, aligned_alloc, posix_memalign,
// memalign, valloc, pvalloc; operator new comes through malloc or
// aligned_alloc) and makes one of them fail, as a machine out of memory
// would.
//
//   SHOWSETTINGS_FAIL_ALLOCATION  N: the Nth allocation (from 1) fails, no
//                                 other; unset or 0, none does.
//   SHOWSETTINGS_ALLOCATION_LOG   a file of at least sizeof(Log) bytes,
//                                 which the shim maps shared: what it
//                                 counts is there even after the program
//                                 ends with _Exit.
//
// The allocations are glibc's own (__libc_malloc and the rest), so nothing
// has to be looked up with dlsym, which allocates itself. free is glibc's.
#include "fail_allocation.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// glibc's allocator under its own names.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): glibc's names
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

allocation_log::Log unlogged{};
allocation_log::Log* record = nullptr;
std::uint64_t fail_at = 0;

// Read the settings on the first allocation, which comes before main:
// getenv, open and mmap allocate nothing.
allocation_log::Log& the_log() {
  if (record != nullptr) return *record;
  record = &unlogged;
  if (const char* n = std::getenv(allocation_log::kFailVariable))
    fail_at = std::strtoull(n, nullptr, 10);
  if (const char* path = std::getenv(allocation_log::kLogVariable)) {
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      void* const mapped =
          mmap(nullptr, sizeof(allocation_log::Log), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      close(fd);
      if (mapped != MAP_FAILED) record = static_cast<allocation_log::Log*>(mapped);
    }
  }
  return *record;
}

// Counts an allocation; true when it is the one to fail, with errno set
// to ENOMEM as glibc's allocator sets it: glibc's own callers rely on it
// (pthread_create asserts it when a new thread's TLS cannot be had).
bool fails() {
  auto& counts = the_log();
  const std::uint64_t n = ++counts.allocations;
  if (n != fail_at) return false;
  counts.failed = n;
  errno = ENOMEM;
  return true;
}

void* aligned(std::size_t alignment, std::size_t size) {
  return fails() ? nullptr : __libc_memalign(alignment, size);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept { return fails() ? nullptr : __libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) noexcept {
  return fails() ? nullptr : __libc_calloc(count, size);
}

// realloc to 0 bytes frees, and realloc of null allocates: only a call that
// asks for memory counts. A failed realloc leaves the block as it was.
void* realloc(void* block, std::size_t size) noexcept {
  if (size != 0 && fails()) return nullptr;
  return __libc_realloc(block, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return aligned(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return aligned(alignment, size);
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* const got = aligned(alignment, size);
  if (got == nullptr) return ENOMEM;
  *block = got;
  return 0;
}

void* valloc(std::size_t size) noexcept {
  return aligned(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size);
}

void* pvalloc(std::size_t size) noexcept {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return aligned(page, (size + page - 1) / page * page);
}

}  // extern "C"
