// SPDX-License-Identifier: Apache-2.0
// Start-up tuning: pages faulted in ahead of use, a call each, where a
// page fault costs more than populating the page (see bench/README.md).
// The portable executable's pre-faulted entry point is in
// portable_start.cpp. A build configured with SHOWSETTINGS_STARTUP_TUNING
// off has neither, to compare or bisect.
#pragma once

#if SHOWSETTINGS_STARTUP_TUNING
// Fault in, in one call, the heap that setting TLS up is about to fill.
void prefault_heap();
#else
inline void prefault_heap() { }
#endif
