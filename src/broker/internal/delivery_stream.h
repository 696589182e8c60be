#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "broker/internal/delivery_channel.h"
#include "broker/types.h"

namespace tavix::broker::internal {

// The buffer between a connection's I/O thread and one consumer's reader.
// The I/O thread pushes without waiting (the broker's prefetch limit keeps it
// short); the reader waits. Ending drops what was not read yet: those
// deliveries were never acknowledged, so the broker delivers them again.
//
// Thread-safe.
class DeliveryBuffer {
public:
    void push(Delivery delivery) EXCLUDES(mutex_)
    {
        {
            base::MutexLock lock(mutex_);
            if (ended_)
                return;
            items_.push_back(std::move(delivery));
        }
        ready_.notifyOne();  // outside the lock: the reader need not wait for it
    }

    void end() EXCLUDES(mutex_)
    {
        base::MutexLock lock(mutex_);
        ended_ = true;
        items_.clear();
        ready_.notifyAll();
    }

    std::optional<Delivery> pop() EXCLUDES(mutex_)
    {
        base::MutexLock lock(mutex_);
        ready_.wait(lock, [&]() REQUIRES(mutex_) { return ended_ || !items_.empty(); });
        if (items_.empty())
            return std::nullopt;
        Delivery delivery = std::move(items_.front());
        items_.pop_front();
        return delivery;
    }

private:
    base::Mutex mutex_;
    base::ConditionVariable ready_;
    std::deque<Delivery> items_ GUARDED_BY(mutex_);
    bool ended_ GUARDED_BY(mutex_) = false;
};

// The deliveries of one subscription, in arrival order. The stream ends when
// its channel or connection closes or when the broker cancels the consumer.
//
// Thread-safe, but meant for one reader.
class DeliveryStream {
public:
    DeliveryStream(std::shared_ptr<DeliveryBuffer> buffer, std::shared_ptr<DeliveryChannel> channel,
                   std::string consumerTag)
        : buffer_(std::move(buffer)), channel_(std::move(channel)), consumerTag_(std::move(consumerTag))
    {
    }

    // Waits for the next delivery; nothing once the stream has ended.
    std::optional<Delivery> next()
    {
        std::optional<Delivery> delivery = buffer_->pop();
        if (delivery)
            delivery->channel = channel_;
        return delivery;
    }

    const std::string& consumerTag() const { return consumerTag_; }

private:
    std::shared_ptr<DeliveryBuffer> buffer_;
    std::shared_ptr<DeliveryChannel> channel_;  // shared by the stream's deliveries
    std::string consumerTag_;
};

}  // namespace tavix::broker::internal
