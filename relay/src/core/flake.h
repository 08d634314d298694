// A test-only setting that shakes the hand-offs between threads: with RELAY_TEST_FLAKE=1 in the
// environment (read once), every hand-off point yields or sleeps a few microseconds at random,
// so that the thread sanitizer sees interleavings that a quiet machine never makes. Off, a
// point costs one test of a flag.
#pragma once

namespace vexo::basekit::relay::detail {

class Flake {
public:
    static bool On() {
        static const bool on = FromEnvironment();
        return on;
    }
    // A hand-off: the role, a request or a reply passes to another thread here.
    static void Point() {
        if (On()) Shake();
    }

private:
    static bool FromEnvironment();
    static void Shake();
};

}  // namespace vexo::basekit::relay::detail
