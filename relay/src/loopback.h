// The in-process transport: two connected ends whose requests are served on the receiving end's
// own worker threads.
#pragma once

#include <memory>
#include <utility>

#include <relay/transport.h>

namespace vexo::basekit::relay::detail {

// Two connected, not yet started ends.
std::pair<std::shared_ptr<Ipc::DataConnection>, std::shared_ptr<Ipc::DataConnection>>
MakeLoopbackTransports();

}  // namespace vexo::basekit::relay::detail
