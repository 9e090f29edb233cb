/*
 * Rounds a buffer inward to whole huge pages before advising, and trims the glibc heap after
 * freeing a big text.
 */
#include "core/memory.hpp"

#include <sys/mman.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>

namespace sorvane {

void prefer_huge_pages(void* data, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Example with 2 MiB pages: 5 MiB starting at 0x1000 gives first 0x200000 and last 0x400000, one
  // huge page.
  const std::uintptr_t first = (begin + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~std::uintptr_t(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

void release_text(std::string& text) {
  const std::size_t held = text.capacity();
  std::string().swap(text);
#if defined(__GLIBC__)
  // Only a capacity of 1 MiB or more triggers malloc_trim.
  if (held >= (std::size_t(1) << 20)) ::malloc_trim(0);
#else
  (void)held;
#endif
}

}  // namespace sorvane
