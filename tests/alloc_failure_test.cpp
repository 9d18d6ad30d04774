// SPDX-License-Identifier: Apache-2.0
// Memory exhausted at every allocation of a run in turn: the program, with
// the shim fail_allocation.cpp preloaded, runs once per allocation with
// that one allocation failing, against a service whose certificate it
// trusts and against one whose issuer it does not. Every run must end with
// exactly one line and an exit status that agrees with it, never a signal:
// the success line and 0, or a failure line and 1. One the service cannot
// be trusted by never succeeds, and a run that fails says why: out of
// memory, or (untrusted) the refusal it gives anyway.
//
// It runs only when SHOWSETTINGS_FAILED_ALLOCATIONS says which allocations
// fail, as curl's torture tests run only when asked (a run makes some
// 13,500 to 17,000; the times are a Release build's on an idle 2-core
// machine, Debian 12 or 13, and up to four times as long on a busy one):
//   sample  the first and last 60 of a run and every 181st between:
//           about 200 runs for each service, 1 to 2 s each;
//   dense   the first and last 600 and every 7th between: about 3,000
//           runs each, 15 to 20 s each, as CI runs it;
//   all     every one: about 30,000 runs, 3 minutes with the two
//           services one after the other, or this, in parallel:
//   SHOWSETTINGS_FAILED_ALLOCATIONS=all ctest --preset release -R AllocationFailure
// (ctest gives up on each after 15 minutes; the test executable itself,
// with --gtest_filter='*AllocationFailure*', never does.)
//
// The shim works only where the program takes LD_PRELOAD and its
// allocations are the C library's: not in the portable, static
// executable, nor under AddressSanitizer, which replaces malloc.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cases.h"
#include "allocation_log.h"
#include "pki.h"
#include "run.h"
#include "service.h"

#ifndef SHOWSETTINGS_MODULE
#error "SHOWSETTINGS_MODULE must be the module name the program was built with"
#endif

namespace {

using run::kSent;

const std::string kPayload =
    std::string(R"({"module":")") + SHOWSETTINGS_MODULE + R"(","method":"showSettings"})";

// Which allocations of a run of `count` fail, one run each.
std::vector<std::uint64_t> allocationsToFail(std::uint64_t count) {
  const char* const chosen = std::getenv("SHOWSETTINGS_FAILED_ALLOCATIONS");
  const std::string_view sampling = chosen != nullptr ? chosen : "";
  std::uint64_t ends = 60;
  std::uint64_t stride = 181;
  if (sampling == "dense") {
    ends = 600;
    stride = 7;
  } else if (sampling == "all") {
    stride = 1;
  } else if (sampling != "sample") {
    ADD_FAILURE() << "SHOWSETTINGS_FAILED_ALLOCATIONS is \"" << sampling
                  << "\": set it to sample, dense or all";
  }
  std::vector<std::uint64_t> chosenOnes;
  for (std::uint64_t n = 1; n <= count; ++n) {
    if (n <= ends || n + ends > count || n % stride == 0) chosenOnes.push_back(n);
  }
  return chosenOnes;
}

struct TrustCase {
  const char* name;
  const pki::Credential& (pki::TestPki::*credential)() const;
  // The line of a run that finds this service with memory to spare, but
  // for what it says of the test's own SSL_CERT_FILE, where it does: a run
  // short of memory while reading the trust settings leaves that out.
  std::string ending;
  bool caFileNamed = false;
};

// The whole line of a run with memory to spare.
std::string fullEnding(const TrustCase& trust) {
  return trust.ending + (trust.caFileNamed ? pki::caFileHoldsOnlyTheCa() : "");
}
using cases::PrintTo;

// Whether the service has the command from the connection it took last,
// as it has from a run that succeeded: connections are served one at a
// time, and the run that ended last made the last of them.
bool delivered(const service::Service& svc) {
  const auto accepted = svc.accepted();
  const auto last = accepted > 0 ? svc.waitForConnection(accepted - 1) : std::nullopt;
  return last && last->frames.size() == 1 && last->frames[0].payload == kPayload;
}

// What is wrong with how a run ended, or "" when nothing is. A failure
// must name the want of memory (or be the ending that a run with memory
// to spare has), so that no reason OpenSSL makes up for a failed
// allocation passes.
std::string wrongWithRun(const run::Result& r, const TrustCase& trust,
                         const service::Service& svc) {
  if (!r.exitCode) return run::describe(r);
  if (!r.out.empty()) return "wrote to standard output: " + r.out;
  const std::string message = run::messageOf(r.err);
  if (message.starts_with("<not one log line>")) return run::describe(r) + ", " + message;
  if (*r.exitCode == 0) {
    if (message != kSent || trust.ending != kSent) return "exit 0 with the line " + message;
    return delivered(svc) ? "" : "exit 0, but the service has no command";
  }
  if (*r.exitCode != 1) return run::describe(r) + " with the line " + message;
  if ((message == fullEnding(trust) || message == trust.ending) && message != kSent) return "";
  const bool named = (message.starts_with("dial error:") || message.starts_with("write error:")) &&
                     message.ends_with("out of memory");
  return named ? "" : "exit 1 with the line " + message;
}

class AllocationFailure : public testing::TestWithParam<TrustCase> {};

TEST_P(AllocationFailure, EndsWithOneLine) {
  if (const auto why = allocation_log::whyNoShim(); !why.empty()) GTEST_SKIP() << why;
  if (std::getenv("SHOWSETTINGS_FAILED_ALLOCATIONS") == nullptr) {
    GTEST_SKIP() << "runs when asked: SHOWSETTINGS_FAILED_ALLOCATIONS=sample, dense or all";
  }
  const auto& trust = GetParam();
  service::Service svc({.credential = &(pki::TestPki::instance().*trust.credential)()});
  allocation_log::Shim shim;

  // With memory to spare: how many allocations a run makes.
  const auto spare = shim.run(0);
  ASSERT_EQ(wrongWithRun(spare, trust, svc), "");
  ASSERT_EQ(run::messageOf(spare.err), fullEnding(trust));
  const std::uint64_t count = shim.read().allocations;
  ASSERT_GT(count, 0u) << "the shim saw no allocation: was it loaded?";

  const auto start = std::chrono::steady_clock::now();
  const auto chosen = allocationsToFail(count);
  std::vector<std::string> wrong;
  std::uint64_t failed = 0;
  for (const std::uint64_t n : chosen) {
    const auto r = shim.run(n);
    if (shim.read().failed == n) ++failed;
    if (const auto what = wrongWithRun(r, trust, svc); !what.empty()) {
      wrong.push_back("allocation " + std::to_string(n) + ": " + what);
    }
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
  std::printf("%zu runs, of %llu allocations a run, in %.1f s\n", chosen.size(),
              static_cast<unsigned long long>(count), seconds.count());

  // Nearly every chosen allocation is made and fails; the last few may not
  // come where a run makes fewer than the one counted.
  EXPECT_GT(failed + 10, chosen.size()) << "the shim failed few of the chosen allocations";
  std::string shown;
  for (std::size_t i = 0; i < wrong.size() && i < 20; ++i) shown += "\n  " + wrong[i];
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << chosen.size()
                             << " runs ended wrongly, the first:" << shown;
}

INSTANTIATE_TEST_SUITE_P(
    Service, AllocationFailure,
    testing::Values(TrustCase{"Trusted", &pki::TestPki::good, kSent},
                    TrustCase{"Untrusted", &pki::TestPki::untrustedIssuer,
                              "dial error:tls handshake with 127.0.0.1:13579: certificate "
                              "verify failed: unable to get local issuer certificate" +
                                  pki::issuerNotSent("CN=Unknown test CA,O=showSettings tests"),
                              true}),
    cases::ByName{});

}  // namespace
