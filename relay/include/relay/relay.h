// The messaging runtime: message buffers, primitive encodings, connections with their proxy and
// stub tables, and connectors. The helpers for tests are in <relay/testing.h>.
#pragma once

#include <relay/bytestream.h>
#include <relay/call_timeout.h>
#include <relay/calling_peer.h>
#include <relay/connection_handler.h>
#include <relay/connector.h>
#include <relay/errors.h>
#include <relay/in_process.h>
#include <relay/marshallers.h>
#include <relay/objects.h>
#include <relay/settings.h>
#include <relay/status.h>
#include <relay/transport.h>
