#!/usr/bin/env bash
# Build the Debian package of showSettings and check it.
#
# Usage: ./build-deb.sh [--install] [BUILD_DIR]
#
#   BUILD_DIR  where to build (default: build-deb); the package is left there
#   --install  then install the package with dpkg -i (as root) and run the
#              installed showSettings once
#
# Builds a Release with Debian's hardening flags (dpkg-buildflags), makes
# the package with cpack -G DEB, lists what is in it, checks that nothing
# else went in, and runs lintian on it.
set -euo pipefail

install=no
build_dir=build-deb
while (($#)); do
    case "$1" in
    --install) install=yes ;;
    -h | --help)
        sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
        exit 0
        ;;
    -*)
        echo "build-deb.sh: unknown option $1 (usage: ./build-deb.sh [--install] [BUILD_DIR])" >&2
        exit 2
        ;;
    *) build_dir=$1 ;;
    esac
    shift
done

say() { printf '\n==> %s\n' "$*"; }
fail() {
    printf 'build-deb.sh: %s\n' "$*" >&2
    exit 1
}

cd "$(dirname "$0")"
for tool in cmake ninja cpack dpkg-deb dpkg-buildflags dpkg-shlibdeps file; do
    command -v "$tool" >/dev/null || fail "$tool is missing: run sudo ./setup.sh --deps-only"
done

# Configure a Release with Debian's hardening flags, without the tests.
say "Configuring a Release build in $build_dir with Debian's hardening flags"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
generator=()
[[ -f $build_dir/CMakeCache.txt ]] || generator=(-G Ninja)
cmake -S . -B "$build_dir" "${generator[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags"

say "Building"
cmake --build "$build_dir"

# Make the package.
say "Making the package (cpack -G DEB)"
rm -f "$build_dir"/showsettings_*.deb
(cd "$build_dir" && cpack -G DEB)
debs=("$build_dir"/showsettings_*.deb)
[[ -f ${debs[0]} ]] || fail "cpack made no showsettings_*.deb in $build_dir"
deb=${debs[0]}

say "Package $deb:"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

# Only the program, its manual page and the Debian documents may be in it.
expected='./usr/bin/showSettings
./usr/share/doc/showsettings/changelog.Debian.gz
./usr/share/doc/showsettings/copyright
./usr/share/lintian/overrides/showsettings
./usr/share/man/man1/showSettings.1.gz'
files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
if [[ $files != "$expected" ]]; then
    printf 'Expected exactly:\n%s\nFound:\n%s\n' "$expected" "$files" >&2
    fail "the package does not hold what it should"
fi
echo "The package holds the program, its manual page and the Debian documents, nothing else."

# Check it against Debian's policy.
if command -v lintian >/dev/null; then
    say "Running lintian (errors fail the build; warnings are listed)"
    lintian --fail-on error --display-info "$deb"
    echo "lintian: no errors."
else
    say "lintian is not installed: skipping the policy check (sudo ./setup.sh --deps-only installs it)"
fi

if [[ $install == no ]]; then
    say "Done: $deb (install it with: sudo dpkg -i $deb)"
    exit 0
fi

# Install it and run the installed program once.
[[ $EUID -eq 0 ]] || fail "--install needs root: sudo ./build-deb.sh --install"
say "Installing $deb with dpkg -i"
dpkg -i "$deb"
say "Installed files:"
dpkg -L showsettings
say "Running the installed /usr/bin/showSettings once"
status=0
line=$(/usr/bin/showSettings 2>&1 >/dev/null) || status=$?
echo "showSettings wrote: $line"
echo "showSettings exit status: $status"
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
if [[ $status -eq 1 && $line =~ ^$stamp\ dial\ error: ]]; then
    echo "As expected with no service trusted on 127.0.0.1:13579: it reports a dial error and exits 1."
elif [[ $status -eq 0 && $line =~ ^$stamp\ Команда\ отправлена$ ]]; then
    echo "A service is listening and took the command."
else
    fail "unexpected result from the installed showSettings"
fi
say "Done: showsettings is installed (remove it with: sudo dpkg -r showsettings)"
