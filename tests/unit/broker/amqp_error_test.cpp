/*
 * Checks how failures reported by the rabbitmq-c client become a base::Error. An exception from
 * the broker keeps its reply code and text, while a library failure takes the library's own text
 * and reply code 0. The replies are filled in by hand, so no broker is needed.
 */
#include <gtest/gtest.h>

#include "broker/internal/amqp_error.h"

namespace tavix::broker::internal {
namespace {

TEST(AmqpError, NotOpenIsTheChannelErrorWithItsReason)
{
    base::Error error = notOpenError();
    EXPECT_EQ(error.text(), "Exception (504) Reason: \"channel/connection is not open\"");
    EXPECT_EQ(error.brokerReplyCode(), 504);
}

TEST(AmqpError, BrokerExceptionsKeepTheirReplyCodeAndQuoteTheirText)
{
    amqp_channel_close_t close{};
    close.reply_code = 404;
    const std::string text = "NOT_FOUND - no queue 'a\"b' in vhost '/'";
    // amqp_bytes_t is just a length and a non-const pointer, hence the cast; text must outlive the
    // replyError call.
    close.reply_text = amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
    amqp_rpc_reply_t reply{};
    reply.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
    reply.reply.id = AMQP_CHANNEL_CLOSE_METHOD;
    // decoded is an untyped pointer whose real type follows from reply.id, so the two must be set
    // to match.
    reply.reply.decoded = &close;

    base::Error error = replyError(reply);
    EXPECT_EQ(error.text(), "Exception (404) Reason: \"NOT_FOUND - no queue 'a\\\"b' in vhost '/'\"");
    EXPECT_EQ(error.brokerReplyCode(), 404);
}

TEST(AmqpError, LibraryFailuresCarryTheLibrarysTextAndNoReplyCode)
{
    amqp_rpc_reply_t reply{};
    reply.reply_type = AMQP_RESPONSE_LIBRARY_EXCEPTION;
    reply.library_error = AMQP_STATUS_HEARTBEAT_TIMEOUT;
    base::Error error = replyError(reply);
    EXPECT_EQ(error.text(), amqp_error_string2(AMQP_STATUS_HEARTBEAT_TIMEOUT));
    EXPECT_EQ(error.brokerReplyCode(), 0);

    EXPECT_EQ(statusError(AMQP_STATUS_SOCKET_ERROR, "dial 10.0.0.1:5672").text(),
              std::string("dial 10.0.0.1:5672: ") + amqp_error_string2(AMQP_STATUS_SOCKET_ERROR));
}

}  // namespace
}  // namespace tavix::broker::internal
