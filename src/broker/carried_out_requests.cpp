#include "broker/carried_out_requests.h"

#include <openssl/evp.h>

#include <cstdint>

#include "base/byte_order.h"
#include "base/log.h"
#include "base/mutex.h"

namespace tavix::broker {
namespace {

// Reply texts over this size are not recorded, which keeps the journal well
// under its read bound; requests are commands and texts to print, answered
// in a few bytes.
constexpr std::size_t kMaxRecordedReply = 4096;

std::string hexDigest(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0xF]);
    }
    return out;
}

// Record: three length-prefixed fields (4 bytes little-endian each): queue,
// identity, reply.
void putField(std::string& out, const std::string& field)
{
    base::appendLittleEndian32(out, static_cast<std::uint32_t>(field.size()));
    out += field;
}

bool getField(std::string_view& in, std::string& field)
{
    if (in.size() < 4)
        return false;
    const std::uint32_t size = base::readLittleEndian32(in);
    in.remove_prefix(4);
    if (in.size() < size)
        return false;
    field.assign(in.substr(0, size));
    in.remove_prefix(size);
    return true;
}

std::string encode(const std::string& queue, const std::string& identity, const std::string& reply)
{
    std::string out;
    putField(out, queue);
    putField(out, identity);
    putField(out, reply);
    return out;
}

// Record of a started mark or its removal: four fields, the fourth saying
// which (a carried-out request has three).
constexpr std::string_view kStartedKind = "started";
constexpr std::string_view kUnmarkedKind = "unmarked";

std::string encodeMark(const std::string& queue, const std::string& identity, const std::string& note,
                       std::string_view kind)
{
    std::string out = encode(queue, identity, note);
    putField(out, std::string(kind));
    return out;
}

}  // namespace

std::string requestIdentity(const Delivery& request)
{
    const std::string_view messageId = request.messageId ? std::string_view(*request.messageId) : "";
    const std::string_view correlationId = request.correlationId ? std::string_view(*request.correlationId) : "";
    if (messageId.empty() && correlationId.empty())
        return {};
    const std::string digest = hexDigest(request.body);
    if (digest.empty())
        return {};  // no digest, no identity: carried out rather than mistaken for another
    // "c:<digest>:<correlation id>" for a request with a correlation id only
    // (as journals written before message ids took part hold them), else
    // "d:<digest>:<length of the correlation id>:<correlation id><message id>".
    // The digest holds no ':', so each form reads back one way only.
    std::string identity = messageId.empty() ? "c:" : "d:";
    identity += digest;
    identity += ':';
    if (!messageId.empty()) {
        identity += std::to_string(correlationId.size());
        identity += ':';
    }
    identity += correlationId;
    identity += messageId;
    return identity;
}

CarriedOutRequests::CarriedOutRequests(const std::filesystem::path& path, Options options) : options_(options)
{
    std::vector<std::string> records;
    base::Result<base::Journal> journal = base::Journal::open(path, options.maxJournalBytes, records);
    if (!journal) {
        base::log::failuref("Carried-out requests are kept in memory only: %s", journal.error().text().c_str());
        return;
    }
    base::MutexLock lock(mutex_);
    journal_ = std::move(*journal);
    // Each queue's last record decides; older ones (journals written before
    // only the last one counted hold up to 16 a queue) are history.
    for (const std::string& bytes : records) {
        std::string_view in(bytes);
        std::string queue;
        Last last;
        if (getField(in, queue) && getField(in, last.identity) && getField(in, last.reply) && in.empty()) {
            // Its outcome was recorded after its started mark.
            if (auto mark = startedByQueue_.find(queue);
                mark != startedByQueue_.end() && !last.identity.empty() && mark->second.identity == last.identity)
                startedByQueue_.erase(mark);
            last_[queue] = std::move(last);
        } else {
            (void)readMark(bytes);
        }
    }
    journalRecords_ = records.size();
    std::size_t unsettled = 0;
    for (const auto& [queue, last] : last_)
        unsettled += last.identity.empty() ? 0 : 1;
    compactAt_ = unsettled + options.compactAfter;
    if (journalRecords_ > unsettled + options.compactAfter / 2)
        compact();
}

CarriedOutRequests::Summary CarriedOutRequests::summary() const
{
    base::MutexLock lock(mutex_);
    std::size_t requests = 0;
    for (const auto& [queue, last] : last_)
        requests += last.identity.empty() ? 0 : 1;
    return {journal_.has_value(), requests + startedByQueue_.size()};
}

std::optional<std::string> CarriedOutRequests::reply(const std::string& queue, const std::string& identity) const
{
    if (identity.empty())
        return std::nullopt;
    base::MutexLock lock(mutex_);
    auto it = last_.find(queue);
    if (it == last_.end() || it->second.identity != identity)
        return std::nullopt;
    return it->second.reply;
}

void CarriedOutRequests::remember(const std::string& queue, const std::string& identity, const std::string& reply)
{
    if (reply.size() > kMaxRecordedReply) {
        base::log::failuref("Carried-out request on queue %s not recorded: its reply has %zu bytes", queue.c_str(),
                            reply.size());
        settle(queue);
        return;
    }
    base::MutexLock lock(mutex_);
    // A request without an identity is never answered from the record; it
    // only settles the one before it.
    record(queue, identity.empty() ? Last{} : Last{identity, reply});
}

void CarriedOutRequests::settle(const std::string& queue)
{
    base::MutexLock lock(mutex_);
    record(queue, Last{});
}

void CarriedOutRequests::record(const std::string& queue, Last last)
{
    // The request's outcome is known now: its started mark has done its job.
    if (auto mark = startedByQueue_.find(queue);
        mark != startedByQueue_.end() && !last.identity.empty() && mark->second.identity == last.identity)
        startedByQueue_.erase(mark);
    Last& current = last_[queue];
    if (last.identity.empty() && current.identity.empty())
        return;  // settled already, on disk too
    current = last;
    if (!journal_)
        return;
    if (base::Status written = journal_->append(encode(queue, last.identity, last.reply)); !written) {
        base::log::failuref("Failed to record a carried-out request: %s", written.error().text().c_str());
        return;
    }
    ++journalRecords_;
    if (journalRecords_ >= compactAt_ && !compacting_)
        compact();
}

// Rewrites the journal with each queue's unsettled record. The new file is
// written and flushed without the lock, so the other queues' requests go on
// meanwhile; what they append is carried over by the finish. A failed
// rewrite is tried again only after as many appends again, not on every
// request.
void CarriedOutRequests::compact()
{
    std::vector<std::string> records;
    for (const auto& [queue, last] : last_)
        if (!last.identity.empty())
            records.push_back(encode(queue, last.identity, last.reply));
    for (const auto& [queue, mark] : startedByQueue_)
        records.push_back(encodeMark(queue, mark.identity, mark.reply, kStartedKind));
    base::Result<base::Journal::Rewrite> rewrite = journal_->startRewrite();
    if (!rewrite) {
        base::log::failuref("Failed to compact the record of carried-out requests: %s", rewrite.error().text().c_str());
        compactAt_ = journalRecords_ + options_.compactAfter;
        return;
    }
    compacting_ = true;
    const std::size_t recordsAtStart = journalRecords_;
    mutex_.unlock();
    (void)rewrite->write(records);  // a failure is reported by the finish
    mutex_.lock();
    const std::size_t appendedMeanwhile = journalRecords_ - recordsAtStart;
    if (base::Status finished = journal_->finishRewrite(std::move(*rewrite)); !finished)
        base::log::failuref("Failed to compact the record of carried-out requests: %s",
                            finished.error().text().c_str());
    else
        journalRecords_ = records.size() + appendedMeanwhile;
    compactAt_ = journalRecords_ + options_.compactAfter;
    compacting_ = false;
}

void CarriedOutRequests::markStarted(const std::string& queue, const std::string& identity, const std::string& note)
{
    base::MutexLock lock(mutex_);
    startedByQueue_[queue] = Last{identity, note};
    appendRecord(encodeMark(queue, identity, note, kStartedKind));
}

std::optional<std::string> CarriedOutRequests::started(const std::string& queue, const std::string& identity) const
{
    base::MutexLock lock(mutex_);
    auto mark = startedByQueue_.find(queue);
    if (mark == startedByQueue_.end() || mark->second.identity != identity)
        return std::nullopt;
    return mark->second.reply;
}

void CarriedOutRequests::unmark(const std::string& queue, const std::string& identity)
{
    base::MutexLock lock(mutex_);
    auto mark = startedByQueue_.find(queue);
    if (mark == startedByQueue_.end() || mark->second.identity != identity)
        return;
    startedByQueue_.erase(mark);
    appendRecord(encodeMark(queue, identity, {}, kUnmarkedKind));
}

void CarriedOutRequests::appendRecord(const std::string& bytes)
{
    if (!journal_)
        return;
    if (base::Status written = journal_->append(bytes); !written) {
        base::log::failuref("Failed to record a request under way: %s", written.error().text().c_str());
        return;
    }
    ++journalRecords_;
    if (journalRecords_ >= compactAt_ && !compacting_)
        compact();
}

bool CarriedOutRequests::readMark(std::string_view in)
{
    std::string queue;
    Last mark;
    std::string kind;
    if (!getField(in, queue) || !getField(in, mark.identity) || !getField(in, mark.reply) || !getField(in, kind) ||
        !in.empty())
        return false;
    if (kind == kStartedKind) {
        startedByQueue_[queue] = std::move(mark);
        return true;
    }
    if (kind == kUnmarkedKind) {
        if (auto found = startedByQueue_.find(queue);
            found != startedByQueue_.end() && found->second.identity == mark.identity)
            startedByQueue_.erase(found);
        return true;
    }
    return false;
}

}  // namespace tavix::broker
