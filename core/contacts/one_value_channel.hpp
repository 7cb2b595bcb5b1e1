#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace parlivo::contacts {

/// A channel with room for one value, shared by exactly one sender and one receiver. The
/// receiver waits, without time limit, until the value arrives or the sender is gone: a sender
/// destroyed unused closes the channel, so a dropped completion can never leave a waiter hanging.
template <typename T>
class OneValueChannel {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    bool sender_gone = false;
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    ~Sender() { close(); }

    /// Hands the value over; the sender is spent afterwards, and a second send does nothing.
    void send(T value) && {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->value.emplace(std::move(value));
      }
      close();
    }

   private:
    friend class OneValueChannel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
      }
      state_->changed.notify_all();
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    /// The value sent, or nothing when the sender went away without sending.
    std::optional<T> receive() && {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [this] { return state_->sender_gone; });
      return std::move(state_->value);
    }

   private:
    friend class OneValueChannel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
  };

  /// A connected sender and receiver.
  static std::pair<Sender, Receiver> open() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace parlivo::contacts
