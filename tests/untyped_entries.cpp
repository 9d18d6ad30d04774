// SPDX-License-Identifier: Apache-2.0
// Loaded into the program under test with LD_PRELOAD: every directory
// entry it lists comes without a type (DT_UNKNOWN), as on filesystems that
// keep none (some network filesystems, XFS without ftype).
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

extern "C" ssize_t getdents64(int fd, void* buffer, std::size_t size) {
  auto const filled = ::syscall(SYS_getdents64, fd, buffer, size);
  auto* const bytes = static_cast<unsigned char*>(buffer);
  for (long offset = 0; offset < filled;) {
    dirent64 entry;
    std::memcpy(&entry, bytes + offset, offsetof(dirent64, d_name));
    entry.d_type = DT_UNKNOWN;
    std::memcpy(bytes + offset, &entry, offsetof(dirent64, d_name));
    offset += entry.d_reclen;
  }
  return filled;
}
