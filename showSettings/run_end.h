// SPDX-License-Identifier: Apache-2.0
// How a run ends: its one log line, and every way out.
//
// A run writes exactly one line to standard error, the success line or a
// failure line that names the step the run stopped at and the lower
// layer's reason, and exits 0 or 1. Whatever goes wrong, a want of
// memory or an exception that nothing takes included, the run still ends
// with one line and the status that matches it: once the command is sent,
// the run has succeeded; before, it has failed at the step it was at.
//
// The run keeps `current_step` up to date and sets `sent` once the
// command's frame is written; the handlers here read both.
#pragma once

#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// The limit on each step of a run (connecting, with TLS and the upgrade;
// sending), as a failure line names it.
inline constexpr std::chrono::seconds step_limit{10};

// Where the run is: the start of its failure line ("dial error:tls
// setup: ", say), and whether the command has been sent.
inline std::string_view current_step = "dial error:";
inline bool sent = false;

inline constexpr std::string_view out_of_memory = "out of memory";

// Write "YYYY/MM/DD HH:MM:SS ", the step and the reason and a newline to
// standard error, in one write, cut to fit 4,096 bytes, between
// characters.
void log_line(std::string_view step, std::string_view reason = {});

// Log the failure and end the process at once, with status 1.
[[noreturn]] void fatal(std::string_view step, std::string_view reason = {});

// End a run that cannot go on: once the command is sent, as the success it
// is, with its line alone; before, with the current step and the reason.
[[noreturn]] void end_run(std::string_view reason) noexcept;

// The reason the exception being handled gives, for end_run().
std::string_view current_reason() noexcept;

// Route OpenSSL's allocations through functions that note a failure. Call
// it before OpenSSL allocates anything.
void track_openssl_allocations();

// Run a part of OpenSSL's start-up, OPENSSL_init_crypto or
// OPENSSL_init_ssl with `options`: true when it succeeded. A failed
// allocation within it ends the run at once (run_end.cpp says why).
bool start_openssl(int (*init)(std::uint64_t, OPENSSL_INIT_SETTINGS const*), std::uint64_t options);

// Whether OpenSSL ran short of memory: one of its allocations failed, or
// its error queue, which this empties, says one did.
bool openssl_out_of_memory();

// Why setting OpenSSL up failed: the first queued error's reason, or out
// of memory.
std::string openssl_reason();

// The lower layer's reason for a failed step; a step that ran out of time
// is said to, with its limit.
std::string describe(boost::system::error_code const& ec);

// The reason a step over TLS failed: out of memory wherever OpenSSL ran
// short; for a certificate that did not verify, OpenSSL's verdict, what
// is wrong with the trust settings and the issuer not found; else
// describe(ec).
std::string describe_tls(boost::system::error_code const& ec, SSL const* tls);
