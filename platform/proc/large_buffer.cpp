#include "platform/proc/large_buffer.h"

#include <sys/mman.h>

#include <cstdlib>

namespace platform::proc {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t huge_size(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* allocate_large_buffer(std::size_t bytes) {
  if (bytes < kHugePage) {
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    if (block == nullptr) throw std::bad_alloc();
    return block;
  }
  if (bytes > static_cast<std::size_t>(-1) - kHugePage) throw std::bad_alloc();
  void* block = std::aligned_alloc(kHugePage, huge_size(bytes));
  if (block == nullptr) throw std::bad_alloc();
  // Only advice: without huge pages the block works the same.
  (void)madvise(block, huge_size(bytes), MADV_HUGEPAGE);
  return block;
}

void free_large_buffer(void* block, std::size_t) noexcept { std::free(block); }

}  // namespace platform::proc
