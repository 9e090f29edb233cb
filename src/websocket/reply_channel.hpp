#pragma once
// A connection's reply channel: finished replies handed from simulation tasks
// to the connection, with room for one. A sender that finds the room taken
// waits its turn; once closed, waiting and later senders get false and their
// reply is dropped. (Asio's concurrent_channel of this Boost leaves senders
// that wait at close() waiting forever.)

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol/reply_stream.hpp"

namespace sorvane {

// One message for the page, as the connection's single writer sends it: a
// whole text, or a simulation result written piece by piece as it is sent.
struct Reply {
  std::string text;
  std::shared_ptr<protocol::ReplyStream> stream{};  // when set, the message; `text` is unused
};

class ReplyChannel {
 public:
  // Completions are posted through `executor` (unless the waiting coroutine
  // has an executor of its own), never run inline under the lock.
  explicit ReplyChannel(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;

  // Completes with true once the reply is in the room (or taken), false when closed.
  boost::asio::awaitable<bool> send(Reply reply) {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
        [this](auto handler, Reply reply) {
          std::lock_guard lock(mutex_);
          if (closed_) {
            complete(std::move(handler), false);
          } else if (receiver_) {
            complete_receive(std::move(reply));
            complete(std::move(handler), true);
          } else if (!room_) {
            room_ = std::move(reply);
            complete(std::move(handler), true);
          } else {
            waiting_.push_back({std::move(reply), SendHandler(std::move(handler))});
          }
        },
        boost::asio::use_awaitable, std::move(reply));
  }

  // The next reply; none once the channel is closed. One receiver at a time.
  boost::asio::awaitable<std::optional<Reply>> receive() {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::optional<Reply>)>(
        [this](auto handler) {
          std::lock_guard lock(mutex_);
          if (room_) {
            auto reply = std::move(room_);
            room_.reset();
            if (!waiting_.empty()) {
              room_ = std::move(waiting_.front().reply);
              complete(std::move(waiting_.front().handler), true);
              waiting_.pop_front();
            }
            complete(std::move(handler), std::move(reply));
          } else if (closed_) {
            complete(std::move(handler), std::optional<Reply>());
          } else {
            receiver_.emplace(std::move(handler));
          }
        },
        boost::asio::use_awaitable);
  }

  // Drops the reply in the room and every waiting sender's reply; a waiting
  // receiver gets none.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    room_.reset();
    for (auto& p : waiting_) complete(std::move(p.handler), false);
    waiting_.clear();
    if (receiver_) {
      auto handler = std::move(*receiver_);
      receiver_.reset();
      complete(std::move(handler), std::optional<Reply>());
    }
  }

 private:
  using SendHandler = boost::asio::any_completion_handler<void(bool)>;
  using ReceiveHandler = boost::asio::any_completion_handler<void(std::optional<Reply>)>;
  struct Pending {
    Reply reply;
    SendHandler handler;
  };

  void complete_receive(Reply reply) {
    auto handler = std::move(*receiver_);
    receiver_.reset();
    complete(std::move(handler), std::optional<Reply>(std::move(reply)));
  }

  // Never inline: the waiter resumes later, on its own executor.
  template <class H, class V>
  void complete(H&& handler, V value) {
    auto own = boost::asio::get_associated_executor(handler, executor_);
    boost::asio::post(executor_,
                      boost::asio::bind_executor(own, [h = std::forward<H>(handler), v = std::move(value)]() mutable {
                        std::move(h)(std::move(v));
                      }));
  }

  boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  bool closed_ = false;
  std::optional<Reply> room_;
  std::deque<Pending> waiting_;
  std::optional<ReceiveHandler> receiver_;
};

using SharedReplyChannel = std::shared_ptr<ReplyChannel>;

}  // namespace sorvane
