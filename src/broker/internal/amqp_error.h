#pragma once

#include <amqp.h>

#include "base/result.h"

// Every rabbitmq-c status and RPC reply becomes a base::Error here and
// nowhere else.
namespace tavix::broker::internal {

// AMQP reply codes used by this module.
inline constexpr int kReplySuccess = 200;
inline constexpr int kChannelError = 504;

// "Exception (504) Reason: \"channel/connection is not open\"", code 504: the
// error of every operation on a closed channel or connection.
[[nodiscard]] base::Error notOpenError();

// An exception that the broker raised with connection.close or
// channel.close: "Exception (<code>) Reason: \"<text>\"", code = reply code.
[[nodiscard]] base::Error exceptionError(int replyCode, std::string_view replyText);

// A rabbitmq-c status code (negative AMQP_STATUS_*): the library's own text,
// prefixed with `context` when given. Code 0: no AMQP reply code exists.
[[nodiscard]] base::Error statusError(int status, std::string_view context = {});

// A failed RPC reply. For server exceptions the broker's reply code and text;
// for library failures as statusError.
[[nodiscard]] base::Error replyError(const amqp_rpc_reply_t& reply);

}  // namespace tavix::broker::internal
