#include "core/common/pooled_thread.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace parlivo {

// One thread and the task it is given, from its start until it has returned.
struct PooledThread::Worker {
  std::mutex mutex;
  std::condition_variable changed;
  std::function<void()> task;
  bool running = false;
  bool stopping = false;
  std::thread thread;

  void serve() noexcept {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return running || stopping; });
      if (!running) return;
      std::function<void()> current = std::move(task);
      lock.unlock();
      current();
      // Destroyed before the task is said done: what it holds belongs to the one who joins.
      current = nullptr;
      lock.lock();
      running = false;
      changed.notify_all();
    }
  }

  void stop() {
    {
      const std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    thread.join();
  }
};

namespace {

// More than a thread ever starts at once (the export's reader, writer and compressor): the
// rest end when joined.
constexpr std::size_t max_idle_workers = 8;

// The idle threads of one thread, ended with it.
class IdleWorkers {
 public:
  IdleWorkers() = default;
  IdleWorkers(const IdleWorkers&) = delete;
  IdleWorkers& operator=(const IdleWorkers&) = delete;
  ~IdleWorkers() {
    for (const auto& worker : workers_) worker->stop();
  }

  std::shared_ptr<PooledThread::Worker> take() {
    if (workers_.empty()) return nullptr;
    auto worker = std::move(workers_.back());
    workers_.pop_back();
    return worker;
  }

  void keep(std::shared_ptr<PooledThread::Worker> worker) {
    if (workers_.size() < max_idle_workers) {
      try {
        workers_.push_back(worker);
        return;
      } catch (const std::bad_alloc&) {
        // No room to keep it: it ends now.
      }
    }
    worker->stop();
  }

 private:
  std::vector<std::shared_ptr<PooledThread::Worker>> workers_;
};

IdleWorkers& idle_workers() {
  thread_local IdleWorkers workers;
  return workers;
}

}  // namespace

PooledThread::PooledThread(std::function<void()> task) {
  std::shared_ptr<Worker> worker = idle_workers().take();
  if (!worker) {
    worker = std::make_shared<Worker>();
    // Only the worker's own fields are touched by its thread, which the shared owner keeps.
    Worker* const raw = worker.get();
    worker->thread = std::thread([raw] { raw->serve(); });
  }
  {
    const std::lock_guard lock(worker->mutex);
    worker->task = std::move(task);
    worker->running = true;
  }
  worker->changed.notify_all();
  worker_ = std::move(worker);
}

PooledThread& PooledThread::operator=(PooledThread&& other) noexcept {
  if (joinable()) std::terminate();
  worker_ = std::move(other.worker_);
  return *this;
}

PooledThread::~PooledThread() {
  if (joinable()) std::terminate();
}

void PooledThread::join() {
  {
    std::unique_lock lock(worker_->mutex);
    worker_->changed.wait(lock, [this] { return !worker_->running; });
  }
  idle_workers().keep(std::move(worker_));
  worker_ = nullptr;
}

}  // namespace parlivo
