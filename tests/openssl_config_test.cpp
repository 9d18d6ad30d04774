// OpenSSL's configuration file (OPENSSL_CONF) as it may be on a foreign
// system: missing, unreadable, malformed, or naming modules. The portable
// executable reads none and always uses OpenSSL's defaults; the dynamic one
// reads the file as every OpenSSL program on the system does, and either
// way a run ends with one line, exit 0 or 1, never a crash or a hang. A
// stricter TLS policy that the file sets holds for the dynamic build: it
// refuses a service the policy refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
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

struct ConfigCase {
  const char* name;
  const char* text;    // the file's contents; nullptr: OPENSSL_CONF names no file
  bool directory;      // OPENSSL_CONF names a directory, which cannot be read
  bool dynamicMayRun;  // the dynamic build may be given it: it does not end the test process
  // The service: its certificate (null: pki good()), and whether it speaks
  // TLS 1.2 at most.
  const pki::Credential& (pki::TestPki::*credential)() const = nullptr;
  bool onlyTls12 = false;
  // The dynamic build's reason for refusing the service under this
  // configuration, after "tls handshake with 127.0.0.1:13579: "; null: it
  // may deliver or fail.
  const char* refusal = nullptr;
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

TEST_P(OpenSslConfig, EndsWithOneLineNeverACrash) {
  const ConfigCase& c = GetParam();
  if (!SHOWSETTINGS_PORTABLE && !c.dynamicMayRun) {
    GTEST_SKIP() << "the dynamic build loads the modules its OpenSSL configuration names";
  }
  const fs::path dir = pki::makeTempDirectory("showSettings-conf");
  fs::path conf = dir / "openssl.cnf";
  if (c.directory) {
    conf = dir;
  } else if (c.text != nullptr) {
    std::ofstream(conf) << expand(c.text);
  }

  const auto& pki = pki::TestPki::instance();
  service::Service svc({.credential = c.credential ? &(pki.*c.credential)() : nullptr,
                        .onlyTls12 = c.onlyTls12});
  const auto r = run::program({.env = {{"OPENSSL_CONF", conf.string()}}});
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  const auto message = messageOf(r.err);
  if (SHOWSETTINGS_PORTABLE) {
    // No configuration is read: OpenSSL's defaults, and the command is sent.
    EXPECT_EQ(run::describe(r), "exit 0");
    EXPECT_EQ(message, kSent);
    const auto seen = svc.waitForConnection(0);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->frames.size(), 1u);
  } else if (c.refusal != nullptr) {
    // Newer Asio follows OpenSSL's reason with the library's name.
    const std::string refused = std::string("dial error:tls handshake with 127.0.0.1:13579: ") +
                                c.refusal;
    EXPECT_EQ(run::describe(r), "exit 1");
    EXPECT_TRUE(message == refused || message == refused + " (SSL routines)") << message;
    const auto seen = svc.waitForConnection(0);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->request, "");
    EXPECT_EQ(seen->frames.size(), 0u);
  } else {
    const auto ended = run::describe(r);
    EXPECT_TRUE(ended == "exit 0" || ended == "exit 1") << ended;
    EXPECT_TRUE(message == kSent || message.starts_with("dial error:")) << message;
  }
}

// A configuration that loads one more provider, from the module at PATH.
#define PROVIDER_CONFIG(PATH)                                                              \
  "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"               \
  "[provider_sect]\nextra = extra_sect\n[extra_sect]\nmodule = " PATH "\nactivate = 1\n"

// A configuration that sets the TLS policy of every OpenSSL program, as
// Fedora's crypto policies and hardened images do: SETTINGS, one a line,
// in the system_default section.
#define SYSTEM_DEFAULT_CONFIG(SETTINGS)                                                     \
  "openssl_conf = openssl_init\n[openssl_init]\nssl_conf = ssl_sect\n"                     \
  "[ssl_sect]\nsystem_default = system_default_sect\n[system_default_sect]\n" SETTINGS

INSTANTIATE_TEST_SUITE_P(
    Files, OpenSslConfig,
    testing::Values(ConfigCase{.name = "Missing",
                               .text = nullptr,
                               .directory = false,
                               .dynamicMayRun = true},
                    ConfigCase{.name = "Unreadable",
                               .text = nullptr,
                               .directory = true,
                               .dynamicMayRun = true},
                    ConfigCase{.name = "Malformed",
                               .text = "openssl_conf = openssl_init\n[openssl_init\n",
                               .directory = false,
                               .dynamicMayRun = true},
                    ConfigCase{.name = "ProviderModuleMissing",
                               .text = PROVIDER_CONFIG("/nonexistent/extra.so"),
                               .directory = false,
                               .dynamicMayRun = true},
                    ConfigCase{.name = "ProviderModuleMissingDiagnosed",
                               .text = "config_diagnostics = 1\n"
                                       PROVIDER_CONFIG("/nonexistent/extra.so"),
                               .directory = false,
                               .dynamicMayRun = true},
                    ConfigCase{.name = "EngineModuleMissing",
                               .text = "openssl_conf = openssl_init\n"
                                       "[openssl_init]\n"
                                       "engines = engine_sect\n"
                                       "[engine_sect]\n"
                                       "extra = extra_sect\n"
                                       "[extra_sect]\n"
                                       "dynamic_path = /nonexistent/extra.so\n"
                                       "init = 1\n",
                               .directory = false,
                               .dynamicMayRun = true},
                    // A module that is there: the portable build must not load it.
                    ConfigCase{.name = "ProviderModulePresent",
                               .text = PROVIDER_CONFIG("{MODULE}"),
                               .directory = false,
                               .dynamicMayRun = false},
                    // Stricter than the program's own policy: the configuration's holds
                    // for the dynamic build; the portable one delivers as ever.
                    ConfigCase{.name = "MinProtocolTls13",
                               .text = SYSTEM_DEFAULT_CONFIG("MinProtocol = TLSv1.3\n"),
                               .directory = false,
                               .dynamicMayRun = true,
                               .onlyTls12 = true,
                               .refusal = "tlsv1 alert protocol version"},
                    ConfigCase{.name = "SecurityLevel3",
                               .text = SYSTEM_DEFAULT_CONFIG("CipherString = DEFAULT:@SECLEVEL=3\n"),
                               .directory = false,
                               .dynamicMayRun = true,
                               .credential = &pki::TestPki::rsa2048,
                               .refusal = "certificate verify failed: EE certificate key too weak"}),
    cases::ByName{});

}  // namespace
