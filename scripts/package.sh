#!/usr/bin/env bash
# Builds the Debian packages for each architecture named, checks them with lintian and tries the
# ones of this machine's architecture in a throwaway root.
#
# Usage: scripts/package.sh [--jobs N] [--no-install-check] OUT_DIR WORK_DIR ARCH...
#   OUT_DIR   where the .deb files go (emptied of .deb files first)
#   WORK_DIR  build trees, target libraries and package trees, one directory per architecture
#   ARCH      Debian architectures (amd64, arm64, armhf, ...). Another architecture than this
#             machine's is cross-built with cmake/<GNU type>.cmake and Debian's g++-<GNU type>.
#
# Two packages per architecture, one per CMake install component (see cmake/packaging.cmake; the
# OTA integrations go with the updater: Mender module, SWUpdate handler, RAUC hook):
#   modem-flasher        component updater
#   modem-flasher-tools  component tools
# Their control data, copyright and changelog come from packaging/debian/. The Depends field is
# what dpkg-shlibdeps reads from the package's own ELF files. For a cross build, the target's
# libraries and their symbols files come from the target architecture's Debian packages
# (libc6, libstdc++6, ...), downloaded with a private apt state into WORK_DIR/ARCH/apt and
# unpacked into WORK_DIR/ARCH/debs/: the host's dpkg configuration stays untouched. The simulator
# links the target's libcrypto from the same place, as a shared library, like the native build;
# the updater links the target's libdbus-1 (the ModemManager inhibition), found with pkg-config in
# WORK_DIR/ARCH/sysroot/, one tree of all those packages but libc6 (the cross toolchain's own).
#
# lintian must report no error and no warning on any package. Then the packages of this machine's
# architecture are installed with dpkg into a throwaway root whose dpkg database lists the host's
# copies of the packages they depend on (so dpkg checks the Depends fields against this system),
# the installed executables are run, and the packages are removed again.
set -euo pipefail
umask 022

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
install_check=1
while [ $# -gt 0 ]; do
    case $1 in
    --jobs)
        jobs=$2
        shift 2
        ;;
    --no-install-check)
        install_check=0
        shift
        ;;
    *) break ;;
    esac
done
if [ $# -lt 3 ]; then
    echo "Usage: $0 [--jobs N] [--no-install-check] OUT_DIR WORK_DIR ARCH..." >&2
    exit 2
fi
out=$(realpath -m "$1")
work_root=$(realpath -m "$2")
shift 2
architectures=("$@")

# Component -> package.
components=(updater tools)
declare -A package_of=([updater]=modem-flasher [tools]=modem-flasher-tools)
# The target packages whose libraries the executables may link, and the ones whose headers and
# link libraries the simulator (libcrypto) and the updater (libdbus-1) are built with. A library that none of them holds makes
# dpkg-shlibdeps fail ("cannot find library"): add its package here.
runtime_packages=(libc6 libgcc-s1 libstdc++6 libssl3 libdbus-1-3)
dev_packages=(libssl-dev libdbus-1-dev)
# The libraries that those need in turn (libdbus-1.so.3 needs libsystemd.so.0, which needs the
# rest): for the cross link (-rpath-link) and under qemu.
indirect_packages=(libsystemd0 libcap2 libgcrypt20 libgpg-error0 liblz4-1 liblzma5 libzstd1)

native=$(dpkg --print-architecture)
source_dir=$root/packaging/debian

say() { echo "package: $*"; }
fail() {
    echo "package: FAILED: $*" >&2
    exit 1
}
arch_var() { dpkg-architecture -a"$1" -q"$2" 2>/dev/null; }

# Downloads the named packages for ARCH and unpacks each, control files included, into
# DEBS/<package>/ (a tree like a package being built, which is where dpkg-shlibdeps looks for
# the symbols file of a library that no installed package holds).
fetch_target_packages() {
    local arch=$1 debs=$2
    shift 2
    local wanted="$*"
    if [ -f "$debs/.fetched" ] && [ "$(cat "$debs/.fetched")" = "$wanted" ]; then
        return 0
    fi
    local apt=$work/apt
    local options=(-q -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache"
        -o Dir::State::status="$apt/status" -o APT::Architecture="$arch" -o APT::Architectures::="$arch"
        -o APT::Sandbox::User="$(id -un)" -o Debug::NoLocking=1)
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/download"
    touch "$apt/status"
    say "$arch: fetching ${wanted// /, } for $arch"
    apt-get "${options[@]}" update >"$apt/update.log" 2>&1 ||
        fail "apt-get update for $arch failed (see $apt/update.log)"
    rm -f "$apt"/download/*.deb
    local names=()
    local package
    for package in "$@"; do
        names+=("$package:$arch")
    done
    (cd "$apt/download" && apt-get "${options[@]}" download "${names[@]}") >"$apt/download.log" 2>&1 ||
        fail "downloading the $arch packages failed (see $apt/download.log)"
    rm -rf "$debs"
    mkdir -p "$debs"
    for package in "$@"; do
        dpkg-deb -R "$apt"/download/"${package}"_*_"$arch".deb "$debs/$package"
    done
    echo "$wanted" >"$debs/.fetched"
}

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
for arch in "${architectures[@]}"; do
    gnu_type=$(arch_var "$arch" DEB_HOST_GNU_TYPE) || fail "unknown architecture $arch"
    multiarch=$(arch_var "$arch" DEB_HOST_MULTIARCH)
    work=$work_root/$arch
    mkdir -p "$work"

    # --- build ---
    # The compiler and linker flags of a Debian build for the architecture (hardening included).
    buildflag() { (cd "$root" && DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"); }
    cxxflags="$(buildflag CPPFLAGS) $(buildflag CXXFLAGS)"
    ldflags=$(buildflag LDFLAGS)
    configure=(cmake -S "$root" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
        -DMF_SIM=ON -DCMAKE_INSTALL_PREFIX=/usr "-DCMAKE_CXX_FLAGS=$cxxflags")
    libdirs=()
    if [ "$arch" != "$native" ]; then
        toolchain=$root/cmake/$gnu_type.cmake
        [ -f "$toolchain" ] || fail "no toolchain file $toolchain for $arch"
        "$root/scripts/deps.sh" "g++-$gnu_type" "binutils-$gnu_type"
        debs=$work/debs
        fetch_target_packages "$arch" "$debs" "${runtime_packages[@]}" "${dev_packages[@]}" \
            "${indirect_packages[@]}"
        # One tree for the build (cmake/cross-linux.cmake: MF_CROSS_SYSROOT), without libc6. A link
        # to an absolute path (/usr/lib/<triplet>/libdbus-1.so -> /lib/<triplet>/...) means the same
        # path in the tree.
        sysroot=$work/sysroot
        rm -rf "$sysroot"
        mkdir -p "$sysroot"
        for package in "${runtime_packages[@]}" "${dev_packages[@]}" "${indirect_packages[@]}"; do
            [ "$package" = libc6 ] || cp -a "$debs/$package/." "$sysroot/"
        done
        rm -rf "$sysroot/DEBIAN"
        find "$sysroot" -type l -lname '/*' -print | while read -r link; do
            ln -sfn "$sysroot$(readlink "$link")" "$link"
        done
        ldflags+=" -Wl,-rpath-link,$sysroot/lib/$multiarch:$sysroot/usr/lib/$multiarch"
        configure+=(--toolchain "$toolchain" -DMF_CROSS_SYSROOT="$sysroot" -DMF_MODEMMANAGER=ON
            -DOPENSSL_INCLUDE_DIR="$debs/libssl-dev/usr/include"
            -DOPENSSL_CRYPTO_LIBRARY="$debs/libssl3/usr/lib/$multiarch/libcrypto.so.3")
        for package in "${runtime_packages[@]}"; do
            for dir in "$debs/$package/lib/$multiarch" "$debs/$package/usr/lib/$multiarch"; do
                [ -d "$dir" ] && libdirs+=("-l$dir")
            done
        done
    fi
    configure+=("-DCMAKE_EXE_LINKER_FLAGS=$ldflags")
    say "$arch: building in $work/build"
    "${configure[@]}" >"$work/configure.log" || fail "configuring for $arch (see $work/configure.log)"
    cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 || {
        tail -n 30 "$work/build.log" >&2
        fail "building for $arch (see $work/build.log)"
    }
    strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$work/build/CMakeCache.txt")
    project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/build/CMakeCache.txt")
    [ "$project_version" = "$version" ] ||
        fail "packaging/debian/changelog is at version $version, the project at $project_version"

    # --- one tree per package, as debian/<package>/ of a source package ---
    rm -rf "$work/debian" "$work/all"
    mkdir -p "$work/debian"
    cp "$source_dir/control" "$source_dir/changelog" "$work/debian/"
    DESTDIR=$work/all cmake --install "$work/build" >/dev/null
    for component in "${components[@]}"; do
        package=${package_of[$component]}
        tree=$work/debian/$package
        DESTDIR=$tree cmake --install "$work/build" --component "$component" --strip >/dev/null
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
    # libraries fetched above.
    qemu=qemu-$(arch_var "$arch" DEB_HOST_GNU_CPU)
    if [ "$arch" != "$native" ] && command -v "$qemu" >/dev/null; then
        # The loader and libc stay those of the cross toolchain (-L), which must match each other.
        library_path=$sysroot/lib/$multiarch:$sysroot/usr/lib/$multiarch
        for command in "modem-flasher/usr/bin/modem-flasher -h" "modem-flasher-tools/usr/bin/modem-sim --help"; do
            status=0
            output=$("$qemu" -L "/usr/$gnu_type" -E LD_LIBRARY_PATH="$library_path" "$work"/debian/$command) ||
                status=$?
            [ "$status" -eq 0 ] && [[ $output == Usage:* ]] || fail "$command under $qemu: status $status"
        done
        say "$arch: modem-flasher -h and modem-sim --help run under $qemu"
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
