// SPDX-License-Identifier: Apache-2.0
// Confinement: what a run can still do once it reads what the service
// sends. Until the service's certificate is verified, whatever listens on
// port 13579 feeds OpenSSL's TLS and certificate parsing inside the
// user's own process; a fault there must not hand the listener the
// user's files, network or environment.
//
// A build configured with SHOWSETTINGS_CONFINEMENT off does none of it,
// for systems where the layers below cannot be had.
#pragma once

#if SHOWSETTINGS_CONFINEMENT
// Read what the rest of the run needs (the time zone; the trust store's
// locations), wipe the caller's environment from memory, arm the run's
// deadline, then confine the process with no new privileges, Landlock and
// a seccomp filter, each as far as the running kernel offers it (a
// missing layer never ends the run). What a confined run can and cannot
// do is stated once, in the manual page's SECURITY (showSettings.1); the
// descriptors it starts with are standard_descriptors.h's. Call it once
// the connection and the TLS context are made, before the first byte is
// read from the service. Nothing in it fails the run.
void confine_run() noexcept;

// Start making Landlock's rules, on another CPU where the run may use one,
// while the run sets TLS up: opening the file each of the trust store's
// hashed names leads to is most of what confining costs. Optional: without it, confine_run()
// makes them itself. Call it at most once, before confine_run().
void prepare_confinement() noexcept;
#else
inline void confine_run() noexcept { }
inline void prepare_confinement() noexcept { }
#endif
