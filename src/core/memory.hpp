#pragma once
// Advice to the system about large buffers.

#include <cstddef>
#include <string>

namespace sorvane {

// The size of a huge page on the systems this runs on.
inline constexpr std::size_t kHugePage = std::size_t(2) << 20;

// Asks for huge pages behind the whole huge pages that [data, data + bytes)
// covers, for a freshly reserved buffer that is about to be filled: a few page
// faults instead of one per 4 kB. Only advice: nothing changes when refused,
// and nothing is asked where the system has no such pages.
void prefer_huge_pages(void* data, std::size_t bytes);

// Frees a text that is no longer needed and, when it was big, hands the
// freed memory back to the system: the allocator would keep it for the
// thread that freed it, and the next big message, read on another thread,
// would come on top of it.
void release_text(std::string& text);

}  // namespace sorvane
