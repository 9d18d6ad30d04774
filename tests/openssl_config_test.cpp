// SPDX-License-Identifier: Apache-2.0
// OpenSSL's configuration file (OPENSSL_CONF) as it may be on a foreign
// system: missing, unreadable, malformed, or naming modules. The portable
// executable reads none and always uses OpenSSL's defaults, and delivers;
// the dynamic one reads the file as every OpenSSL program on the system
// does: what OpenSSL ignores it ignores, a file that leaves OpenSSL with
// no ciphers ends the run with one line, a module the file names is
// loaded, and a stricter TLS policy that the file sets holds, refusing a
// service the policy refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "cases.h"
#include "pki.h"
#include "run.h"
#include "service.h"

#ifndef SHOWSETTINGS_PORTABLE
#error "SHOWSETTINGS_PORTABLE must say whether the program under test is the portable build"
#endif
#ifndef REFUSING_MODULE_PATH
#error "REFUSING_MODULE_PATH must name the module that aborts when loaded"
#endif

namespace {

namespace fs = std::filesystem;

using cases::PrintTo;
using run::kSent;
using run::messageOf;

// What the dynamic build makes of a configuration.
enum class Dynamic {
  Delivers,
  Refuses,  // one dial error line, exit 1, and no request reaches the service
  Aborts,   // it loaded the module that aborts when loaded, and sent nothing
};

struct ConfigCase {
  const char* name;
  const char* text;  // the file's contents; nullptr: OPENSSL_CONF names no file
  bool directory;    // OPENSSL_CONF names a directory, which cannot be read
  Dynamic dynamic;
  // Refuses: the dynamic build's line after "dial error:".
  const char* refusal = nullptr;
  // The service: its certificate (null: pki good()), and whether it speaks
  // TLS 1.2 at most.
  const pki::Credential& (pki::TestPki::*credential)() const = nullptr;
  bool onlyTls12 = false;
};

// {MODULE} in a case's text: the module that aborts when loaded.
std::string expand(std::string text) {
  const std::string mark = "{MODULE}";
  if (const auto at = text.find(mark); at != std::string::npos) {
    text.replace(at, mark.size(), REFUSING_MODULE_PATH);
  }
  return text;
}

class OpenSslConfig : public testing::TestWithParam<ConfigCase> {};

TEST_P(OpenSslConfig, IsReadIfDynamic) {
  const ConfigCase& c = GetParam();
  const fs::path dir = pki::makeTempDirectory("showSettings-conf");
  fs::path conf = dir / "openssl.cnf";
  if (c.directory) {
    conf = dir;
  } else if (c.text != nullptr) {
    std::ofstream(conf) << expand(c.text);
  }

  const auto& pki = pki::TestPki::instance();
  service::Service svc(
      {.credential = c.credential ? &(pki.*c.credential)() : nullptr, .onlyTls12 = c.onlyTls12});
  const auto r = run::program({.env = {{"OPENSSL_CONF", conf.string()}}});
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  const auto message = messageOf(r.err);
  const auto seen = svc.waitForConnection(0);
  switch (SHOWSETTINGS_PORTABLE ? Dynamic::Delivers : c.dynamic) {
    case Dynamic::Delivers:
      EXPECT_EQ(run::describe(r), "exit 0");
      EXPECT_EQ(message, kSent);
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->frames.size(), 1u);
      break;
    case Dynamic::Refuses: {
      // Newer Asio follows OpenSSL's reason with the library's name.
      const std::string refused = std::string("dial error:") + c.refusal;
      EXPECT_EQ(run::describe(r), "exit 1");
      EXPECT_TRUE(message == refused || message == refused + " (SSL routines)") << message;
      if (seen) {
        EXPECT_EQ(seen->request, "");
        EXPECT_EQ(seen->frames.size(), 0u);
      }
      break;
    }
    case Dynamic::Aborts:
      // NOLINTNEXTLINE(concurrency-mt-unsafe): a known signal's text, from the test's thread alone
      EXPECT_EQ(run::describe(r), "signal " + std::string(strsignal(SIGABRT)));
      // TLS is set up once connected, and the module is loaded then.
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->request, "");
      EXPECT_EQ(seen->frames.size(), 0u);
      break;
  }
}

// A configuration that loads one more provider, from the module at PATH.
#define PROVIDER_CONFIG(PATH)                                                \
  "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n" \
  "[provider_sect]\nextra = extra_sect\n[extra_sect]\nmodule = " PATH "\nactivate = 1\n"

// A configuration that sets the TLS policy of every OpenSSL program, as
// Fedora's crypto policies and hardened images do: SETTINGS, one a line,
// in the system_default section.
#define SYSTEM_DEFAULT_CONFIG(SETTINGS)                                \
  "openssl_conf = openssl_init\n[openssl_init]\nssl_conf = ssl_sect\n" \
  "[ssl_sect]\nsystem_default = system_default_sect\n[system_default_sect]\n" SETTINGS

INSTANTIATE_TEST_SUITE_P(
    Files, OpenSslConfig,
    testing::Values(  // What OpenSSL ignores in a configuration, the dynamic build does.
        ConfigCase{
            .name = "Missing", .text = nullptr, .directory = false, .dynamic = Dynamic::Delivers},
        ConfigCase{
            .name = "Unreadable", .text = nullptr, .directory = true, .dynamic = Dynamic::Delivers},
        ConfigCase{.name = "Malformed",
                   .text = "openssl_conf = openssl_init\n[openssl_init\n",
                   .directory = false,
                   .dynamic = Dynamic::Delivers},
        // The only provider named is missing: OpenSSL has no ciphers.
        ConfigCase{.name = "ProviderMissing",
                   .text = PROVIDER_CONFIG("/nonexistent/extra.so"),
                   .directory = false,
                   .dynamic = Dynamic::Refuses,
                   .refusal = "tls setup: library has no ciphers"},
        ConfigCase{.name = "ProviderMissingDiagnosed",
                   .text = "config_diagnostics = 1\n" PROVIDER_CONFIG("/nonexistent/extra.so"),
                   .directory = false,
                   .dynamic = Dynamic::Refuses,
                   .refusal = "tls setup: library has no ciphers"},
        // With diagnostics on, OpenSSL's start-up fails on a setting it
        // cannot take, and so does the run, with OpenSSL's reason.
        ConfigCase{.name = "PropertiesMalformedDiagnosed",
                   .text = "config_diagnostics = 1\n"
                           "openssl_conf = openssl_init\n"
                           "[openssl_init]\n"
                           "alg_section = algorithm_sect\n"
                           "[algorithm_sect]\n"
                           "default_properties = ((\n",
                   .directory = false,
                   .dynamic = Dynamic::Refuses,
                   .refusal = "tls setup: not an identifier"},
        ConfigCase{.name = "EngineMissing",
                   .text = "openssl_conf = openssl_init\n"
                           "[openssl_init]\n"
                           "engines = engine_sect\n"
                           "[engine_sect]\n"
                           "extra = extra_sect\n"
                           "[extra_sect]\n"
                           "dynamic_path = /nonexistent/extra.so\n"
                           "init = 1\n",
                   .directory = false,
                   .dynamic = Dynamic::Delivers},
        // A module that is there: the dynamic build loads it, the
        // portable one must not.
        ConfigCase{.name = "ProviderPresent",
                   .text = PROVIDER_CONFIG("{MODULE}"),
                   .directory = false,
                   .dynamic = Dynamic::Aborts},
        // Stricter than the program's own policy: the configuration's holds
        // for the dynamic build; the portable one delivers as ever.
        ConfigCase{.name = "MinProtocolTls13",
                   .text = SYSTEM_DEFAULT_CONFIG("MinProtocol = TLSv1.3\n"),
                   .directory = false,
                   .dynamic = Dynamic::Refuses,
                   .refusal = "tls handshake with 127.0.0.1:13579: tlsv1 alert protocol version",
                   .onlyTls12 = true},
        ConfigCase{.name = "SecurityLevel3",
                   .text = SYSTEM_DEFAULT_CONFIG("CipherString = DEFAULT:@SECLEVEL=3\n"),
                   .directory = false,
                   .dynamic = Dynamic::Refuses,
                   .refusal = "tls handshake with 127.0.0.1:13579: "
                              "certificate verify failed: EE certificate key too weak",
                   .credential = &pki::TestPki::rsa2048}),
    cases::ByName{});

}  // namespace
