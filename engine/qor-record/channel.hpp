#pragma once
// A bounded multi-producer, single-consumer channel. Sends block while it is full and fail once the
// receiver is gone or the senders are cut off; the receiver sees the end once every sender is gone (or
// they were cut off) and the queue is empty.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qor::record {

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool senders_cut = false;
  // Whether the receiver has nothing more to wait for.
  bool ended() const { return senders == 0 || senders_cut; }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Blocks while the channel is full; false when the receiver is gone (the value is dropped).
  bool send(T value) {
    if (!state_) return false;
    std::unique_lock lock(state_->mu);
    state_->not_full.wait(lock, [&] {
      return !state_->receiver_alive || state_->senders_cut || state_->queue.size() < state_->capacity;
    });
    if (!state_->receiver_alive || state_->senders_cut) return false;
    state_->queue.push_back(std::move(value));
    state_->not_empty.notify_one();
    return true;
  }

  // Gives up this sender's share of the channel.
  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0) state_->not_empty.notify_all();
    }
    state_.reset();
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Ends the channel for its receiver without waiting for the senders that are left: what they sent is
// still received, what they send from now on fails. For a sender stuck where it cannot be reached.
template <class T>
class SenderCut {
 public:
  SenderCut() = default;
  explicit SenderCut(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  void cut() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->senders_cut = true;
    state_->not_empty.notify_all();
    state_->not_full.notify_all();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

enum class RecvStatus { Value, Timeout, Disconnected };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for the next value; nullopt once every sender is gone and nothing is queued.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mu);
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->ended(); });
    return pop(lock);
  }

  // Waits at most `timeout`; `status` tells a value, a timeout or the end of the channel.
  std::optional<T> recv_timeout(std::chrono::nanoseconds timeout, RecvStatus& status) {
    std::unique_lock lock(state_->mu);
    const bool ready = state_->not_empty.wait_for(
        lock, timeout, [&] { return !state_->queue.empty() || state_->ended(); });
    if (!ready) {
      status = RecvStatus::Timeout;
      return std::nullopt;
    }
    auto v = pop(lock);
    status = v ? RecvStatus::Value : RecvStatus::Disconnected;
    return v;
  }

  // A handle that cuts the senders off, usable where the receiver itself is out of reach.
  SenderCut<T> sender_cut() const { return SenderCut<T>(state_); }

  // Drops the receiving end: queued values are discarded and every later send fails.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      state_->not_full.notify_all();
    }
    state_.reset();
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (state_->queue.empty()) return std::nullopt;
    T v = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->not_full.notify_one();
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qor::record
