#pragma once
// Memory for a buffer of many megabytes that is filled once and then read
// (a whole table's text before it goes out): a block of 2 MiB or more is
// taken at a 2 MiB boundary and marked for transparent huge pages, so the
// kernel faults it in a huge page at a time instead of 4 KiB at a time
// (stands in for a large-page allocation). Smaller blocks come from the
// ordinary heap. Where the kernel gives no huge pages the block is plain
// memory.

#include <cstddef>
#include <new>

namespace platform::proc {

// At least `bytes` of memory; throws std::bad_alloc.
void* allocate_large_buffer(std::size_t bytes);
// Gives back what allocate_large_buffer(bytes) returned.
void free_large_buffer(void* block, std::size_t bytes) noexcept;

// A standard allocator over allocate_large_buffer, for strings and vectors
// that grow large.
template <class T>
struct LargeBufferAllocator {
  using value_type = T;
  LargeBufferAllocator() = default;
  template <class U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate_large_buffer(count * sizeof(T)));
  }
  void deallocate(T* block, std::size_t count) noexcept {
    free_large_buffer(block, count * sizeof(T));
  }
  template <class U>
  bool operator==(const LargeBufferAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace platform::proc
