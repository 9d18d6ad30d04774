// SPDX-License-Identifier: Apache-2.0
// A loadable module that ends the process the moment it is loaded: an
// OpenSSL configuration that names it shows whether a program loads the
// modules its configuration names.
#include <cstdlib>

namespace {

struct Refuse {
  Refuse() { std::abort(); }
};
const Refuse refuse;

}  // namespace
