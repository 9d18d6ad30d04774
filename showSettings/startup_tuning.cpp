// SPDX-License-Identifier: Apache-2.0
// Start-up tuning: see startup_tuning.h.

#include "startup_tuning.h"

#include <cstdint>
#include <cstdlib>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

// OpenSSL allocates about half a megabyte for its algorithm tables and
// the connection, and a heap that grows as it is written takes a page
// fault for every new page: some 120 in a run. Populating the same pages at
// once costs a fraction of that, and on a virtual machine a page fault
// costs ten times a populated page (see bench/README.md). The block comes
// from the heap (it is under the mmap threshold), and once freed, malloc
// keeps it there (it is under the trim threshold) for what follows.
// Kernels before Linux 5.14 refuse MADV_POPULATE_WRITE, and the heap
// faults in as before.
void prefault_heap()
{
    constexpr std::size_t size = std::size_t{512} * 1024;
    // The one other thread, the ruleset helper, never allocates.
    mallopt(M_MMAP_THRESHOLD, 2 * size);  // NOLINT(concurrency-mt-unsafe): see above
    mallopt(M_TRIM_THRESHOLD, 2 * size);  // NOLINT(concurrency-mt-unsafe): see above
    auto* const block = std::malloc(size);
    if (block == nullptr)
        return;
    auto const page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto const start = reinterpret_cast<std::uintptr_t>(block);
    auto const first = (start + page - 1) & ~(page - 1);
    auto const last = (start + size) & ~(page - 1);
    ::madvise(static_cast<char*>(block) + (first - start), last - first, MADV_POPULATE_WRITE);
    std::free(block);
}
