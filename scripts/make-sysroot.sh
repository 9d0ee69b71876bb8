#!/usr/bin/env bash
# Makes the target libraries a cross build links against:
#
#     bash scripts/make-sysroot.sh mipsel-linux-gnu|mips-linux-gnu [DIR]
#
# DIR defaults to build/sysroot/TRIPLET inside the clone (the toolchain files
# in cmake/toolchains/ look there). The C library and libstdc++ come from the
# cross compiler's own packages (/usr/TRIPLET); DIR holds what the project
# needs on top: zlib, nettle, GoogleTest and the header-only nlohmann-json and
# CLI11, laid out as on the target (usr/include, usr/lib/TRIPLET).
#
# mipsel: Debian's mipsel packages, downloaded with an apt state of its own
# (below DIR/..; the machine's apt state and architectures are not touched)
# and unpacked into DIR. A multiarch install would clash with the build
# machine's own versions of the same packages.
# mips (big-endian): Debian 12 has no such port, so zlib, nettle and
# GoogleTest are built from Debian's source packages with the cross compiler
# and installed into DIR.
#
# Uses the machine's Debian sources (with deb-src added for the source
# packages). Does nothing when DIR is complete for the same package set.
set -euo pipefail

triplet=${1:-}
case "$triplet" in
  mipsel-linux-gnu) debarch=mipsel ;;
  mips-linux-gnu) debarch="" ;;
  *)
    echo "usage: $0 mipsel-linux-gnu|mips-linux-gnu [DIR]" >&2
    exit 1
    ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
sysroot=${2:-$root/build/sysroot/$triplet}
mkdir -p "$sysroot"
sysroot=$(cd "$sysroot" && pwd)
work="$sysroot.work"

binary_packages=(zlib1g zlib1g-dev libnettle8 nettle-dev libgtest-dev libgmock-dev)
all_packages=(nlohmann-json3-dev libcli11-dev)
source_packages=(zlib nettle googletest)
stamp="$sysroot/.complete"
want="$triplet ${binary_packages[*]} ${all_packages[*]} ${source_packages[*]} 1"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  echo "sysroot $sysroot is complete"
  exit 0
fi

for tool in "$triplet-gcc" "$triplet-g++" apt-get dpkg-deb dpkg-source; do
  command -v "$tool" >/dev/null || {
    echo "$0: $tool is missing (bash scripts/setup-debian.sh --cross)" >&2
    exit 1
  }
done

rm -rf "$sysroot" "$work"
mkdir -p "$sysroot" "$work"

# An apt state of our own: lists, cache and status below $work; the sources
# are the machine's Debian entries, each also as deb-src except the security
# suite, whose mirrors do not always serve sources (the release's source
# packages are enough for a test sysroot).
state="$work/apt"
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/sources.list.d"
: >"$state/status"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  # deb822: one stanza per paragraph; Types may come before or after Suites.
  awk -v RS= -v ORS='\n\n' '!/Suites:[^\n]*security/ { sub(/Types:[^\n]*/, "Types: deb deb-src") } { print }' \
    "$f" >"$state/sources.list.d/$(basename "$f")"
done
if [ -f /etc/apt/sources.list ]; then
  grep -E '^deb ' /etc/apt/sources.list | sed -e 'p' -e '/security/d' -e 's/^deb /deb-src /' \
    >"$state/sources.list.d/machine.list" || true
fi
apt_opts=(-o "Dir::State=$state" -o "Dir::State::status=$state/status"
  -o "Dir::Cache=$state/cache" -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$state/sources.list.d" -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root"
  -qq)
if [ -n "$debarch" ]; then
  apt_opts+=(-o "APT::Architecture=$debarch" -o "APT::Architectures=$debarch")
fi
echo "== apt state of the $triplet sysroot"
apt-get "${apt_opts[@]}" update

# Runs a build step with its output in a log, shown only when it fails.
quiet() {
  "$@" >>"$work/build.log" 2>&1 || {
    tail -n 40 "$work/build.log" >&2
    echo "$0: failed: $*" >&2
    exit 1
  }
}

# Packages are unpacked, never installed: their maintainer scripts do not
# run and the machine's dpkg database does not hear of them.
unpack() {
  local deb
  for deb in "$@"; do dpkg-deb -x "$deb" "$sysroot"; done
}

debs="$work/debs"
mkdir -p "$debs"
echo "== downloading ${all_packages[*]}"
(cd "$debs" && apt-get "${apt_opts[@]}" download "${all_packages[@]}")
if [ -n "$debarch" ]; then
  echo "== downloading ${binary_packages[*]} ($debarch)"
  (cd "$debs" && apt-get "${apt_opts[@]}" download "${binary_packages[@]/%/:$debarch}")
fi
unpack "$debs"/*.deb

if [ -z "$debarch" ]; then
  jobs=$(nproc)
  src="$work/src"
  mkdir -p "$src"
  echo "== downloading the sources of ${source_packages[*]}"
  (cd "$src" && apt-get "${apt_opts[@]}" -o APT::Get::Only-Source=true source --download-only \
    "${source_packages[@]}")
  # The upstream sources as Debian ships them, without Debian's patches:
  # those change the autotools inputs, and make would then want autoconf and
  # autoheader, which a build machine need not have.
  for dsc in "$src"/*.dsc; do
    (cd "$src" && quiet dpkg-source --no-check --skip-patches -x "$(basename "$dsc")")
  done
  libdir="usr/lib/$triplet"
  export CC="$triplet-gcc" CXX="$triplet-g++" AR="$triplet-ar" RANLIB="$triplet-ranlib"

  echo "== zlib for $triplet"
  (cd "$src"/zlib-*/ && CFLAGS="-O2 -fPIC" CHOST="$triplet" quiet ./configure --prefix=/usr \
    --libdir="/$libdir" && quiet make -j"$jobs" && quiet make install DESTDIR="$sysroot")

  echo "== nettle for $triplet"
  # Only nettle itself: the public-key half (hogweed) needs GMP, which
  # nothing here uses.
  (cd "$src"/nettle-*/ && quiet ./configure --host="$triplet" --prefix=/usr --libdir="/$libdir" \
    --disable-public-key --disable-documentation --disable-openssl &&
    quiet make -j"$jobs" && quiet make install DESTDIR="$sysroot")

  echo "== GoogleTest for $triplet"
  cat >"$work/gtest-toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER $triplet-gcc)
set(CMAKE_CXX_COMPILER $triplet-g++)
EOF
  quiet cmake -S "$(echo "$src"/googletest-*/)" -B "$work/gtest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$work/gtest-toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$triplet" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_GMOCK=ON
  quiet cmake --build "$work/gtest-build" -j"$jobs"
  DESTDIR="$sysroot" quiet cmake --install "$work/gtest-build"
fi


# Absolute symlinks (zlib's libz.so -> /lib/TRIPLET/libz.so.1 and the like)
# would point into the build machine: make them relative inside the sysroot.
while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  case "$target" in
    /*) ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot$target")" "$link" ;;
  esac
done < <(find "$sysroot" -type l -print0)

rm -rf "$work"
echo "$want" >"$stamp"
echo "sysroot $sysroot is complete"
