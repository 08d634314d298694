// For a client team's tests: a fake service registered in the test process, then
// IDepot::Connect(), without a real service of the same name getting in the way.
#pragma once

#include <relay/in_process.h>

#include <depoti/export.h>

namespace vexo::iface::depoti {

// InProcessOnly scope; ... IDepot::RegisterServer(fake) ... IDepot::Connect(): while the scope
// lives, registering opens no endpoint in the runtime directory (so a real service there keeps
// its name and its clients) and Connect() finds only the service registered in this process
// (relay::ConnectError when there is none, rather than reaching the real one).
using relay::InProcessOnly;

}  // namespace vexo::iface::depoti
