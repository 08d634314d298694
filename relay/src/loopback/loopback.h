// The in-process transport: two connected ends. A request whose caller waits for the reply is
// served on the caller's own thread (up to a nesting depth); the rest on the receiving end's
// worker threads.
#pragma once

#include <memory>
#include <utility>

#include <relay/transport.h>

namespace vexo::basekit::relay::detail {

// Two connected, not yet started ends.
std::pair<std::shared_ptr<Ipc::DataConnection>, std::shared_ptr<Ipc::DataConnection>>
MakeLoopbackTransports();

}  // namespace vexo::basekit::relay::detail
