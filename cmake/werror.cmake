# SPDX-License-Identifier: Apache-2.0
# Warnings as errors (SHOWSETTINGS_WERROR), for CI: every build it makes
# turns it on, so that a change that brings a warning with any compiler CI
# builds with fails there. Off by default: a newer compiler's new warning
# must not stop a user's build. Its default is the environment variable of
# the same name, so that builds configured by the scripts (setup.sh,
# build-deb.sh through debhelper) take it from CI without an option of
# their own; once configured, the cache holds it. Warnings in the
# libraries' headers (Boost, OpenSSL, GoogleTest, libseccomp) are not
# ours: their directories are system include directories, which the
# compiler does not warn about.
set(werror_default OFF)
if("$ENV{SHOWSETTINGS_WERROR}")
    set(werror_default ON)
endif()
option(SHOWSETTINGS_WERROR "Treat every compiler warning as an error (CI)" ${werror_default})
if(SHOWSETTINGS_WERROR)
    add_compile_options(-Werror)
endif()
