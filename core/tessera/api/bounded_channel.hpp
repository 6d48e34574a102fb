// A bounded channel between a stream's workers and its consumer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tessera::api {

// A bounded channel with blocking send and receive, for many senders and one
// receiver. Its slots are allocated up front, so sending never allocates.
template <class T>
class BoundedChannel {
public:
    BoundedChannel(std::size_t capacity, std::size_t senders) : slots_(capacity), senders_(senders) {}
    BoundedChannel(const BoundedChannel&) = delete;
    BoundedChannel& operator=(const BoundedChannel&) = delete;

    // Blocks while the channel is full. False when the receiver is gone (the
    // item is then dropped).
    // The waiting side is woken after the lock is let go: woken inside it,
    // it would only wait again at once, for the lock, and be woken twice.
    bool send(T&& item) {
        bool wake = false;
        {
            std::unique_lock lock(mutex_);
            not_full_.wait(lock, [&] { return receiver_closed_ || count_ < slots_.size(); });
            if (receiver_closed_) return false;
            slots_[(head_ + count_) % slots_.size()].emplace(std::move(item));
            ++count_;
            wake = count_ >= wake_at_;
        }
        if (wake) not_empty_.notify_one();
        return true;
    }

    // A receiver that keeps every item anyway, and so need not see each as
    // it comes, is woken only once the channel is full (or none will come):
    // once per channel's worth of items, not once per item. Set before any
    // item is sent.
    void wake_when_full() { wake_at_ = slots_.size(); }
    // Wakes such a receiver for the items waiting now, full or not (the
    // senders wait for it to take them).
    void flush() {
        {
            std::lock_guard lock(mutex_);
            if (count_ == 0) return;
            flush_ = true;
        }
        not_empty_.notify_one();
    }

    // Blocks until an item arrives (or the channel is full, see
    // wake_when_full) and takes every waiting item, in order; none once
    // every sender is gone and the channel is empty, or once the receiver
    // was closed.
    std::vector<T> receive_all() {
        std::vector<T> out;
        {
            std::unique_lock lock(mutex_);
            not_empty_.wait(lock, [&] {
                return count_ >= wake_at_ || (flush_ && count_ > 0) || senders_ == 0 || receiver_closed_;
            });
            if (receiver_closed_) return out;
            flush_ = false;
            out.reserve(count_);
            while (count_ > 0) out.push_back(*take_head());
        }
        not_full_.notify_all();
        return out;
    }

    // receive_all waiting at most `max`: none, with `ended` false, when
    // nothing came in time (whatever came is taken then, full or not).
    std::vector<T> receive_all_for(std::chrono::milliseconds max, bool& ended) {
        std::vector<T> out;
        {
            std::unique_lock lock(mutex_);
            not_empty_.wait_for(lock, max, [&] {
                return count_ >= wake_at_ || (flush_ && count_ > 0) || senders_ == 0 || receiver_closed_;
            });
            ended = receiver_closed_ || (count_ == 0 && senders_ == 0);
            if (receiver_closed_ || count_ == 0) return out;
            flush_ = false;
            out.reserve(count_);
            while (count_ > 0) out.push_back(*take_head());
        }
        not_full_.notify_all();
        return out;
    }

    // Without blocking: the next item, or none; `ended` is set when none will
    // ever come (every sender gone and the channel empty, or the receiver
    // closed).
    std::optional<T> try_receive(bool& ended) {
        std::optional<T> out;
        {
            std::lock_guard lock(mutex_);
            ended = false;
            if (count_ == 0 || receiver_closed_) {
                ended = receiver_closed_ || senders_ == 0;
                return std::nullopt;
            }
            out = take_head();
        }
        not_full_.notify_one();
        return out;
    }

    // Blocks until an item is waiting or none will come, taking nothing.
    void wait_for_item() {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return count_ > 0 || senders_ == 0 || receiver_closed_; });
    }

    // A sender is done; the last one ends the channel for the receiver.
    void remove_sender() {
        std::lock_guard lock(mutex_);
        if (senders_ > 0 && --senders_ == 0) not_empty_.notify_all();
    }

    // The receiver is gone: senders blocked now or later fail, and the
    // waiting items are dropped (outside the lock).
    void close_receiver() {
        std::vector<std::optional<T>> dropped;
        {
            std::lock_guard lock(mutex_);
            receiver_closed_ = true;
            dropped.reserve(count_);
            for (; count_ > 0; --count_, head_ = (head_ + 1) % slots_.size())
                dropped.push_back(std::exchange(slots_[head_], std::nullopt));
            not_full_.notify_all();
            not_empty_.notify_all();
        }
    }

private:
    std::optional<T> take_head() {
        std::optional<T> out = std::exchange(slots_[head_], std::nullopt);
        head_ = (head_ + 1) % slots_.size();
        --count_;
        return out;
    }

    std::mutex mutex_;
    std::condition_variable not_full_, not_empty_;
    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0, count_ = 0;
    std::size_t wake_at_ = 1;  // the waiting items that wake the receiver
    bool flush_ = false;       // wake it for those waiting, however few
    std::size_t senders_;
    bool receiver_closed_ = false;
};

}  // namespace tessera::api
