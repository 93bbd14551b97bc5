#!/usr/bin/env bash
# Packs the Debian packages of each architecture from its product tree (built by scripts/tree.sh,
# the tree the end-to-end tests ran), checks them with lintian and tries the ones of this machine's
# architecture in a throwaway root.
#
# Usage: packaging/package.sh [--no-install-check] OUT_DIR ARCH=TREE...
#   OUT_DIR   where the .deb files go (emptied of .deb files first); the package trees go to
#             TREE/debian/
#   ARCH=TREE a Debian architecture (amd64, arm64, armhf, ...) and its product tree
#
# Two packages per architecture, one per CMake install component (see packaging/packaging.cmake; the
# OTA integrations go with the updater: Mender module, SWUpdate handler, RAUC hook):
#   modem-flasher        component updater
#   modem-flasher-tools  component tools
# Their control data, copyright and changelog come from packaging/debian/. The Depends field is
# what dpkg-shlibdeps reads from the package's own ELF files. For a cross-built tree, the target's
# libraries and their symbols files are the target architecture's Debian packages that
# scripts/tree.sh unpacked into TREE/target/debs/.
#
# lintian must report no error and no warning on any package. Then the packages of this machine's
# architecture are installed with dpkg into a throwaway root whose dpkg database lists the host's
# copies of the packages they depend on (so dpkg checks the Depends fields against this system),
# the installed executables are run, and the packages are removed again.
set -euo pipefail
umask 022

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
install_check=1
if [ "${1:-}" = --no-install-check ]; then
    install_check=0
    shift
fi
if [ $# -lt 2 ]; then
    echo "Usage: $0 [--no-install-check] OUT_DIR ARCH=TREE..." >&2
    exit 2
fi
out=$(realpath -m "$1")
shift

# Component -> package.
components=(updater tools)
declare -A package_of=([updater]=modem-flasher [tools]=modem-flasher-tools)
# The target packages whose libraries the executables may link (scripts/tree.sh fetches them).
runtime_packages=(libc6 libgcc-s1 libstdc++6 libssl3 libdbus-1-3)

native=$(dpkg --print-architecture)
source_dir=$root/packaging/debian

say() { echo "package: $*"; }
fail() {
    echo "package: FAILED: $*" >&2
    exit 1
}
arch_var() { dpkg-architecture -a"$1" -q"$2" 2>/dev/null; }

# The ELF files under a directory, one per line.
elf_files() {
    local file
    find "$1" -type f ! -path '*/DEBIAN/*' -print | sort | while read -r file; do
        if [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ]; then
            echo "$file"
        fi
    done
}

version=$(dpkg-parsechangelog -l "$source_dir/changelog" -S Version)
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$source_dir/changelog" -S Timestamp)

mkdir -p "$out"
rm -f "$out"/*.deb
built=()
for arch_tree in "$@"; do
    arch=${arch_tree%%=*}
    product=$(realpath -m "${arch_tree#*=}")
    [ "$arch" != "$arch_tree" ] || fail "$arch_tree: expected ARCH=TREE"
    [ -f "$product/CMakeCache.txt" ] || fail "$arch: no product tree at $product (scripts/tree.sh $arch $product)"
    arch_var "$arch" DEB_HOST_GNU_TYPE >/dev/null || fail "unknown architecture $arch"
    multiarch=$(arch_var "$arch" DEB_HOST_MULTIARCH)
    work=$product/packaging
    mkdir -p "$work"
    libdirs=()
    if [ "$arch" != "$native" ]; then
        for package in "${runtime_packages[@]}"; do
            for dir in "$product/target/debs/$package/lib/$multiarch" "$product/target/debs/$package/usr/lib/$multiarch"; do
                [ -d "$dir" ] && libdirs+=("-l$dir")
            done
        done
    fi
    strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$product/CMakeCache.txt")
    project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$product/CMakeCache.txt")
    [ "$project_version" = "$version" ] ||
        fail "packaging/debian/changelog is at version $version, the project at $project_version"

    # --- one tree per package, as debian/<package>/ of a source package ---
    rm -rf "$work/debian" "$work/all"
    mkdir -p "$work/debian"
    cp "$source_dir/control" "$source_dir/changelog" "$work/debian/"
    DESTDIR=$work/all cmake --install "$product" >/dev/null
    for component in "${components[@]}"; do
        package=${package_of[$component]}
        tree=$work/debian/$package
        DESTDIR=$tree cmake --install "$product" --component "$component" --strip >/dev/null
        [ -d "$tree/usr" ] || fail "component $component installs nothing"
        install -D -m 644 "$source_dir/copyright" "$tree/usr/share/doc/$package/copyright"
        gzip -9 -n -c "$source_dir/changelog" >"$tree/usr/share/doc/$package/changelog.gz"
    done
    # Every installed file must belong to a package.
    unpackaged=$(comm -23 <(cd "$work/all" && find . ! -type d | sort) \
        <(for component in "${components[@]}"; do
            (cd "$work/debian/${package_of[$component]}" && find . ! -type d)
        done | sort))
    [ -z "$unpackaged" ] || fail "installed but in no package (install() without COMPONENT?):
$unpackaged"

    for component in "${components[@]}"; do
        package=${package_of[$component]}
        tree=$work/debian/$package
        mkdir -p "$tree/DEBIAN" # dpkg-shlibdeps tells a package's tree by it
        mapfile -t elves < <(elf_files "$tree")
        : >"$work/debian/$package.substvars"
        if [ ${#elves[@]} -gt 0 ]; then
            # As Debian strips: the compiler's notes go too.
            "$strip" --remove-section=.comment --remove-section=.note "${elves[@]}"
            (cd "$work" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -Tdebian/$package.substvars \
                "${libdirs[@]}" "${elves[@]/#$work\//}") ||
                fail "dpkg-shlibdeps for $package ($arch)"
        fi
        chmod -R u+w,go-w "$tree"
        (cd "$work" && DEB_HOST_ARCH=$arch dpkg-gencontrol -p"$package" -Tdebian/$package.substvars \
            -Pdebian/$package -fdebian/files) || fail "dpkg-gencontrol for $package ($arch)"
        (cd "$tree" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0 -r md5sum) \
            >"$tree/DEBIAN/md5sums"
        chmod 644 "$tree/DEBIAN/control" "$tree/DEBIAN/md5sums"
        dpkg-deb --root-owner-group -Zxz --build "$tree" "$out/${package}_${version}_$arch.deb" >/dev/null
        built+=("$out/${package}_${version}_$arch.deb")
    done
    # A cross-built package's executables start under user-mode emulation, with the target's
    # libraries (the tree's emulator prefix).
    read -r -a emulator <"$product/emulator"
    if [ ${#emulator[@]} -gt 0 ] && command -v "${emulator[0]}" >/dev/null; then
        for command in "modem-flasher/usr/bin/modem-flasher -h" "modem-flasher-tools/usr/bin/modem-sim --help"; do
            status=0
            output=$("${emulator[@]}" "$work"/debian/$command) || status=$?
            [ "$status" -eq 0 ] && [[ $output == Usage:* ]] || fail "$command under ${emulator[0]}: status $status"
        done
        say "$arch: modem-flasher -h and modem-sim --help run under ${emulator[0]}"
    fi
    say "$arch: built $(cd "$out" && ls ./*_"$arch".deb | sed 's|^\./||' | tr '\n' ' ')"
done

for deb in "${built[@]}"; do
    echo "== $deb"
    dpkg-deb --field "$deb" Package Version Architecture Depends
    dpkg-deb -c "$deb" | awk '{ print "  " $1, $2, $3, $6 }'
done

# --- lintian: nothing but info-level notes may remain ---
say "lintian ${built[*]##*/}"
lintian --fail-on error,warning "${built[@]}" || fail "lintian found errors or warnings"
say "lintian: no errors, no warnings"

# --- the packages of this machine's architecture, installed and run ---
[ "$install_check" -eq 1 ] || exit 0
mapfile -t local_debs < <(printf '%s\n' "${built[@]}" | grep "_$native\.deb$" || true)
[ ${#local_debs[@]} -gt 0 ] || exit 0
target=$(mktemp -d "${TMPDIR:-/tmp}/modem-flasher-package.XXXXXX")
trap 'rm -rf "$target"' EXIT
admin=$target/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
: >"$admin/status"
: >"$admin/available"
# The host's packages that the new ones depend on, as installed in the throwaway root.
for deb in "${local_debs[@]}"; do
    dpkg-deb --field "$deb" Depends
done | tr ',|' '\n\n' | sed 's/(.*//; s/[[:space:]]//g; /^$/d' | sort -u | while read -r dependency; do
    dpkg-query -s "$dependency" >>"$admin/status" 2>/dev/null || fail "$dependency is not installed on this system"
    echo >>"$admin/status"
    for list in /var/lib/dpkg/info/"$dependency".list /var/lib/dpkg/info/"$dependency:$native".list; do
        if [ -f "$list" ]; then
            cp "$list" "$admin/info/"
        fi
    done
done
dpkg=(dpkg --root="$target" --log=/dev/null)
[ "$(id -u)" -eq 0 ] || dpkg=(fakeroot "${dpkg[@]}")
say "installing ${local_debs[*]##*/} into $target"
"${dpkg[@]}" -i "${local_debs[@]}" || fail "dpkg -i into the throwaway root"
for command in "usr/bin/modem-flasher -h" "usr/bin/modem-sim --help"; do
    status=0
    output=$("$target"/$command) || status=$?
    echo "\$ /$command (exit status $status)"
    echo "$output" | head -n 3
    [ "$status" -eq 0 ] && [[ $output == Usage:* ]] || fail "/$command from the installed package"
done
"${dpkg[@]}" --purge "${package_of[@]}" || fail "dpkg --purge in the throwaway root"
left=$(cd "$target" && find usr ! -type d 2>/dev/null || true)
[ -z "$left" ] || fail "left behind after removal: $left"
say "installed, ran and removed: ${package_of[*]}"
