#include <depoti/tostring.h>

#include <cstddef>
#include <ostream>
#include <sstream>

#include "depotirecords.h"

namespace vexo::iface::depoti {
namespace {

// Indexed by the enumerator's value.
constexpr const char* kFileTypeNames[] = {"FILETYPE_BITMAP", "FILETYPE_SPOOL", "FILETYPE_JDFJMF"};
constexpr const char* kOpenModeNames[] = {"OPENMODE_WRITE", "OPENMODE_READ",
                                          "OPENMODE_EXCLUSIVEREAD"};
constexpr int kNameCount = 3;

// Each call has a stream of its own with default settings, whatever the caller's streams hold.
template <class T>
std::string Text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Pointers print as the address they hold, never as what they point to.
template <class T>
std::string AddressText(const std::shared_ptr<T>& value) {
    return Text(static_cast<const void*>(value.get()));
}

// The value of the enumerator named exactly by `text`, or -1.
template <std::size_t N>
int FindName(const char* const (&names)[N], const std::string& text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (text == names[i]) return static_cast<int>(i);
    }
    return -1;
}

template <class List, class WriteElement>
std::ostream& WriteList(std::ostream& out, const List& list, WriteElement writeElement) {
    out << '[';
    const char* separator = "";
    for (const auto& element : list) {
        out << separator;
        writeElement(element);
        separator = ", ";
    }
    return out << ']';
}

}  // namespace

template <>
std::string ToString(const unsigned char& value) {
    return Text(value);
}
template <>
std::string ToString(const int& value) {
    return Text(value);
}
template <>
std::string ToString(const long long& value) {
    return Text(value);
}
template <>
std::string ToString(const double& value) {
    return Text(value);
}
template <>
std::string ToString(const bool& value) {
    return Text(value);
}
template <>
std::string ToString(const std::string& value) {
    return Text(value);
}
template <>
std::string ToString(const FileType& value) {
    return Text(value);
}
template <>
std::string ToString(const OpenMode& value) {
    return Text(value);
}
template <>
std::string ToString(const RecoveredFile& value) {
    return Text(value);
}
template <>
std::string ToString(const FilesList& value) {
    return Text(value);
}
template <>
std::string ToString(const std::vector<RecoveredFile>& value) {
    return Text(value);
}
template <>
std::string ToString(const std::shared_ptr<IDepot>& value) {
    return AddressText(value);
}
template <>
std::string ToString(const std::shared_ptr<IFile>& value) {
    return AddressText(value);
}
template <>
std::string ToString(const std::shared_ptr<IFileRecoveryListener>& value) {
    return AddressText(value);
}
template <>
std::string ToString(const std::shared_ptr<IFileRecoverySession>& value) {
    return AddressText(value);
}
template <>
std::string ToString(const std::shared_ptr<IFilesRecoveredListener>& value) {
    return AddressText(value);
}
template <>
std::string ToString(const std::shared_ptr<InterfaceBrokers>& value) {
    return AddressText(value);
}

template <>
FileType FromString(const std::string& text) {
    const int value = FindName(kFileTypeNames, text);
    if (value >= 0) return static_cast<FileType>(value);
    records::Fatal("depoti_tostring.cpp", __LINE__, "vexo::iface::depoti::FromString",
                   "Value is not a FileType: " + text);
    return FILETYPE_BITMAP;
}

template <>
OpenMode FromString(const std::string& text) {
    const int value = FindName(kOpenModeNames, text);
    if (value >= 0) return static_cast<OpenMode>(value);
    records::Fatal("depoti_tostring.cpp", __LINE__, "vexo::iface::depoti::FromString",
                   "Value is not a OpenMode: " + text);
    return OPENMODE_WRITE;
}

std::ostream& operator<<(std::ostream& out, const FileType& value) {
    const int index = value;
    return out << (index >= 0 && index < kNameCount ? kFileTypeNames[index] : "unknown FileType");
}

std::ostream& operator<<(std::ostream& out, const OpenMode& value) {
    const int index = value;
    return out << (index >= 0 && index < kNameCount ? kOpenModeNames[index] : "unknown OpenMode");
}

std::ostream& operator<<(std::ostream& out, const RecoveredFile& value) {
    return out << value.toString();
}

// The numbers follow the caller's stream settings, a base set on it included.
std::ostream& operator<<(std::ostream& out, const FilesList& value) {
    return WriteList(out, value, [&out](int element) { out << element; });
}

std::ostream& operator<<(std::ostream& out, const std::vector<RecoveredFile>& value) {
    return WriteList(out, value,
                     [&out](const RecoveredFile& element) { out << element.toString(); });
}

// The whole text, not the next word; str() neither moves the read position nor touches the
// state flags, so a text naming no enumerator leaves the stream as it was.
std::istream& operator>>(std::istringstream& in, FileType& value) {
    value = FromString<FileType>(in.str());
    return in;
}

std::istream& operator>>(std::istringstream& in, OpenMode& value) {
    value = FromString<OpenMode>(in.str());
    return in;
}

std::string RecoveredFile::toString() const {
    // A stream of its own, so the id stays decimal and the time in the default form even when
    // written into a caller's stream set otherwise.
    std::ostringstream out;
    out << "RecoveredFile"
        << "; id=" << getId() << "; fileName=" << getFileName() << "; fileTime=" << getFileTime();
    return out.str();
}

}  // namespace vexo::iface::depoti
