// SPDX-License-Identifier: Apache-2.0
// The descriptors a run starts with. A run reads no input and writes no
// output, and its one line goes to standard error; whatever else a parent
// left open (a log file, a socket) is none of its business. Should the
// run be taken over once it reads from the port (confinement.h), none of
// them may let it read what the user types, or change a description the
// caller goes on using (a terminal left non-blocking, say).
#pragma once

#include <string_view>

// Close every descriptor above standard error but those that SSL_CERT_FILE
// or SSL_CERT_DIR name (/dev/fd/N, /proc/self/fd/N: a shell's process
// substitution), so that each other is one the run makes itself; put
// /dev/null in place of standard input and output; and where standard
// error can be read too (a terminal is opened for reading and writing),
// put a write-only description of the same file in its place. Call it
// first thing. Gives the reason it failed, or an empty view: it fails
// only where it cannot close what the run inherited (no close_range, Linux
// 5.9, and no /proc) or cannot open /dev/null.
std::string_view take_standard_descriptors() noexcept;
