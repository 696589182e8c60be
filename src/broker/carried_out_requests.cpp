#include "broker/carried_out_requests.h"

#include <openssl/evp.h>

#include <cstdint>

#include "base/byte_order.h"
#include "base/log.h"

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

}  // namespace

std::string requestIdentity(const Delivery& request)
{
    if (request.messageId && !request.messageId->empty())
        return "m:" + *request.messageId;
    // The correlation id ends at the first ':' that follows it, since the
    // digest holds none.
    std::string identity = "c:";
    identity += hexDigest(request.body);
    identity += ':';
    identity += request.correlationId.value_or("");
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
    std::lock_guard lock(mutex_);
    journal_ = std::move(*journal);
    for (const std::string& bytes : records) {
        std::string_view in(bytes);
        std::string queue;
        Entry entry;
        if (getField(in, queue) && getField(in, entry.identity) && getField(in, entry.reply) && in.empty())
            add(queue, std::move(entry));
    }
    journalRecords_ = records.size();
    compactAt_ = kept_ + options.compactAfter;
    if (journalRecords_ > kept_ + options.compactAfter / 2)
        compact();
}

CarriedOutRequests::Summary CarriedOutRequests::summary() const
{
    std::lock_guard lock(mutex_);
    return {journal_.has_value(), kept_};
}

std::optional<std::string> CarriedOutRequests::reply(const std::string& queue, const std::string& identity) const
{
    std::lock_guard lock(mutex_);
    auto it = byQueue_.find(queue);
    if (it == byQueue_.end())
        return std::nullopt;
    for (auto entry = it->second.rbegin(); entry != it->second.rend(); ++entry)
        if (entry->identity == identity)
            return entry->reply;
    return std::nullopt;
}

void CarriedOutRequests::remember(const std::string& queue, const std::string& identity, const std::string& reply)
{
    if (reply.size() > kMaxRecordedReply) {
        base::log::failuref("Carried-out request on queue %s not recorded: its reply has %zu bytes", queue.c_str(),
                            reply.size());
        return;
    }
    std::lock_guard lock(mutex_);
    add(queue, Entry{identity, reply});
    if (!journal_)
        return;
    if (base::Status written = journal_->append(encode(queue, identity, reply)); !written) {
        base::log::failuref("Failed to record a carried-out request: %s", written.error().text().c_str());
        return;
    }
    ++journalRecords_;
    if (journalRecords_ >= compactAt_)
        compact();
}

void CarriedOutRequests::add(const std::string& queue, Entry entry)
{
    std::deque<Entry>& entries = byQueue_[queue];
    entries.push_back(std::move(entry));
    ++kept_;
    while (entries.size() > options_.perQueue) {
        entries.pop_front();
        --kept_;
    }
}

// A failed rewrite is tried again only after as many appends again, not on
// every request.
void CarriedOutRequests::compact()
{
    std::vector<std::string> records;
    records.reserve(kept_);
    for (const auto& [queue, entries] : byQueue_)
        for (const Entry& entry : entries)
            records.push_back(encode(queue, entry.identity, entry.reply));
    if (base::Status rewritten = journal_->rewrite(records); !rewritten)
        base::log::failuref("Failed to compact the record of carried-out requests: %s",
                            rewritten.error().text().c_str());
    else
        journalRecords_ = records.size();
    compactAt_ = journalRecords_ + options_.compactAfter;
}

}  // namespace tavix::broker
