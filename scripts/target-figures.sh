#!/usr/bin/env bash
# Figures of the library on the box (32-bit little-endian MIPS), as
# docs/target.md gives them:
#
#     bash scripts/target-figures.sh [TRIPLET]      (default mipsel-linux-gnu)
#
# - the stripped size of libdsmcc.so built at -O2, at -Os, at -Os with
#   link-time optimisation (DSMCC_LTO), and at -Os with link-time
#   optimisation in MIPS16e instructions (-mips16: for a CPU with that
#   extension of MIPS32; on mipsel only), all Release, and whether the -Os
#   ones stay within the box's 100 KB (102,400 bytes);
# - where those bytes go: the loaded sections of the stripped file (code,
#   read-only data, unwind tables, the dynamic-linking tables, writable
#   data) and what is not loaded (.pdr would be there, 11-13 KB, were the
#   library built without -Wa,-mno-pdr);
# - the shared libraries it loads, the newest glibc, libstdc++ and C++ ABI
#   symbol versions it needs, and whether it imports any iostream or locale
#   machinery;
# - the heap the library holds with a carousel mounted and every module of
#   it held: the C example host under qemu-user fetching one file of each
#   real capture, measured after one more whole pass of the capture (see
#   samples/c-host/dsmcc_example.c; needs the streams folder,
#   ../shared/streams or DSMCC_STREAMS_DIR).
# Builds into build/figures-TRIPLET-O2, -Os and -Os-lto; needs the sysroot of
# scripts/make-sysroot.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
triplet=${1:-mipsel-linux-gnu}
streams=${DSMCC_STREAMS_DIR:-../shared/streams}
bash scripts/make-sysroot.sh "$triplet" >/dev/null
toolchain="cmake/toolchains/$triplet.cmake"

echo "| figure | value |"
echo "|---|---|"
builds="O2 Os Os-lto"
[ "$triplet" = mipsel-linux-gnu ] && builds="$builds Os-lto-mips16"
for build in $builds; do
  opt=${build%%-*}
  lto=OFF isa=""
  case "$build" in *-lto*) lto=ON ;; esac
  case "$build" in *-mips16) isa=" -mips16" ;; esac
  dir="build/figures-$triplet-$build"
  first=()
  [ -f "$dir/CMakeCache.txt" ] || first=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain")
  cmake -S . -B "$dir" "${first[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-$opt -DNDEBUG$isa" -DCMAKE_CXX_FLAGS_RELEASE="-$opt -DNDEBUG$isa" \
    -DDSMCC_LTO=$lto -DDSMCC_BUILD_TESTS=OFF -DDSMCC_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$dir" -j "$(nproc)" --target dsmcc dsmcc_host_classes dsmcc_example >/dev/null
  for lib in libdsmcc.so host/libdsmcc-host.so; do
    "$triplet-strip" -o "$dir/$(basename "$lib").stripped" "$dir/$lib"
    echo "| $(basename "$lib") stripped, -$build | $(stat -c %s "$dir/$(basename "$lib").stripped") bytes |"
  done
  stripped="$dir/libdsmcc.so.stripped"
  # Section sizes of the stripped library, grouped.
  code=0 ro=0 eh=0 dyn=0 other=0 unloaded=""
  while read -r name type _ _ size _ flags _; do
    case "$name" in .*) ;; *) continue ;; esac
    bytes=$((16#$size))
    case "$name" in
      .text | .MIPS.stubs | .init | .fini | .plt) code=$((code + bytes)) ;;
      .rodata) ro=$((ro + bytes)) ;;
      .eh_frame | .eh_frame_hdr | .gcc_except_table) eh=$((eh + bytes)) ;;
      .dynsym | .dynstr | .hash | .gnu.hash | .gnu.version | .gnu.version_r | .rel.dyn | .dynamic | .got)
        dyn=$((dyn + bytes)) ;;
      *)
        if [ "$type" = NOBITS ]; then :
        elif [[ "$flags" == *A* ]]; then other=$((other + bytes))
        else unloaded="$unloaded $name $bytes"
        fi
        ;;
    esac
  done < <("$triplet-readelf" -SW "$stripped" | sed -n 's/^ *\[ *[0-9]*\] //p')
  echo "| libdsmcc.so sections, -$build | code $code, read-only data $ro, unwind tables $eh, dynamic linking $dyn, other loaded $other; not loaded:${unloaded:- none} |"
  if [ "$opt" = Os ]; then
    size=$(stat -c %s "$stripped")
    within=no
    [ "$size" -le 102400 ] && within=yes
    echo "| libdsmcc.so -$build within 100 KB (102,400 bytes) | $within |"
  fi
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
streamsyms=$("$triplet-objdump" -T "$dir/libdsmcc.so" | c++filt | grep -cE 'ios_base|basic_[io]stream|basic_ios|locale|std::cout|std::cerr' || true)
echo "| libdsmcc.so imports of iostream or locale | ${streamsyms} |"

if [ -d "$streams" ]; then
  qemu=$(grep -o 'qemu-[a-z0-9]*' "$toolchain" | head -n 1)
  libs="$(pwd)/build/sysroot/$triplet/usr/lib/$triplet:$(pwd)/build/sysroot/$triplet/lib/$triplet"
  for capture in "mhp-tutorial dvb://1.1.1.b/tv/cineca/apps/COPYING" \
                 "hbbtv-stream-events dvb://1.1.2b.17/index.html"; do
    set -- $capture
    heap=$("$qemu" -L "/usr/$triplet" -E "LD_LIBRARY_PATH=$libs" "$dir/samples/c-host/dsmcc-example" \
      --heap "$streams/$1.sections" "$2" 2>&1 >/dev/null | sed -n 's/.*heap held by the library: //p')
    echo "| heap with $1 mounted, every module held ($2) | ${heap:-not measured} |"
  done
else
  echo "| heap with a carousel mounted | not measured: no streams folder at $streams |"
fi
