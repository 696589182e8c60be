#include "broker/internal/queue_claims.h"

namespace tavix::broker {

bool QueueClaims::isLive(const std::string& queue) const
{
    std::lock_guard lock(mutex_);
    auto it = claims_.find(queue);
    return it != claims_.end() && it->second.live;
}

std::optional<QueueClaims::Ticket> QueueClaims::take(const std::string& queue)
{
    std::lock_guard lock(mutex_);
    auto [it, inserted] = claims_.try_emplace(queue, Claim{0, false});
    if (!inserted && it->second.live)
        return std::nullopt;
    it->second = Claim{++lastTicket_, false};
    return it->second.ticket;
}

bool QueueClaims::subscribing(const std::string& queue, Ticket ticket)
{
    std::lock_guard lock(mutex_);
    auto it = claims_.find(queue);
    if (it == claims_.end() || it->second.ticket != ticket)
        return false;
    it->second.live = true;
    return true;
}

void QueueClaims::lapsed(const std::string& queue, Ticket ticket)
{
    std::lock_guard lock(mutex_);
    auto it = claims_.find(queue);
    if (it != claims_.end() && it->second.ticket == ticket)
        it->second.live = false;
}

bool QueueClaims::holds(const std::string& queue, Ticket ticket) const
{
    std::lock_guard lock(mutex_);
    auto it = claims_.find(queue);
    return it != claims_.end() && it->second.ticket == ticket;
}

void QueueClaims::release(const std::string& queue, Ticket ticket)
{
    std::lock_guard lock(mutex_);
    auto it = claims_.find(queue);
    if (it != claims_.end() && it->second.ticket == ticket)
        claims_.erase(it);
}

}  // namespace tavix::broker
