#pragma once
// Advice to the system about large buffers.

#include <cstddef>

namespace sorvane {

// The size of a huge page on the systems this runs on.
inline constexpr std::size_t kHugePage = std::size_t(2) << 20;

// Asks for huge pages behind the whole huge pages that [data, data + bytes)
// covers, for a freshly reserved buffer that is about to be filled: a few page
// faults instead of one per 4 kB. Only advice: nothing changes when refused,
// and nothing is asked where the system has no such pages.
void prefer_huge_pages(void* data, std::size_t bytes);

}  // namespace sorvane
