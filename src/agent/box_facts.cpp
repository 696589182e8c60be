/*
 * Keeps the latest facts the agent gathers behind one mutex. Each writer replaces what was held
 * before, so there is no history, except that answers are kept one per queue. Readers get copies,
 * and nothing they hold points into guarded data; until the first write of a kind they get
 * nullopt.
 */
#include "agent/box_facts.h"

#include "base/mutex.h"

namespace tavix::agent {

std::chrono::seconds BoxFacts::uptime() const
{
    // Measured on the steady clock, so setting the wall clock does not change it; the cast
    // truncates, so 59.9 s reads as 59.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedSteady_);
}

void BoxFacts::healthChecked(bool ok)
{
    base::MutexLock lock(mutex_);
    health_ = Outcome{Clock::now(), {}, ok ? std::string() : std::string("no 200 answer to GET /health")};
}

void BoxFacts::registered(std::string what, std::string error)
{
    base::MutexLock lock(mutex_);
    registration_ = Outcome{Clock::now(), std::move(what), std::move(error)};
}

void BoxFacts::passDone(Pass pass)
{
    base::MutexLock lock(mutex_);
    pass_ = std::move(pass);
}

void BoxFacts::answered(const std::string& queue, const std::string& reply)
{
    // Cut and copied before the lock is taken, to hold it briefly; a 100-byte reply keeps its
    // first 64 bytes.
    Answer answer{Clock::now(), reply.substr(0, kMaxReplyBytes)};
    base::MutexLock lock(mutex_);
    answers_[queue] = std::move(answer);
}

std::optional<BoxFacts::Outcome> BoxFacts::lastHealthCheck() const
{
    base::MutexLock lock(mutex_);
    return health_;
}

std::optional<BoxFacts::Outcome> BoxFacts::lastRegistration() const
{
    base::MutexLock lock(mutex_);
    return registration_;
}

std::optional<BoxFacts::Pass> BoxFacts::lastPass() const
{
    base::MutexLock lock(mutex_);
    return pass_;
}

std::optional<BoxFacts::Answer> BoxFacts::lastAnswer(const std::string& queue) const
{
    base::MutexLock lock(mutex_);
    auto found = answers_.find(queue);
    if (found == answers_.end())
        return std::nullopt;
    return found->second;
}

}  // namespace tavix::agent
