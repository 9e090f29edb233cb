#pragma once
// The engine's result record, as built by the raw readers.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace sorvane {

// Memory for the value vectors of one large result, taken from the system in
// one block of whole 2 MiB pages with the huge-page hint: tens of megabytes of
// new values then cost a few dozen page faults instead of thousands. Vectors
// are laid out one after another; the block goes back to the system when the
// last vector placed in it is gone.
class ValueArena {
 public:
  // Nothing when the system refuses the block.
  static std::shared_ptr<ValueArena> create(std::size_t bytes);
  ~ValueArena();
  ValueArena(const ValueArena&) = delete;
  ValueArena& operator=(const ValueArena&) = delete;

  // Room for `count` doubles, or nothing when the block is used up.
  double* take(std::size_t count);
  bool owns(const void* p) const {
    auto* b = static_cast<const char*>(p);
    return b >= base_ && b < base_ + size_;
  }

 private:
  ValueArena(char* base, std::size_t size) : base_(base), size_(size) {}
  char* base_;
  std::size_t size_;
  std::size_t used_ = 0;
};

// Places a vector in an arena when it has one and room is left, else on the
// heap. Copies of a vector go to the heap, so only the reader's own vectors
// share a block.
template <class T>
class ValueAllocator {
  static_assert(std::is_same_v<T, double>, "arenas hold doubles");

 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  ValueAllocator() = default;
  explicit ValueAllocator(std::shared_ptr<ValueArena> arena) : arena_(std::move(arena)) {}

  T* allocate(std::size_t n) {
    if (arena_) {
      if (T* p = arena_->take(n)) return p;
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    if (arena_ && arena_->owns(p)) return;  // the block goes as a whole
    std::allocator<T>().deallocate(p, n);
  }
  ValueAllocator select_on_container_copy_construction() const { return {}; }
  friend bool operator==(const ValueAllocator& a, const ValueAllocator& b) { return a.arena_ == b.arena_; }

 private:
  std::shared_ptr<ValueArena> arena_;
};

using Values = std::vector<double, ValueAllocator<double>>;

inline bool operator==(const Values& a, const std::vector<double>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

struct Trace {
  std::string name;
  Values data;       // as a rule one value per x-axis point
  std::string unit;  // possibly empty
};

struct SimulationResults {
  Values time;  // the x-axis values, whatever the analysis
  std::vector<Trace> traces;
  std::string analysis_type;  // "transient", "ac" or "dc"
  std::optional<std::string> x_axis_label;
};

}  // namespace sorvane
