/*
 * Keeps one claim per queue name in a map guarded by mutex_. take() hands out a ticket, and later
 * calls compare it with the stored one, so a server that was replaced changes nothing. A claim
 * turns live in subscribing(), accepted in subscribed() and idle again in lapsed(), until
 * release() erases it.
 */
#include "broker/internal/queue_claims.h"

#include "base/mutex.h"

namespace tavix::broker::internal {

bool QueueClaims::isLive(const std::string& queue) const
{
    base::MutexLock lock(mutex_);
    auto it = claims_.find(queue);
    return it != claims_.end() && it->second.live;
}

std::optional<QueueClaims::Ticket> QueueClaims::take(const std::string& queue)
{
    base::MutexLock lock(mutex_);
    auto [it, inserted] = claims_.try_emplace(queue, Claim{0, false, false});
    if (!inserted && it->second.live)
        return std::nullopt;
    // The new claim is not live before subscribing(), so another take() can still replace it: the
    // first caller gets 1, a second gets 2, and subscribing() with 1 then answers false.
    it->second = Claim{++lastTicket_, false, false};
    return it->second.ticket;
}

bool QueueClaims::subscribing(const std::string& queue, Ticket ticket)
{
    base::MutexLock lock(mutex_);
    auto it = claims_.find(queue);
    if (it == claims_.end() || it->second.ticket != ticket)
        return false;
    it->second.live = true;
    return true;
}

void QueueClaims::subscribed(const std::string& queue, Ticket ticket)
{
    {
        base::MutexLock lock(mutex_);
        auto it = claims_.find(queue);
        if (it == claims_.end() || it->second.ticket != ticket || !it->second.live)
            return;
        it->second.subscribed = true;
    }
    // Sent after the lock is dropped, so woken waiters can take mutex_ at once; all are woken
    // because one condition variable serves every queue.
    subscriptionMade_.notifyAll();
}

void QueueClaims::lapsed(const std::string& queue, Ticket ticket)
{
    base::MutexLock lock(mutex_);
    auto it = claims_.find(queue);
    if (it != claims_.end() && it->second.ticket == ticket) {
        // The entry stays, so holds() remains true until another server takes the queue.
        it->second.live = false;
        it->second.subscribed = false;
    }
}

bool QueueClaims::awaitSubscribed(const std::string& queue, std::chrono::milliseconds timeout) const
{
    base::MutexLock lock(mutex_);
    return subscriptionMade_.waitFor(lock, timeout, [&]() REQUIRES(mutex_) {
        auto it = claims_.find(queue);
        return it != claims_.end() && it->second.subscribed;
    });
}

bool QueueClaims::holds(const std::string& queue, Ticket ticket) const
{
    base::MutexLock lock(mutex_);
    auto it = claims_.find(queue);
    return it != claims_.end() && it->second.ticket == ticket;
}

void QueueClaims::release(const std::string& queue, Ticket ticket)
{
    base::MutexLock lock(mutex_);
    auto it = claims_.find(queue);
    if (it != claims_.end() && it->second.ticket == ticket)
        claims_.erase(it);
}

}  // namespace tavix::broker::internal
