// A run whose kernel refuses a layer of its confinement does without it
// and delivers the command: no new privileges refused, seccomp filters
// refused, and every layer refused at once, as under qemu-user. (Landlock
// alone: confinement_test.cpp.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cases.h"
#include "run.h"
#include "service.h"

#ifndef OLD_KERNEL_PATH
#error "OLD_KERNEL_PATH must name the helper that runs a program as on an older kernel"
#endif

namespace {

using cases::PrintTo;

struct RefusedCase {
  const char* name;
  const char* refused;  // old_kernel's features
  // Under the emulator, which refuses every layer itself, the run needs
  // no old_kernel (which cannot set its filter there).
  bool asUnderEmulation;
};

class RefusedConfinement : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedConfinement, RunStillDeliversTheCommand) {
  const RefusedCase& c = GetParam();
  std::vector<std::string> launcher{OLD_KERNEL_PATH, c.refused};
  if (!run::kEmulator.empty()) {
    if (!c.asUnderEmulation) GTEST_SKIP() << run::kNoConfinementUnderEmulation;
    launcher.clear();
  }
  service::Service svc;
  const auto r = run::program({.launcher = launcher});
  EXPECT_EQ(run::describe(r), "exit 0") << "stderr: " << r.err;
  EXPECT_EQ(run::messageOf(r.err), run::kSent);
  const auto connection = svc.waitForConnection(0);
  ASSERT_TRUE(connection);
  ASSERT_EQ(connection->frames.size(), 1u);
  EXPECT_EQ(connection->frames[0].opcode, 0x1);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, RefusedConfinement,
    testing::Values(RefusedCase{"WithoutNoNewPrivileges", "no_new_privs", false},
                    RefusedCase{"WithoutSeccompFilters", "seccomp", false},
                    RefusedCase{"WithoutAnyLayer", "no_new_privs,landlock,seccomp", true}),
    cases::ByName{});

}  // namespace
