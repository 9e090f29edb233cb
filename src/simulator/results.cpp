#include "simulator/results.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace sorvane {
namespace {

constexpr std::size_t kPage = std::size_t(2) << 20;

}  // namespace

std::shared_ptr<ValueArena> ValueArena::create(std::size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX - 2 * kPage) return nullptr;
  // One spare page's worth so that the block can start on a 2 MiB boundary.
  const std::size_t size = (bytes + kPage - 1) & ~(kPage - 1);
  void* p = ::mmap(nullptr, size + kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* raw = static_cast<char*>(p);
  auto* base = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(raw) + kPage - 1) & ~(kPage - 1));
  if (base > raw) ::munmap(raw, static_cast<std::size_t>(base - raw));
  if (base + size < raw + size + kPage) ::munmap(base + size, static_cast<std::size_t>(raw + size + kPage - (base + size)));
#ifdef MADV_HUGEPAGE
  ::madvise(base, size, MADV_HUGEPAGE);  // only advice
#endif
  return std::shared_ptr<ValueArena>(new ValueArena(base, size));
}

ValueArena::~ValueArena() { ::munmap(base_, size_); }

double* ValueArena::take(std::size_t count) {
  if (count > (size_ - used_) / sizeof(double)) return nullptr;
  auto* p = reinterpret_cast<double*>(base_ + used_);
  used_ += count * sizeof(double);
  return p;
}

}  // namespace sorvane
