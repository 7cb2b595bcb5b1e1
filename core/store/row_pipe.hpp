#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/common/pooled_thread.hpp"
#include "core/store/history_reader.hpp"
#include "core/store/row_block.hpp"

/// The read of a history on two threads: one steps the statement, the other maps the rows.
namespace parlivo::store {

// The blocks of rows in flight between the thread that steps the statement and the one that
// maps the rows: filled blocks go one way and mapped ones come back to be filled again, so the
// read holds a few blocks of rows however long the conversation, and reuses their memory.
class RowPipe {
 public:
  RowPipe() {
    for (RowBlock& block : blocks_) empty_.push_back(&block);
  }

  // A block to fill, waiting for one to come back; none once the mapping has stopped.
  RowBlock* block_to_fill() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !empty_.empty() || mapping_stopped_; });
    if (mapping_stopped_) return nullptr;
    RowBlock* block = empty_.back();
    empty_.pop_back();
    return block;
  }

  void send(RowBlock* block) {
    update([&] { full_.push_back(block); });
  }

  // Nothing more will be sent.
  void close() {
    update([&] { closed_ = true; });
  }

  // The next block sent, waiting for it; none once the pipe is closed and every block taken.
  RowBlock* block_to_map() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !full_.empty() || closed_; });
    if (full_.empty()) return nullptr;
    RowBlock* block = full_.front();
    full_.pop_front();
    return block;
  }

  void give_back(RowBlock* block) {
    block->clear();
    update([&] { empty_.push_back(block); });
  }

  // The mapping gave up: the rows are no longer wanted.
  void stop_mapping() {
    update([&] { mapping_stopped_ = true; });
  }

 private:
  // Changes the pipe under its lock, then wakes the other side should it be waiting.
  template <typename Change>
  void update(Change change) {
    {
      const std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_one();
  }

  // One being filled, one being mapped, one ready for whichever side is faster. Only one side
  // ever waits at a time, hence one condition and notify_one.
  std::array<RowBlock, 3> blocks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RowBlock*> empty_;
  std::deque<RowBlock*> full_;
  bool closed_ = false;
  bool mapping_stopped_ = false;
};

// Maps the blocks `pipe` carries into `reader` on a thread of its own, while the caller steps
// the statement: the read then takes about the time of SQLite's part, the longer one, rather
// than of both parts one after the other. The thread starts with the first full block: a
// history of fewer rows than a block is mapped at once on the caller's thread, sooner than a
// thread would wake. When no thread can be started, each block is mapped on the caller's thread
// as it is sent. Leaving the scope without finish() closes the pipe and waits for the thread.
class MappingThread {
 public:
  MappingThread(HistoryReader& reader, RowPipe& pipe) : reader_(reader), pipe_(pipe) {}
  ~MappingThread() {
    if (thread_.joinable()) {
      pipe_.close();
      thread_.join();
    }
  }
  MappingThread(const MappingThread&) = delete;
  MappingThread& operator=(const MappingThread&) = delete;

  // Hands a filled block over to be mapped; mapped at once without a thread of its own.
  void send(RowBlock* block) {
    if (!thread_tried_ && block->full()) {
      thread_tried_ = true;
      try {
        thread_ = PooledThread([this] { map_all(); });
      } catch (const std::system_error&) {
        // The system has no thread to give: the read is only slower.
      }
    }
    if (thread_.joinable()) {
      pipe_.send(block);
      return;
    }
    reader_.append_rows(*block);
    pipe_.give_back(block);
  }

  // Waits until every block sent is mapped; what the mapping threw is thrown here.
  void finish() {
    if (!thread_.joinable()) return;
    pipe_.close();
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void map_all() noexcept {
    try {
      while (RowBlock* block = pipe_.block_to_map()) {
        reader_.append_rows(*block);
        pipe_.give_back(block);
      }
    } catch (...) {
      // Memory ran out: the caller learns it as if the mapping had been its own.
      failure_ = std::current_exception();
      pipe_.stop_mapping();
    }
  }

  HistoryReader& reader_;
  RowPipe& pipe_;
  std::exception_ptr failure_;
  bool thread_tried_ = false;
  PooledThread thread_;
};

}  // namespace parlivo::store
