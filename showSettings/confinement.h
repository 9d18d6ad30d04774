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
// locations), wipe the caller's environment from memory, then confine the
// process, each layer as far as the running kernel offers it (a missing
// layer never ends the run):
//   - no new privileges (Linux 3.5);
//   - Landlock (Linux 5.13): only the trust store's files readable (the
//     bundle, and the files OpenSSL looks issuers up by in each hashed
//     directory, wherever their links lead; never a directory they lead
//     into), nothing written, created or executed anywhere; from Linux 6.7 no
//     TCP connect or bind; from Linux 6.12 no abstract UNIX socket and no
//     signal outside the process;
//   - a seccomp filter: only the system calls the rest of a run makes; no
//     new socket, process or thread, no exec, no ptrace, no file opened to
//     write, create, truncate or append, no write to standard input or
//     output (main() has closed every other descriptor it inherited, so
//     the rest are the run's own), no executable memory (none under
//     valgrind, which maps its own memory executable).
// Call it once the connection and the TLS context are made, before the
// first byte is read from the service. Nothing in it fails the run: a
// layer that cannot be had is left out.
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
