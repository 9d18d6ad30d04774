// SPDX-License-Identifier: Apache-2.0
// The probe build of showSettings (SHOWSETTINGS_CONFINEMENT_PROBE, tests
// only): once confined, a run tries what confinement must refuse, and what
// it must allow, and reports each on standard output before it goes on as
// any run does. confinement.cpp calls these.
//
//   showSettings-probe TRUSTED_LINK OUTSIDE_FILE SCRATCH PORT TRUST_DIR ABSTRACT INHERITED
//                      BESIDE UNHASHED_LINK SPARE REPORT [MODE]
//
// TRUSTED_LINK is a symbolic link in the trust store, OUTSIDE_FILE a
// readable file outside it, SCRATCH a writable directory outside it,
// PORT a TCP port listening on 127.0.0.1, TRUST_DIR a hashed directory of
// the trust store (writable but for confinement), ABSTRACT the name of an
// abstract UNIX socket listening, INHERITED a descriptor open for writing
// that the probe was started with, BESIDE a file outside the trust store
// beside the file TRUSTED_LINK leads to, UNHASHED_LINK a link in
// TRUST_DIR, under a name OpenSSL never looks up, to a file outside the
// trust store, SPARE a file of the trust store that the run does not
// need (a kernel whose Landlock lets it be truncated lets the probe empty
// it), REPORT the file the report is appended to. MODE speak-first: the
// service sends as it accepts, and the probe tells whether that is still
// unread when the run confines itself (waiting for it first); hang: once
// the layers are reported, the probe ignores the terminal's signals and
// waits for ever, as a taken-over run could, and the run's deadline (5 s
// in the probe build) ends it. Each report is a line "ACTION RESULT",
// RESULT being "ok" or the error's name (EPERM, ...) unless the action
// says otherwise.
#pragma once

// Before confinement: make what the actions need that a run has by then
// (open sockets, as the run's own connection is; the parent's ID).
void probe_prepare();

// Once confined: the layers in place, then each action's result.
void probe_confinement(int landlock_abi, bool filtered);
