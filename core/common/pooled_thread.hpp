#pragma once

#include <functional>
#include <memory>

namespace parlivo {

/// A task run on a thread of its own, like std::thread, but on a thread kept by the thread
/// that starts it: once joined, the thread waits idle for the next task that thread starts,
/// rather than ending. Exports made one after another on the export thread then start their
/// helper threads once in all, not once each. The idle threads end when the thread that keeps
/// them ends (or when more are idle than a few exports ever use at once).
class PooledThread {
 public:
  PooledThread() noexcept = default;
  /// Runs `task` on an idle thread, or on a new one; throws std::system_error, as std::thread
  /// does, when no thread can be started. `task` must not throw.
  explicit PooledThread(std::function<void()> task);
  PooledThread(PooledThread&& other) noexcept = default;
  PooledThread& operator=(PooledThread&& other) noexcept;
  PooledThread(const PooledThread&) = delete;
  PooledThread& operator=(const PooledThread&) = delete;
  /// Like std::thread: destroyed while joinable, the program ends.
  ~PooledThread();

  bool joinable() const noexcept { return worker_ != nullptr; }
  /// Waits until the task has returned; the thread then goes idle, kept by the calling thread.
  void join();

  struct Worker;

 private:
  std::shared_ptr<Worker> worker_;
};

}  // namespace parlivo
