#include "broker/internal/amqp_codec.h"

#include <cstdint>
#include <limits>
#include <memory>

#include "broker/internal/amqp_error.h"

namespace tavix::broker::internal {
namespace {

// A rabbitmq-c memory pool for the duration of one decoding.
class Pool {
public:
    Pool() { init_amqp_pool(&pool_, 4096); }
    ~Pool() { empty_amqp_pool(&pool_); }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    amqp_pool_t* get() { return &pool_; }

private:
    amqp_pool_t pool_{};
};

base::Error kindError(std::string_view key, std::string_view what)
{
    return base::Error{"field table entry '" + std::string(key) + "': " + std::string(what)};
}

base::Result<FieldValue> valueOf(std::string_view key, const amqp_field_value_t& field)
{
    const auto& v = field.value;
    switch (field.kind) {
    case AMQP_FIELD_KIND_BOOLEAN:
        return FieldValue{v.boolean != 0};
    case AMQP_FIELD_KIND_I8:
        return FieldValue{std::int64_t{v.i8}};
    case AMQP_FIELD_KIND_U8:
        return FieldValue{std::int64_t{v.u8}};
    case AMQP_FIELD_KIND_I16:
        return FieldValue{std::int64_t{v.i16}};
    case AMQP_FIELD_KIND_U16:
        return FieldValue{std::int64_t{v.u16}};
    case AMQP_FIELD_KIND_I32:
        return FieldValue{std::int64_t{v.i32}};
    case AMQP_FIELD_KIND_U32:
        return FieldValue{std::int64_t{v.u32}};
    case AMQP_FIELD_KIND_I64:
        return FieldValue{std::int64_t{v.i64}};
    case AMQP_FIELD_KIND_U64:
        if (v.u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return base::fail(kindError(key, "unsigned value out of range"));
        return FieldValue{static_cast<std::int64_t>(v.u64)};
    case AMQP_FIELD_KIND_UTF8:
    case AMQP_FIELD_KIND_BYTES:
        return FieldValue{textOf(v.bytes)};
    default:
        return base::fail(kindError(key, "unsupported value kind " + std::to_string(field.kind)));
    }
}

}  // namespace

amqp_bytes_t bytesOf(const std::string& text)
{
    amqp_bytes_t bytes;
    bytes.len = text.size();
    bytes.bytes = const_cast<char*>(text.data());
    return bytes;
}

std::string textOf(const amqp_bytes_t& bytes)
{
    if (bytes.len == 0)
        return {};
    return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

TableView::TableView(const Table& table)
{
    entries_.reserve(table.size());
    for (const auto& [key, value] : table) {
        amqp_table_entry_t entry{};
        entry.key = bytesOf(key);
        if (const auto* text = std::get_if<std::string>(&value)) {
            entry.value.kind = AMQP_FIELD_KIND_UTF8;
            entry.value.value.bytes = bytesOf(*text);
        } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
            entry.value.kind = AMQP_FIELD_KIND_I64;
            entry.value.value.i64 = *number;
        } else {
            entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
            entry.value.value.boolean = std::get<bool>(value) ? 1 : 0;
        }
        entries_.push_back(entry);
    }
    table_.num_entries = static_cast<int>(entries_.size());
    table_.entries = entries_.empty() ? nullptr : entries_.data();
}

PropertiesView::PropertiesView(const Properties& properties)
{
    if (properties.contentType) {
        props_._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
        props_.content_type = bytesOf(*properties.contentType);
    }
    if (properties.correlationId) {
        props_._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
        props_.correlation_id = bytesOf(*properties.correlationId);
    }
    if (properties.replyTo) {
        props_._flags |= AMQP_BASIC_REPLY_TO_FLAG;
        props_.reply_to = bytesOf(*properties.replyTo);
    }
    if (properties.deliveryMode) {
        props_._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
        props_.delivery_mode = *properties.deliveryMode;
    }
    if (properties.messageId) {
        props_._flags |= AMQP_BASIC_MESSAGE_ID_FLAG;
        props_.message_id = bytesOf(*properties.messageId);
    }
}

Properties propertiesOf(const amqp_basic_properties_t& props)
{
    Properties properties;
    if (props._flags & AMQP_BASIC_CONTENT_TYPE_FLAG)
        properties.contentType = textOf(props.content_type);
    if (props._flags & AMQP_BASIC_CORRELATION_ID_FLAG)
        properties.correlationId = textOf(props.correlation_id);
    if (props._flags & AMQP_BASIC_REPLY_TO_FLAG)
        properties.replyTo = textOf(props.reply_to);
    if (props._flags & AMQP_BASIC_DELIVERY_MODE_FLAG)
        properties.deliveryMode = props.delivery_mode;
    if (props._flags & AMQP_BASIC_MESSAGE_ID_FLAG)
        properties.messageId = textOf(props.message_id);
    return properties;
}

base::Result<Table> tableOf(const amqp_table_t& table)
{
    Table out;
    for (int i = 0; i < table.num_entries; ++i) {
        const amqp_table_entry_t& entry = table.entries[i];
        std::string key = textOf(entry.key);
        base::Result<FieldValue> value = valueOf(key, entry.value);
        if (!value)
            return base::fail(std::move(value.error()));
        if (out.contains(key))
            return base::fail(kindError(key, "key given twice"));
        out.emplace(std::move(key), std::move(*value));
    }
    return out;
}

base::Result<std::string> encodeTable(const Table& table)
{
    // Key (1 + n), kind (1), value (at most 4 + n for text, 8 for numbers).
    std::size_t size = 4;
    for (const auto& [key, value] : table) {
        // A key is a short string: rabbitmq-c would write only the low byte
        // of a longer key's length, and the table would read back as another.
        if (key.size() > 255)
            return base::fail(statusError(AMQP_STATUS_INVALID_PARAMETER, "a field table key longer than 255 bytes"));
        size += 1 + key.size() + 1 + 8;
        if (const auto* text = std::get_if<std::string>(&value))
            size += 4 + text->size();
    }
    std::string wire(size, '\0');
    TableView view(table);
    amqp_table_t input = view.get();
    amqp_bytes_t buffer = bytesOf(wire);
    std::size_t offset = 0;
    if (int status = amqp_encode_table(buffer, &input, &offset); status != AMQP_STATUS_OK)
        return base::fail(statusError(status, "encoding a field table"));
    wire.resize(offset);
    return wire;
}

base::Result<Table> decodeTable(std::string_view wire)
{
    std::string copy(wire);  // rabbitmq-c wants a mutable buffer
    Pool pool;
    amqp_table_t table{};
    std::size_t offset = 0;
    if (int status = amqp_decode_table(bytesOf(copy), pool.get(), &table, &offset); status != AMQP_STATUS_OK)
        return base::fail(statusError(status, "decoding a field table"));
    if (offset != copy.size())
        return base::fail(statusError(AMQP_STATUS_BAD_AMQP_DATA, "decoding a field table: bytes after its end"));
    return tableOf(table);
}

base::Result<std::string> encodeProperties(const Properties& properties)
{
    // Flag word (2), then per text property 1 + n and the delivery mode (1).
    std::size_t size = 2 + 1;
    const auto texts = {&properties.contentType, &properties.correlationId, &properties.replyTo, &properties.messageId};
    for (const auto* text : texts)
        if (*text)
            size += 1 + (*text)->size();
    for (const auto* text : texts)
        if (*text && (*text)->size() > 255)
            return base::fail(statusError(AMQP_STATUS_INVALID_PARAMETER, "a property longer than 255 bytes"));
    std::string wire(size, '\0');
    PropertiesView view(properties);
    amqp_basic_properties_t props = view.get();
    const int written = amqp_encode_properties(AMQP_BASIC_CLASS, &props, bytesOf(wire));
    if (written < 0)
        return base::fail(statusError(written, "encoding message properties"));
    wire.resize(static_cast<std::size_t>(written));
    return wire;
}

base::Result<Properties> decodeProperties(std::string_view wire)
{
    std::string copy(wire);
    Pool pool;
    void* decoded = nullptr;
    if (int status = amqp_decode_properties(AMQP_BASIC_CLASS, pool.get(), bytesOf(copy), &decoded);
        status != AMQP_STATUS_OK)
        return base::fail(statusError(status, "decoding message properties"));
    return propertiesOf(*static_cast<const amqp_basic_properties_t*>(decoded));
}

}  // namespace tavix::broker::internal
