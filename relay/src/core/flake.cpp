#include "core/flake.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>

#include <kio/environment.h>

namespace vexo::basekit::relay::detail {

bool Flake::FromEnvironment() {
    return kio::Environment("RELAY_TEST_FLAKE") == "1";
}

void Flake::Shake() {
    // Seeded per thread, so that the threads do not shake in step.
    thread_local std::minstd_rand random(
        static_cast<std::uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id())));
    const std::uint32_t draw = random() % 8;
    if (draw < 3) return;  // most hand-offs go on at once
    if (draw < 6) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(1 + random() % 20));
}

}  // namespace vexo::basekit::relay::detail
