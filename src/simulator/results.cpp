/*
 * Reserves a ValueArena block of anonymous memory that starts on a 2 MiB boundary and is a whole
 * number of huge pages long. It hands out doubles by moving an offset forward, and gives the whole
 * mapping back in the destructor.
 */
#include "simulator/results.hpp"

#include <sys/mman.h>

#include <cstdint>

#include "core/memory.hpp"

namespace sorvane {

std::shared_ptr<ValueArena> ValueArena::create(std::size_t bytes) {
  // The cap keeps the round-up and the spare page from overflowing size_t.
  if (bytes == 0 || bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
  // One spare page's worth so that the block can start on a 2 MiB boundary.
  const std::size_t size = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  void* p = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* raw = static_cast<char*>(p);
  // If the mapping starts 0.5 MiB past a boundary, base lies 1.5 MiB further on, and both
  // untouched ends are unmapped.
  auto* base = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1));
  if (base > raw) ::munmap(raw, static_cast<std::size_t>(base - raw));
  if (base + size < raw + size + kHugePage)
    ::munmap(base + size, static_cast<std::size_t>(raw + size + kHugePage - (base + size)));
  prefer_huge_pages(base, size);
  return std::shared_ptr<ValueArena>(new ValueArena(base, size));
}

ValueArena::~ValueArena() { ::munmap(base_, size_); }

double* ValueArena::take(std::size_t count) {
  // Dividing the free bytes keeps count * sizeof(double) from overflowing.
  if (count > (size_ - used_) / sizeof(double)) return nullptr;
  auto* p = reinterpret_cast<double*>(base_ + used_);
  used_ += count * sizeof(double);
  return p;
}

}  // namespace sorvane
