#pragma once

#include <memory>
#include <string>

#include "broker/queue_server.h"
#include "peripheral/peripheral.h"
#include "peripheral/tools.h"

// The request dispatch of a peripheral's queue: what a request on the queue
// "%d-%s-%s" does with the record it serves.
namespace tavix::peripheral {

// A drawer answers "open" and "status" (exact text) and ignores any other
// request; a printer prints the request; an untyped record does nothing.
// `progress` goes to Print.
[[nodiscard]] broker::Reply Action(const Peripheral& record, const PeripheralTools& tools, const std::string& arg,
                                   const broker::RequestProgress* progress = nullptr);

// The request handler for Serve bound to `record`, which the handler owns,
// and to a copy of `tools`.
[[nodiscard]] broker::RequestHandler requestHandler(std::shared_ptr<const Peripheral> record, PeripheralTools tools);
// The same, passing each request's progress record on to Print (what the
// agent serves a peripheral's queue with).
[[nodiscard]] broker::ProgressRequestHandler progressRequestHandler(std::shared_ptr<const Peripheral> record,
                                                                    PeripheralTools tools);

}  // namespace tavix::peripheral
