// SPDX-License-Identifier: Apache-2.0
// The system's trust store laid out as a test needs it: in a private mount
// namespace of one thread, OpenSSL's compiled-in default location
// (Debian's /usr/lib/ssl) is empty, and /etc holds the real /etc but for
// ssl and pki, which hold only the files the test places.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pki.h"

namespace pki {

// OpenSSL's compiled-in default location, which the private mount
// namespace empties.
inline constexpr const char* kCompiledIn = "/usr/lib/ssl";

// A certificate file to put in the private /etc, or in the emptied
// compiled-in location.
struct Placed {
  const char* path;  // under /etc, or a full path under kCompiledIn
  Ca ca;
  bool hashed = false;  // named by subject hash in its directory, as openssl rehash does
};

// Runs `inside` on a thread of its own whose mount namespace has the
// files placed as said, and so does every program it starts. "" once it
// has run, else why it could not (no private mount namespace, say).
std::string withSystemTrust(const std::vector<Placed>& files, const std::function<void()>& inside);

}  // namespace pki
