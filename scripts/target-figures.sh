#!/usr/bin/env bash
# Figures of the library on the box (32-bit little-endian MIPS), as
# docs/target.md gives them:
#
#     bash scripts/target-figures.sh [TRIPLET]      (default mipsel-linux-gnu)
#
# - the stripped size of libdsmcc.so built at -O2 and at -Os (Release);
# - the shared libraries it loads, and the newest glibc, libstdc++ and C++
#   ABI symbol versions it needs;
# - the heap the library holds with a carousel mounted: the C example host
#   under qemu-user, fetching one file of each real capture (needs the
#   streams folder, ../shared/streams or DSMCC_STREAMS_DIR).
# Builds into build/figures-TRIPLET-O2 and -Os; needs the sysroot of
# scripts/make-sysroot.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
triplet=${1:-mipsel-linux-gnu}
streams=${DSMCC_STREAMS_DIR:-../shared/streams}
bash scripts/make-sysroot.sh "$triplet" >/dev/null
toolchain="cmake/toolchains/$triplet.cmake"

echo "| figure | value |"
echo "|---|---|"
for opt in O2 Os; do
  dir="build/figures-$triplet-$opt"
  first=()
  [ -f "$dir/CMakeCache.txt" ] || first=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain")
  cmake -S . -B "$dir" "${first[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-$opt -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-$opt -DNDEBUG" \
    -DDSMCC_BUILD_TESTS=OFF -DDSMCC_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$dir" -j "$(nproc)" --target dsmcc dsmcc_host_classes dsmcc_example >/dev/null
  for lib in libdsmcc.so host/libdsmcc-host.so; do
    "$triplet-strip" -o "$dir/$(basename "$lib").stripped" "$dir/$lib"
    echo "| $(basename "$lib") stripped, -$opt | $(stat -c %s "$dir/$(basename "$lib").stripped") bytes |"
  done
done

dir="build/figures-$triplet-O2"
for lib in libdsmcc.so host/libdsmcc-host.so; do
  needed=$("$triplet-readelf" -d "$dir/$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  echo "| $(basename "$lib") loads | ${needed% } |"
  for v in GLIBC GLIBCXX CXXABI; do
    newest=$("$triplet-objdump" -T "$dir/$lib" | grep -o "${v}_[0-9.]*" | sort -uV | tail -n 1 || true)
    echo "| $(basename "$lib") needs $v | ${newest:-none} |"
  done
done

if [ -d "$streams" ]; then
  qemu=$(grep -o 'qemu-[a-z0-9]*' "$toolchain" | head -n 1)
  libs="$(pwd)/build/sysroot/$triplet/usr/lib/$triplet:$(pwd)/build/sysroot/$triplet/lib/$triplet"
  for capture in "mhp-tutorial dvb://1.1.1.b/tv/cineca/apps/COPYING" \
                 "hbbtv-stream-events dvb://1.1.2b.17/index.html"; do
    set -- $capture
    heap=$("$qemu" -L "/usr/$triplet" -E "LD_LIBRARY_PATH=$libs" "$dir/samples/c-host/dsmcc-example" \
      --heap "$streams/$1.sections" "$2" 2>&1 >/dev/null | sed -n 's/.*heap held by the library: //p')
    echo "| heap with $1 mounted ($2) | ${heap:-not measured} |"
  done
else
  echo "| heap with a carousel mounted | not measured: no streams folder at $streams |"
fi
