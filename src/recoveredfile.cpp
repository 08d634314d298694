#include <depoti/types.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace vexo::iface::depoti {
namespace {

// The one way a RecoveredFile gets a second implementation: a fresh block, never a shared one.
std::shared_ptr<RecoveredFileImpl> CopyImplementation(const RecoveredFileImpl& source) {
    return std::make_shared<RecoveredFileImpl>(source.id, source.fileName, source.fileTime);
}

}  // namespace

RecoveredFileImpl::RecoveredFileImpl(int fileId, std::string name, double time)
    : id(fileId), fileName(std::move(name)), fileTime(time) {}

RecoveredFileImpl::~RecoveredFileImpl() = default;

RecoveredFile::RecoveredFile()
    : copy(&CopyImplementation), impl(std::make_shared<RecoveredFileImpl>()) {}

RecoveredFile::RecoveredFile(int id, std::string fileName, double fileTime)
    : copy(&CopyImplementation),
      impl(std::make_shared<RecoveredFileImpl>(id, std::move(fileName), fileTime)) {}

// A moved-from source has no implementation, and neither has its copy.
RecoveredFile::RecoveredFile(const RecoveredFile& other)
    : copy(other.copy), impl(other.impl ? other.copy(*other.impl) : nullptr) {}

RecoveredFile::RecoveredFile(RecoveredFile&& other) noexcept
    : copy(other.copy), impl(std::move(other.impl)) {}

RecoveredFile::~RecoveredFile() = default;

RecoveredFile& RecoveredFile::operator=(const RecoveredFile& other) {
    if (this == &other) return *this;
    // Copy first: if the allocation throws, this object keeps its old implementation.
    std::shared_ptr<RecoveredFileImpl> fresh = other.impl ? other.copy(*other.impl) : nullptr;
    copy = other.copy;
    impl = std::move(fresh);
    return *this;
}

RecoveredFile& RecoveredFile::operator=(RecoveredFile&& other) noexcept {
    if (this == &other) return *this;
    copy = other.copy;
    impl = std::move(other.impl);
    return *this;
}

int RecoveredFile::getId() const {
    return impl->id;
}

void RecoveredFile::setId(int id) {
    impl->id = id;
}

std::string RecoveredFile::getFileName() const {
    return impl->fileName;
}

void RecoveredFile::setFileName(std::string fileName) {
    impl->fileName = std::move(fileName);
}

double RecoveredFile::getFileTime() const {
    return impl->fileTime;
}

void RecoveredFile::setFileTime(double fileTime) {
    impl->fileTime = fileTime;
}

bool RecoveredFile::equals(const RecoveredFile& other) const {
    // Floating-point equality on purpose: NaN equals nothing, 0.0 equals -0.0.
    return impl->id == other.impl->id && impl->fileName == other.impl->fileName &&
           impl->fileTime == other.impl->fileTime;
}

bool RecoveredFile::lessThan(const RecoveredFile& other) const {
    if (impl->id != other.impl->id) return impl->id < other.impl->id;
    const std::string& mine = impl->fileName;
    const std::string& theirs = other.impl->fileName;
    if (mine != theirs) {
        // memcmp compares the bytes as unsigned char, so names with bytes above 0x7F sort last
        // whatever the signedness of char.
        const int order =
            std::memcmp(mine.data(), theirs.data(), std::min(mine.size(), theirs.size()));
        if (order != 0) return order < 0;
        return mine.size() < theirs.size();
    }
    return impl->fileTime < other.impl->fileTime;
}

bool operator==(const RecoveredFile& a, const RecoveredFile& b) {
    return a.equals(b);
}
bool operator!=(const RecoveredFile& a, const RecoveredFile& b) {
    return !a.equals(b);
}
bool operator<(const RecoveredFile& a, const RecoveredFile& b) {
    return a.lessThan(b);
}
bool operator>(const RecoveredFile& a, const RecoveredFile& b) {
    return b.lessThan(a);
}
bool operator<=(const RecoveredFile& a, const RecoveredFile& b) {
    return !b.lessThan(a);
}
bool operator>=(const RecoveredFile& a, const RecoveredFile& b) {
    return !a.lessThan(b);
}

}  // namespace vexo::iface::depoti
