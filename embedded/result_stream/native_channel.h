// A bounded channel between one producer and one consumer thread, for the native asynchronous
// streams. The producer end (NativeSender) belongs to the worker thread, so the consumer learns
// that the worker is gone when the sender is destroyed; the consumer end lives in the stream's
// control record for as long as the stream does.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace morvel::embedded {

enum class ChannelSend : uint8_t { Sent, Full, Disconnected };
enum class ChannelTake : uint8_t { Message, Empty, Disconnected };

template <class T>
class NativeChannelCore {
 public:
  explicit NativeChannelCore(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Puts `msg` in without waiting; `msg` is moved from only when the result is Sent.
  ChannelSend try_send(T& msg) {
    std::lock_guard<std::mutex> l(mu_);
    if (!receiver_alive_) return ChannelSend::Disconnected;
    if (queue_.size() >= capacity_) return ChannelSend::Full;
    queue_.push_back(std::move(msg));
    ready_.notify_all();
    return ChannelSend::Sent;
  }

  // Waits without limit for a message; nothing when the channel is empty and the sender gone.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> l(mu_);
    ready_.wait(l, [&] { return !queue_.empty() || !sender_alive_; });
    if (queue_.empty()) return std::nullopt;
    T msg = std::move(queue_.front());
    queue_.pop_front();
    return msg;
  }

  // Takes a message if one is ready.
  ChannelTake try_recv(std::optional<T>& out) {
    std::lock_guard<std::mutex> l(mu_);
    if (queue_.empty()) return sender_alive_ ? ChannelTake::Empty : ChannelTake::Disconnected;
    out.emplace(std::move(queue_.front()));
    queue_.pop_front();
    return ChannelTake::Message;
  }

  void drop_sender() {
    std::lock_guard<std::mutex> l(mu_);
    sender_alive_ = false;
    ready_.notify_all();
  }
  void drop_receiver() {
    std::lock_guard<std::mutex> l(mu_);
    receiver_alive_ = false;
    queue_.clear();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool sender_alive_ = true;
  bool receiver_alive_ = true;
};

// The producing end; destroying it disconnects the channel and wakes a waiting receive.
template <class T>
class NativeSender {
 public:
  explicit NativeSender(std::shared_ptr<NativeChannelCore<T>> core) : core_(std::move(core)) {}
  NativeSender(NativeSender&&) noexcept = default;
  NativeSender& operator=(NativeSender&&) = delete;
  NativeSender(const NativeSender&) = delete;
  ~NativeSender() {
    if (core_) core_->drop_sender();
  }
  ChannelSend try_send(T& msg) { return core_->try_send(msg); }

 private:
  std::shared_ptr<NativeChannelCore<T>> core_;
};

// The consuming end; destroying it drops what is still queued.
template <class T>
class NativeReceiver {
 public:
  explicit NativeReceiver(std::shared_ptr<NativeChannelCore<T>> core) : core_(std::move(core)) {}
  NativeReceiver(NativeReceiver&&) noexcept = default;
  NativeReceiver& operator=(NativeReceiver&&) = delete;
  NativeReceiver(const NativeReceiver&) = delete;
  ~NativeReceiver() {
    if (core_) core_->drop_receiver();
  }
  std::optional<T> recv() { return core_->recv(); }
  ChannelTake try_recv(std::optional<T>& out) { return core_->try_recv(out); }
  NativeChannelCore<T>* core() const { return core_.get(); }

 private:
  std::shared_ptr<NativeChannelCore<T>> core_;
};

template <class T>
std::pair<NativeSender<T>, NativeReceiver<T>> make_native_channel(size_t capacity) {
  auto core = std::make_shared<NativeChannelCore<T>>(capacity);
  return {NativeSender<T>(core), NativeReceiver<T>(core)};
}

}  // namespace morvel::embedded
