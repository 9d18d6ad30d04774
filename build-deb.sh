#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Build the Debian package of showSettings and check it.
#
# Usage: ./build-deb.sh [--install] [--arch ARCH] [BUILD_DIR]
#
#   BUILD_DIR    where to build (default: build-deb); the package is left there
#   --install    then install the package with dpkg -i (as root) and run the
#                installed showSettings once
#   --arch ARCH  build the package for ARCH (arm64) rather than this
#                machine's architecture, with Debian's cross tools
#                (dpkg-buildpackage --host-arch; sudo ./setup.sh --deps-only
#                --arch arm64 installs them); it cannot be --install'ed here
#
# SHOWSETTINGS_MODULE, when set, is the module identifier the program
# sends (the README's "Installing it"); the default is the build's.
#
# Copies the tree to BUILD_DIR/source and builds the package there with
# dpkg-buildpackage and debhelper (debian/), as Debian builds its own:
# Debian's hardening flags, the build path mapped out of the program,
# every time stamp set to SOURCE_DATE_EPOCH (by default the date of the
# newest entry in debian/changelog; one set by the caller wins), modes
# 0755 for directories and programs and 0644 for everything else. The
# same commit gives the same package, byte for byte, on the same Debian
# release. Then lists what is in it, checks that nothing else went in and
# that the modes are right, and runs lintian, failing on any warning that
# debian/showsettings.lintian-overrides does not override with a reason.
#
# Run as root in a tree that belongs to another user (through sudo, su or
# logged in as root), it builds as that user and only installs as root,
# so that nothing in the tree ends up belonging to root.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/scripts/toolkit.sh"
usage="./build-deb.sh [--install] [--arch ARCH] [BUILD_DIR]"

install=no
build_dir=build-deb
arch=$(dpkg --print-architecture)
while (($#)); do
    case "$1" in
    --install) install=yes ;;
    --arch)
        (($# > 1)) || usage_error "--arch needs an architecture (arm64)"
        arch=$2
        shift
        ;;
    --arch=*) arch=${1#--arch=} ;;
    -h | --help)
        help_text "$0"
        exit 0
        ;;
    -*) usage_error "unknown option $1" ;;
    *) build_dir=$1 ;;
    esac
    shift
done

cd "$(dirname "$0")"
tree=$PWD
# Another architecture's package is built with the cross tools, and its
# program does not run here.
cross=()
if [[ $arch != "$(dpkg --print-architecture)" ]]; then
    [[ $install == no ]] || usage_error "--install: a package for $arch cannot be installed and run on this $(dpkg --print-architecture) machine"
    cross=(--host-arch "$arch")
fi
package=$(dpkg-parsechangelog -l debian/changelog -S Source)
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
deb=$build_dir/${package}_${version}_$arch.deb
# The changelog's newest entry must be of the program's version.
project_version=$(sed -n '/^project(/,/)/s/^[[:space:]]*VERSION[[:space:]]\{1,\}\([^[:space:]]*\).*/\1/p' CMakeLists.txt)
[[ ${version%-*} == "$project_version" ]] ||
    fail "debian/changelog's newest entry is $version, CMakeLists.txt's version $project_version: add an entry for $project_version at the top of debian/changelog"

# As root in another user's tree: build as that user, then install as root.
owner=$(stat -c %U .)
if [[ $EUID -eq 0 && $owner != root && -z ${SHOWSETTINGS_BUILD_AS_OWNER:-} ]]; then
    [[ $owner != UNKNOWN ]] ||
        fail "this tree belongs to user id $(stat -c %u .), who has no account here: build as that user, or chown the tree"
    # An earlier build as root may have left the build directory root's.
    if [[ -d $build_dir && $(cd "$build_dir" && pwd) == "$tree"/* &&
        -n $(find "$build_dir" -user root -print -quit) ]]; then
        say "$build_dir holds files of root's from an earlier build: giving them to $owner"
        chown -R "$owner": "$build_dir"
    fi
    say "This tree belongs to $owner: building the package as $owner"
    SHOWSETTINGS_BUILD_AS_OWNER=yes runuser -u "$owner" -- bash "$tree/build-deb.sh" --arch "$arch" "$build_dir"
    [[ $install == no ]] && exit 0
else
    for tool in dpkg-buildpackage dh dpkg-deb cmake ninja lintian sha256sum; do
        command -v "$tool" >/dev/null || fail "$tool is missing: run sudo ./setup.sh --deps-only"
    done
    if ((${#cross[@]})); then
        cross_cxx=$(dpkg-architecture -qDEB_HOST_GNU_TYPE -a "$arch" 2>/dev/null)-g++
        command -v "$cross_cxx" >/dev/null ||
            fail "$cross_cxx is missing: run sudo ./setup.sh --deps-only --arch $arch"
    fi

    # The source to build: what git would commit (tracked and untracked
    # files, less what .gitignore leaves out), or without git everything
    # but the build directories; never the build directory itself.
    mkdir -p "$build_dir"
    build_dir=$(cd "$build_dir" && pwd)
    deb=$build_dir/${deb##*/}
    source_dir=$build_dir/source
    rm -rf "$source_dir" "$build_dir"/"${package}"_*
    mkdir "$source_dir"
    inside=${build_dir#"$tree"/}
    [[ $inside == "$build_dir" ]] && inside=
    say "Copying the tree to $source_dir"
    if git -C "$tree" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        commit=$(git -C "$tree" rev-parse HEAD)
        git -C "$tree" ls-files -z --cached --others --exclude-standard -- . ${inside:+":(exclude)$inside"} |
            while IFS= read -r -d '' file; do
                [[ -e $file || -L $file ]] && printf '%s\0' "$file"
            done |
            tar -C "$tree" --null --no-recursion --files-from=- -cf - |
            tar -C "$source_dir" -xf -
        if [[ -n $(git -C "$tree" status --porcelain) ]]; then
            echo "Note: the tree differs from commit $commit (git status): the package is of the tree, not of the commit."
        else
            echo "Commit $commit"
        fi
    else
        tar -C "$tree" --exclude-vcs --exclude='./build*' ${inside:+--exclude="./$inside"} -cf - . |
            tar -C "$source_dir" -xf -
    fi

    # Build it as Debian does: dpkg-buildpackage runs debian/rules in a
    # clean environment (--sanitize-env: umask 0022, C.UTF-8 collation),
    # binary package only, unsigned, leaving it in BUILD_DIR; as many jobs
    # as there are processors unless DEB_BUILD_OPTIONS says parallel=N.
    jobs=(--jobs-try=auto)
    [[ ${DEB_BUILD_OPTIONS:-} =~ (^|[[:space:]])parallel= ]] && jobs=()
    if [[ -n ${SOURCE_DATE_EPOCH:-} ]]; then
        say "Building the package (dpkg-buildpackage; SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH, set by the caller)"
    else
        say "Building the package (dpkg-buildpackage; SOURCE_DATE_EPOCH from debian/changelog: $(dpkg-parsechangelog -l debian/changelog -S Date))"
    fi
    (cd "$source_dir" && dpkg-buildpackage --build=binary --no-sign --sanitize-env "${cross[@]}" "${jobs[@]}")
    [[ -f $deb ]] || fail "dpkg-buildpackage made no $deb"

    say "Package $deb:"
    dpkg-deb --info "$deb"
    listing=$(dpkg-deb --contents "$deb")
    echo "$listing"

    # Only the program, its manual page, its desktop entry and the Debian
    # documents may be in it.
    expected='./usr/bin/showSettings
./usr/share/applications/showSettings.desktop
./usr/share/doc/showsettings/changelog.Debian.gz
./usr/share/doc/showsettings/copyright
./usr/share/lintian/overrides/showsettings
./usr/share/man/man1/showSettings.1.gz'
    files=$(awk '$1 !~ /^d/ {print $NF}' <<<"$listing" | sort)
    if [[ $files != "$expected" ]]; then
        printf 'Expected exactly:\n%s\nFound:\n%s\n' "$expected" "$files" >&2
        fail "the package does not hold what it should"
    fi
    echo "The package holds the program, its manual page, its desktop entry and the Debian documents, nothing else."

    # The program names the module identifier asked for, and the version.
    identity=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/showSettings |
        build_identity -) || identity=
    [[ $identity == "showSettings version $project_version, module "* ]] ||
        fail "the packaged program says \"$identity\", not version $project_version"
    [[ -z ${SHOWSETTINGS_MODULE:-} || ${identity##* } == "$SHOWSETTINGS_MODULE" ]] ||
        fail "the packaged program says \"$identity\", not module $SHOWSETTINGS_MODULE (SHOWSETTINGS_MODULE)"
    echo "The program: $identity."

    # Everything root's; directories and programs 0755, the rest 0644.
    wrong=$(awk '$2 != "root/root" ||
        ($1 ~ /^d/ && $1 != "drwxr-xr-x") ||
        ($1 !~ /^d/ && $NF ~ /^\.\/usr\/bin\// && $1 != "-rwxr-xr-x") ||
        ($1 !~ /^d/ && $NF !~ /^\.\/usr\/bin\// && $1 != "-rw-r--r--")' <<<"$listing")
    [[ -z $wrong ]] || fail "wrong owner or mode in the package:
$wrong"
    echo "Directories and programs 0755, other files 0644, all root's."

    # Check it against Debian's policy: every override must give its reason
    # on the comment line above it, and no warning may be left.
    say "Running lintian (any error or warning fails the build)"
    unexplained=$(awk '/^[[:space:]]*$/ {next} /^#/ {why = 1; next} !why {print} {why = 0}' \
        debian/showsettings.lintian-overrides)
    [[ -z $unexplained ]] ||
        fail "debian/showsettings.lintian-overrides: no reason (a comment line above) for: $unexplained"
    # lintian leaves temporary files of its own behind (mldbm-elf-*), in
    # TMPDIR: in one of this run's, removed after.
    lintian_tmp=$(mktemp -d "${TMPDIR:-/tmp}/showSettings-lintian.XXXXXX")
    lintian_status=0
    TMPDIR=$lintian_tmp lintian --fail-on error,warning --display-info "$deb" || lintian_status=$?
    rm -rf "$lintian_tmp"
    ((lintian_status == 0)) || fail "lintian found problems in $deb (above)"
    echo "lintian: no errors, no warnings."

    say "Done: $deb"
    sha256sum "$deb"
    echo "(rebuilt from the same commit on the same Debian release, it has the same SHA-256)"
    [[ $install == no ]] && echo "Install it with: sudo dpkg -i $deb" && exit 0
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
