#pragma once
// Threads that nobody joins one by one. wait() returns once every thread
// started has ended, with what its body held and the thread's own state
// freed; threads that ended are joined by the next run() or wait(). Any
// thread; a body may run() another, but must not wait().

#include <condition_variable>
#include <functional>
#include <iterator>
#include <list>
#include <thread>
#include <utility>

#include "platform/sync/mutex.h"

namespace platform {

class JoinedThreads {
 public:
  JoinedThreads() = default;
  ~JoinedThreads() { wait(); }
  JoinedThreads(const JoinedThreads&) = delete;
  JoinedThreads& operator=(const JoinedThreads&) = delete;

  // Throws std::system_error when the thread cannot be started. `body`
  // must not throw.
  void run(std::function<void()> body) {
    join_ended();
    MutexLock lock(mutex_);
    // Made under the lock, so the thread cannot move itself to ended_
    // before it is in threads_.
    threads_.emplace_back();
    const auto self = std::prev(threads_.end());
    try {
      *self = std::thread([this, self, body = std::move(body)]() mutable {
        body();
        body = nullptr;  // what the body holds goes before wait() returns
        MutexLock done(mutex_);
        ended_.splice(ended_.end(), threads_, self);
        done_.notify_all();
      });
    } catch (...) {
      threads_.erase(self);
      throw;
    }
  }

  void wait() {
    {
      MutexLock lock(mutex_);
      done_.wait(lock.native(), [this]() REQUIRES(mutex_) { return threads_.empty(); });
    }
    join_ended();
  }

 private:
  void join_ended() {
    std::list<std::thread> ended;
    {
      MutexLock lock(mutex_);
      ended.swap(ended_);
    }
    for (std::thread& thread : ended) thread.join();
  }

  Mutex mutex_;
  std::condition_variable done_;
  std::list<std::thread> threads_ GUARDED_BY(mutex_);  // running
  std::list<std::thread> ended_ GUARDED_BY(mutex_);    // to be joined
};

}  // namespace platform
