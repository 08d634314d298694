// The ids of a module list on a connection: module i has the id i + 1 (0 names no module).
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vexo::basekit::relay::detail {

inline std::vector<std::pair<std::string, unsigned char>> NumberModules(
    std::vector<std::string> modules) {
    // Ids are one byte on the wire.
    if (modules.size() > 255)
        throw std::invalid_argument("a connection carries at most 255 modules");
    std::vector<std::pair<std::string, unsigned char>> ids;
    ids.reserve(modules.size());
    for (std::size_t i = 0; i < modules.size(); ++i) {
        ids.emplace_back(std::move(modules[i]), static_cast<unsigned char>(i + 1));
    }
    return ids;
}

}  // namespace vexo::basekit::relay::detail
