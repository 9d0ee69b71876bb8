# Little-endian 32-bit MIPS (the set-top box): Debian's g++-mipsel-linux-gnu,
# the sysroot of scripts/make-sysroot.sh mipsel-linux-gnu, qemu-mipsel.
set(DSMCC_TARGET_TRIPLET mipsel-linux-gnu)
set(DSMCC_QEMU_NAME qemu-mipsel)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
