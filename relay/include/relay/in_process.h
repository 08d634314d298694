// Keeping this process's servers and their clients to itself, for tests that stand in a fake
// server for a real one of the same name.
#pragma once

#include <relay/export.h>

namespace vexo::basekit::relay {

// While one lives (on any thread), a registration opens no endpoint in the runtime directory,
// and a connect with an empty connect string finds only servers registered in this process
// (ConnectError otherwise): a real server of the same name in the same runtime directory is
// neither refused to nor reached. A registration made meanwhile keeps no endpoint afterwards.
// Scopes nest; connect strings that name an endpoint ("unix:PATH") are not held back.
class RELAY_API InProcessOnly {
public:
    InProcessOnly();
    ~InProcessOnly();
    InProcessOnly(const InProcessOnly&) = delete;
    InProcessOnly& operator=(const InProcessOnly&) = delete;
};

}  // namespace vexo::basekit::relay
