// SPDX-License-Identifier: Apache-2.0
// The one command this program sends: ask the service's accessory module
// to show its settings.
#pragma once

#include <string_view>

#ifndef SHOWSETTINGS_MODULE
#error "SHOWSETTINGS_MODULE must name the service's accessory module"
#endif

// The whole message, fixed at build time: compact JSON, "module" before
// "method", no trailing newline. The module identifier is checked by the
// build to hold nothing that JSON would need to escape.
inline constexpr std::string_view msg =
    "{\"module\":\"" SHOWSETTINGS_MODULE "\",\"method\":\"showSettings\"}";
