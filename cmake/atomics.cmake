# 64-bit std::atomic operations: on 32-bit MIPS (MIPS32 has no 64-bit
# load-linked/store-conditional) GCC turns them into calls into libatomic,
# which must then be linked. DSMCC_ATOMIC_LIBS is empty where the compiler
# does them inline.
include(CheckCXXSourceCompiles)
set(_dsmcc_atomic64_source [=[
#include <atomic>
#include <cstdint>
std::atomic<std::uint64_t> value{0};
int main() {
    value.fetch_add(1);
    value.fetch_sub(1);
    std::uint64_t expected = 0;
    value.compare_exchange_strong(expected, 2);
    value.store(3);
    return static_cast<int>(value.load());
}
]=])
set(DSMCC_ATOMIC_LIBS "")
check_cxx_source_compiles("${_dsmcc_atomic64_source}" DSMCC_ATOMIC64_INLINE)
if(NOT DSMCC_ATOMIC64_INLINE)
  set(CMAKE_REQUIRED_LIBRARIES atomic)
  check_cxx_source_compiles("${_dsmcc_atomic64_source}" DSMCC_ATOMIC64_LIBATOMIC)
  unset(CMAKE_REQUIRED_LIBRARIES)
  if(NOT DSMCC_ATOMIC64_LIBATOMIC)
    message(FATAL_ERROR "64-bit std::atomic needs libatomic, which cannot be linked")
  endif()
  set(DSMCC_ATOMIC_LIBS atomic)
endif()
