#include "broker/internal/amqp_error.h"

#include <string>

namespace tavix::broker::internal {
namespace {

std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string_view bytesView(const amqp_bytes_t& bytes)
{
    return {static_cast<const char*>(bytes.bytes), bytes.len};
}

}  // namespace

base::Error notOpenError()
{
    return exceptionError(kChannelError, "channel/connection is not open");
}

base::Error exceptionError(int replyCode, std::string_view replyText)
{
    return base::Error::broker("Exception (" + std::to_string(replyCode) + ") Reason: " + quoted(replyText), replyCode);
}

base::Error statusError(int status, std::string_view context)
{
    std::string text = amqp_error_string2(status);
    if (!context.empty())
        text = std::string(context) + ": " + text;
    return base::Error{std::move(text)};
}

base::Error replyError(const amqp_rpc_reply_t& reply)
{
    switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
        return base::Error{"unexpected successful reply"};
    case AMQP_RESPONSE_NONE:
        return base::Error{"missing RPC reply"};
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return statusError(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
        break;
    }
    switch (reply.reply.id) {
    case AMQP_CONNECTION_CLOSE_METHOD: {
        const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
        return exceptionError(close->reply_code, bytesView(close->reply_text));
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
        const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
        return exceptionError(close->reply_code, bytesView(close->reply_text));
    }
    default:
        return base::Error{"unexpected method " + std::to_string(reply.reply.id) + " in reply"};
    }
}

}  // namespace tavix::broker::internal
