/*
 * Gives the kernel the huge-page hint for only the whole 2 MiB pages that lie inside a byte range.
 */
#include "engines/common/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace common {

void advise_huge_pages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t HUGE_PAGE = 2 << 20;
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  // Rounds the start up and the end down to 2 MiB boundaries; a range holding no whole huge page
  // advises nothing.
  const auto begin = (first + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const auto end = (first + bytes) & ~(HUGE_PAGE - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace common
