/*
 * Routes one request body to the operation that the record's type flags select, and wraps that
 * routing in closures a queue server can hold. Both closures go through Action and differ only in
 * whether a progress record reaches it.
 */
#include "peripheral/action.h"

#include <utility>

namespace tavix::peripheral {

broker::Reply Action(const Peripheral& record, const PeripheralTools& tools, const std::string& arg,
                     const broker::RequestProgress* progress)
{
    // Tested before CanPrint, so a drawer's request never reaches Print: "Open" with a capital
    // gets the empty reply.
    if (record.IsCashDrawer) {
        if (arg == "open")
            return record.CashDrawerOpen(tools, arg);
        if (arg == "status")
            return record.CashDrawerStatus(tools, arg);
        return {};
    }
    if (record.CanPrint)
        return record.Print(tools, arg, progress);
    return {};
}

broker::RequestHandler requestHandler(std::shared_ptr<const Peripheral> record, PeripheralTools tools)
{
    return [record = std::move(record), tools = std::move(tools)](const std::string& body) {
        return Action(*record, tools, body);
    };
}

broker::ProgressRequestHandler progressRequestHandler(std::shared_ptr<const Peripheral> record, PeripheralTools tools)
{
    return [record = std::move(record), tools = std::move(tools)](const std::string& body,
                                                                  const broker::RequestProgress& progress) {
        return Action(*record, tools, body, &progress);
    };
}

}  // namespace tavix::peripheral
