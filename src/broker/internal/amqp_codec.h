#pragma once

#include <amqp.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "broker/types.h"

// Conversions between this module's records (Table, Properties) and
// rabbitmq-c's structures, and their AMQP wire form. Pure functions: no
// connection, no I/O, no shared state.
//
// Thread-safe (reentrant).
namespace tavix::broker::internal {

// rabbitmq-c's view of a byte string. The bytes are not copied: the view
// lives no longer than `text`.
amqp_bytes_t bytesOf(const std::string& text);
std::string textOf(const amqp_bytes_t& bytes);

// An amqp_table_t that points into a Table for as long as both live.
class TableView {
public:
    explicit TableView(const Table& table);
    TableView(const TableView&) = delete;
    TableView& operator=(const TableView&) = delete;

    const amqp_table_t& get() const { return table_; }

private:
    std::vector<amqp_table_entry_t> entries_;
    amqp_table_t table_{};
};

// The amqp_basic_properties_t of `properties`, pointing into it for as long
// as both live.
class PropertiesView {
public:
    explicit PropertiesView(const Properties& properties);
    PropertiesView(const PropertiesView&) = delete;
    PropertiesView& operator=(const PropertiesView&) = delete;

    const amqp_basic_properties_t& get() const { return props_; }

private:
    amqp_basic_properties_t props_{};
};

// The properties of a received message that this agent reads; every other
// property (headers, timestamp, ...) is ignored.
[[nodiscard]] Properties propertiesOf(const amqp_basic_properties_t& props);

// A table received from the wire as a Table: text (long and short strings
// and byte arrays), booleans, and integers of every width that fits a signed
// 64-bit value. Any other kind (nested tables, arrays, floats, decimals,
// timestamps, void), a key that occurs twice or an unsigned value past the
// signed range is an error naming the key.
[[nodiscard]] base::Result<Table> tableOf(const amqp_table_t& table);

// The wire form of a field table (the 32-bit length first), and back. The
// encoder refuses a key longer than 255 bytes (keys are short strings); the
// decoder takes exactly one table and refuses bytes that follow it.
[[nodiscard]] base::Result<std::string> encodeTable(const Table& table);
[[nodiscard]] base::Result<Table> decodeTable(std::string_view wire);

// The wire form of the basic class's property list (the flag word first, as
// in a content header frame after the body size), and back.
[[nodiscard]] base::Result<std::string> encodeProperties(const Properties& properties);
[[nodiscard]] base::Result<Properties> decodeProperties(std::string_view wire);

}  // namespace tavix::broker::internal
