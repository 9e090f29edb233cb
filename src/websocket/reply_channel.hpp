#pragma once
// A connection's reply channel: finished JSON texts handed from simulation
// tasks to the connection, with room for one. A sender that finds the room
// taken waits its turn; once closed, waiting and later senders get false and
// their text is dropped. The connection looks at the channel without taking
// from it (ready / try_receive), so a wait on it never has to be cancelled.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sorvane {

class ReplyChannel {
 public:
  // Completions are posted through `executor`, never run inline under the lock.
  explicit ReplyChannel(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;

  // Called (outside the lock, on the sender's thread) whenever a text lands in the room.
  void set_on_ready(std::function<void()> f) {
    std::lock_guard lock(mutex_);
    on_ready_ = std::move(f);
  }

  // Completes with true once the text is in the room, false when closed.
  boost::asio::awaitable<bool> send(std::string text) {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
        [this](auto handler, std::string text) {
          std::function<void()> notify;
          {
            std::lock_guard lock(mutex_);
            if (closed_) {
              complete(std::move(handler), false);
              return;
            }
            if (!room_) {
              room_ = std::move(text);
              notify = on_ready_;
              complete(std::move(handler), true);
            } else {
              waiting_.push_back({std::move(text), Handler(std::move(handler))});
            }
          }
          if (notify) notify();
        },
        boost::asio::use_awaitable, std::move(text));
  }

  // A text waits in the room.
  bool ready() const {
    std::lock_guard lock(mutex_);
    return room_.has_value();
  }

  // Takes the text in the room, if any; the first waiting sender moves in.
  std::optional<std::string> try_receive() {
    std::optional<std::string> out;
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex_);
      out = std::move(room_);
      room_.reset();
      if (out && !waiting_.empty()) {
        room_ = std::move(waiting_.front().text);
        complete(std::move(waiting_.front().handler), true);
        waiting_.pop_front();
        notify = on_ready_;
      }
    }
    if (notify) notify();
    return out;
  }

  // Drops the text in the room and every waiting sender's text.
  void close() {
    std::deque<Pending> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      room_.reset();
      dropped.swap(waiting_);
      on_ready_ = nullptr;
    }
    for (auto& p : dropped) complete(std::move(p.handler), false);
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(bool)>;
  struct Pending {
    std::string text;
    Handler handler;
  };

  // Never inline: the sender resumes later, on its own executor.
  template <class H>
  void complete(H&& handler, bool value) {
    auto own = boost::asio::get_associated_executor(handler, executor_);
    boost::asio::post(executor_, boost::asio::bind_executor(own, [h = std::forward<H>(handler), value]() mutable {
                        std::move(h)(value);
                      }));
  }

  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::optional<std::string> room_;
  std::deque<Pending> waiting_;
  std::function<void()> on_ready_;
};

using SharedReplyChannel = std::shared_ptr<ReplyChannel>;

}  // namespace sorvane
