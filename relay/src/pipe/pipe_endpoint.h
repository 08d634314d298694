// Where a server listens on Windows: the pipe \\.\pipe\relay-<user>-<name>. With a runtime
// directory other than the default one (RELAY_RUNTIME_DIR), the pipe's name carries a digest
// of that directory too, \\.\pipe\relay-<user>-<digest>-<name>, so that separate runtime
// directories keep their servers apart as they do on Unix. NAME is made of letters, digits,
// '.', '_' and '-' only.
#pragma once

#include <memory>
#include <string>

namespace vexo::basekit::relay::detail {

// The pipe of server `serverName`, or a std::runtime_error for a name that cannot name one.
std::string PipePath(const std::string& serverName);

// The pipe that a connect string names: empty for the server's own pipe, "pipe:NAME" for the
// pipe of server NAME, "pipe:\\.\pipe\..." for that pipe. Throws std::runtime_error.
std::string PipeOfConnectString(const std::string& serverName, const std::string& connectString);

// Whether a pipe of that path exists (in this process or another).
bool PipeExists(const std::string& path);

// Marks the pipe `path` as this process's own for as long as the result is held (by a listener
// and by each of its connections, until its handle is closed). A server registering a name
// again while earlier instances of its own still live joins them; any other existing pipe of
// that name belongs to someone else.
std::shared_ptr<void> HoldPipeName(const std::string& path);
bool HoldsPipeName(const std::string& path);

}  // namespace vexo::basekit::relay::detail
