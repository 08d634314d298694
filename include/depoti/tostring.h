// Text forms of the interface's types, for logs and traces, and parsing of the enumerations.
#pragma once

#include <iosfwd>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <depoti/export.h>
#include <depoti/interfaces.h>
#include <depoti/types.h>

namespace vexo::iface::depoti {

struct InterfaceBrokers;

// Provided for unsigned char, int, long long, double, bool, std::string, FileType, OpenMode,
// RecoveredFile, FilesList, std::vector<RecoveredFile>, the shared pointers of the five
// interfaces and std::shared_ptr<InterfaceBrokers>.
template <class T>
std::string ToString(const T& value);

template <>
DEPOTI_API std::string ToString(const unsigned char& value);
template <>
DEPOTI_API std::string ToString(const int& value);
template <>
DEPOTI_API std::string ToString(const long long& value);
template <>
DEPOTI_API std::string ToString(const double& value);
template <>
DEPOTI_API std::string ToString(const bool& value);
template <>
DEPOTI_API std::string ToString(const std::string& value);
template <>
DEPOTI_API std::string ToString(const FileType& value);
template <>
DEPOTI_API std::string ToString(const OpenMode& value);
template <>
DEPOTI_API std::string ToString(const RecoveredFile& value);
template <>
DEPOTI_API std::string ToString(const FilesList& value);
template <>
DEPOTI_API std::string ToString(const std::vector<RecoveredFile>& value);
template <>
DEPOTI_API std::string ToString(const std::shared_ptr<IDepot>& value);
template <>
DEPOTI_API std::string ToString(const std::shared_ptr<IFile>& value);
template <>
DEPOTI_API std::string ToString(const std::shared_ptr<IFileRecoveryListener>& value);
template <>
DEPOTI_API std::string ToString(const std::shared_ptr<IFileRecoverySession>& value);
template <>
DEPOTI_API std::string ToString(const std::shared_ptr<IFilesRecoveredListener>& value);
template <>
DEPOTI_API std::string ToString(const std::shared_ptr<InterfaceBrokers>& value);

// Provided for FileType and OpenMode. A text that names no enumerator gives one fatal report and
// the enumerator of value 0.
template <class T>
T FromString(const std::string& text);

template <>
DEPOTI_API FileType FromString(const std::string& text);
template <>
DEPOTI_API OpenMode FromString(const std::string& text);

DEPOTI_API std::ostream& operator<<(std::ostream& out, const FileType& value);
DEPOTI_API std::ostream& operator<<(std::ostream& out, const OpenMode& value);
DEPOTI_API std::ostream& operator<<(std::ostream& out, const RecoveredFile& value);
DEPOTI_API std::ostream& operator<<(std::ostream& out, const FilesList& value);
DEPOTI_API std::ostream& operator<<(std::ostream& out, const std::vector<RecoveredFile>& value);

// Parse the whole text of the string stream (not the next word); the read position and state
// flags are left as they are.
DEPOTI_API std::istream& operator>>(std::istringstream& in, FileType& value);
DEPOTI_API std::istream& operator>>(std::istringstream& in, OpenMode& value);

}  // namespace vexo::iface::depoti
