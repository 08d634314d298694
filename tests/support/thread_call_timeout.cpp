// The runtime's units compiled into a test program read the calling thread's call deadline
// here: the library's SetThreadCallTimeout sets the library's own, which they cannot see. Their
// tests set deadlines on the connection instead.
namespace vexo::basekit::relay::detail {

int ThreadCallTimeoutMs() {
    return -1;
}

}  // namespace vexo::basekit::relay::detail
