/*
 * Makes one request over a connection opened just for it and decodes the reply into holdings, with
 * failures on the way turned into text in error, whose emptiness decides the result.
 */
#include "holdings_query.h"

#include <exception>
#include <memory>

#include <relay/connection_handler.h>
#include <relay/connector.h>
#include <relay/errors.h>
#include <relay/marshallers.h>

namespace depotctl {

namespace relay = vexo::basekit::relay;

bool AskHoldings(const std::string& address, depotd::admin::Holdings& holdings,
                 std::string& error) {
    auto connector = std::make_shared<relay::Connector>();
    std::shared_ptr<relay::ConnectionHandler> connection;
    try {
        // The socket of the same process as the status: no other server of that name.
        connection = connector->ConnectImpl(depotd::admin::kServerName, "unix:" + address,
                                            {depotd::admin::kModule});
        // The size adds up the three values encoded below, so a field added or retyped there must
        // change here too.
        std::shared_ptr<relay::ByteStream> request = connection->Allocate(
            relay::IntMarshaller::SizeOf(0) + relay::ByteMarshaller::SizeOf(0) +
            relay::IntMarshaller::SizeOf(0));
        relay::IntMarshaller::Encode(request, 0, connection);  // the registered object
        relay::ByteMarshaller::Encode(request, connection->GetModuleId(depotd::admin::kModule),
                                      connection);
        relay::IntMarshaller::Encode(request, depotd::admin::kHoldingsMethod, connection);
        std::shared_ptr<relay::ByteStream> reply = connection->Send(std::move(request), true);
        if (!reply) {
            error = "no answer";
            connection->Free(std::move(reply));
            connection->Close();
            return false;
        }
        // Caught apart from the outer handler so that a reply that does not decode is still freed.
        try {
            holdings = depotd::admin::Decode(reply, connection);
        } catch (const relay::StreamError& bad) {
            error = std::string("the answer does not decode: ") + bad.what();
        }
        connection->Free(std::move(reply));
    } catch (const std::exception& failed) {
        error = failed.what();
    }
    // Null when ConnectImpl threw.
    if (connection) connection->Close();
    // The caller must pass error in empty: text left from an earlier attempt would turn a good
    // answer into false.
    return error.empty();
}

}  // namespace depotctl
