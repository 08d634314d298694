// What the pipelined form (include/depoti/pipelined.h) takes of the proxies' call procedure:
// per row of the method table, its request encoded from the in-arguments and its reply decoded
// into the results, the same code as the synchronous methods run.
#pragma once

#include <memory>
#include <typeinfo>

#include <relay/bytestream.h>
#include <relay/connection_handler.h>

namespace vexo::iface::depoti::pipelined {

// The arguments and results pass as addresses of the method's own types, in order.
struct RowProcedure {
    const std::type_info* method;  // typeid(MethodTag<member>)
    // The proxy behind `object` (the target as the method's interface), or null for an object
    // that is no proxy.
    void* (*proxy)(void* object);
    const std::shared_ptr<relay::ConnectionHandler>& (*connection)(void* proxy);
    // The request, or empty when it is too large to send (reported).
    std::shared_ptr<relay::ByteStream> (*encode)(void* proxy, const void* const* ins);
    // What a reply that comes after its call gave up, or that nobody collects, is given to
    // (empty: it is dropped).
    relay::ConnectionHandler::LateReply (*late)(void* proxy);
    // Decodes `reply` (empty: none came) as the synchronous method does, and gives it back.
    void (*decode)(void* proxy, std::shared_ptr<relay::ByteStream> reply, void* returned,
                   void* const* outs);
    // The results of a call that was never sent: as the synchronous method leaves them.
    void (*unsent)(void* const* outs);
};

// The row of the method tagged `method`, or null.
const RowProcedure* FindRow(const std::type_info& method);

}  // namespace vexo::iface::depoti::pipelined
