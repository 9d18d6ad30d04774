// SPDX-License-Identifier: Apache-2.0
// A system call through the other architecture's entry, as a 32-bit
// program makes it: on x86-64, getpid() through int 0x80 (number 20 in
// the 32-bit table). The probe build makes it once confined, the tests
// unconfined, to learn what this kernel does with it.
#pragma once

#include <csetjmp>
#include <csignal>
#include <cstring>

namespace other_entry {

// "ok", or the error's name; "refused-by-kernel" where the kernel has no
// such entry (built without IA32 emulation, started with
// ia32_emulation=0, or under a hypervisor that has none), where the
// instruction raises SIGSEGV; "absent" where a program of this
// architecture cannot make such a call (arm64's cannot make an AArch32 one).
inline sigjmp_buf refusal;

inline char const* callGetpid() {
#if defined(__x86_64__)
  struct sigaction onRefusal {};
  onRefusal.sa_handler = [](int) { siglongjmp(refusal, 1); };
  struct sigaction before {};
  sigaction(SIGSEGV, &onRefusal, &before);
  char const* volatile result = "refused-by-kernel";
  if (sigsetjmp(refusal, 1) == 0) {
    long value = 20;
    asm volatile("int $0x80" : "+a"(value) : : "memory", "r8", "r9", "r10", "r11");
    result = value >= 0 ? "ok" : strerrorname_np(static_cast<int>(-value));
  }
  sigaction(SIGSEGV, &before, nullptr);
  return result;
#else
  return "absent";
#endif
}

}  // namespace other_entry
