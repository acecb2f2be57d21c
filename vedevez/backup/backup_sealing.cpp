// Key derivations and other independent work of a backup on helper threads,
// and the buffer its members pass through.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/sync/mutex.h"
#include "vedevez/backup/backup_sealing_internal.h"

namespace vedevez {
namespace {

constexpr std::size_t kMaxHelperThreads = 8;

}  // namespace

std::span<char> MemberBuffer::read_after(std::size_t room, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  for (;;) {
    std::error_code failed;
    const std::uintmax_t size = std::filesystem::file_size(path, failed);
    if (!in || failed) break;
    const std::span<char> whole = take(room + static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(whole.data() + room, static_cast<std::streamsize>(size));
    if (in.gcount() != static_cast<std::streamsize>(size)) break;
    // A file still being appended to (a log) is read again, whole.
    if (in.peek() == std::ifstream::traits_type::eof()) return whole;
    in.clear();
  }
  throw std::runtime_error("cannot read " + path);
}

std::span<char> MemberBuffer::take(std::size_t size) {
  if (size > capacity_) {
    data_.reset(new char[size]);
    capacity_ = size;
  }
  return {data_.get(), size};
}

std::size_t helper_threads(std::size_t tasks) {
  const std::size_t cores = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  return std::max<std::size_t>(std::min({tasks, cores, kMaxHelperThreads}), 1);
}

struct SealingKeys::State {
  std::string password;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> is_stopping{false};
  platform::Mutex mutex;
  std::condition_variable derived;
  std::vector<std::optional<SealingKey>> keys GUARDED_BY(mutex);
  std::vector<std::exception_ptr> failures GUARDED_BY(mutex);
  std::vector<std::thread> helpers;

  void derive_in_turn() {
    for (;;) {
      const std::size_t index = next.fetch_add(1);
      if (index >= keys_size || is_stopping.load()) return;
      std::optional<SealingKey> key;
      std::exception_ptr failure;
      try {
        key = new_sealing_key(password);
      } catch (...) {
        failure = std::current_exception();
      }
      {
        platform::MutexLock lock(mutex);
        keys[index] = std::move(key);
        failures[index] = failure;
      }
      derived.notify_all();
    }
  }
  std::size_t keys_size = 0;
};

SealingKeys::SealingKeys(std::string password, std::size_t count)
    : state_(std::make_unique<State>()) {
  state_->password = std::move(password);
  state_->keys_size = count;
  {
    platform::MutexLock lock(state_->mutex);
    state_->keys.resize(count);
    state_->failures.resize(count);
  }
  for (std::size_t i = 0; i < helper_threads(count); ++i) {
    state_->helpers.emplace_back([state = state_.get()] { state->derive_in_turn(); });
  }
}

SealingKeys::~SealingKeys() {
  state_->is_stopping = true;
  for (std::thread& helper : state_->helpers) helper.join();
  std::fill(state_->password.begin(), state_->password.end(), '\0');
}

SealingKey SealingKeys::take(std::size_t index) {
  // More members than were counted ahead (rows added meanwhile): derived
  // here, on the caller's thread.
  if (index >= state_->keys_size) return new_sealing_key(state_->password);
  platform::MutexLock lock(state_->mutex);
  state_->derived.wait(lock.native(), [&]() REQUIRES(state_->mutex) {
    return state_->keys[index].has_value() || state_->failures[index] != nullptr;
  });
  if (state_->failures[index] != nullptr) std::rethrow_exception(state_->failures[index]);
  SealingKey key = std::move(*state_->keys[index]);
  state_->keys[index].reset();
  return key;
}

std::vector<std::exception_ptr> run_side_by_side(std::size_t count,
                                                 const std::function<void(std::size_t)>& work) {
  std::vector<std::exception_ptr> failures(count);
  std::atomic<std::size_t> next{0};
  const auto run_in_turn = [&] {
    for (std::size_t index = next.fetch_add(1); index < count; index = next.fetch_add(1)) {
      try {
        work(index);
      } catch (...) {
        failures[index] = std::current_exception();
      }
    }
  };
  // Only helpers run the work, so what they keep per thread goes with them.
  std::vector<std::thread> helpers;
  for (std::size_t i = 0; i < helper_threads(count); ++i) helpers.emplace_back(run_in_turn);
  for (std::thread& helper : helpers) helper.join();
  return failures;
}

}  // namespace vedevez
