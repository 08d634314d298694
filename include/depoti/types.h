// The value types that cross the Depot interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <depoti/export.h>

namespace vexo::iface::depoti {

enum FileType : int {
    FILETYPE_BITMAP = 0,
    FILETYPE_SPOOL = 1,
    FILETYPE_JDFJMF = 2,
};

enum OpenMode : int {
    OPENMODE_WRITE = 0,
    OPENMODE_READ = 1,
    OPENMODE_EXCLUSIVEREAD = 2,
};

// The state of one RecoveredFile.
class DEPOTI_API RecoveredFileImpl {
public:
    RecoveredFileImpl() = default;
    RecoveredFileImpl(int fileId, std::string name, double time);
    virtual ~RecoveredFileImpl();

    int id = 0;
    DEPOTI_STD_IN_INTERFACE_BEGIN
    std::string fileName;
    DEPOTI_STD_IN_INTERFACE_END
    double fileTime = 0.0;
};

// One file reported by a file recovery. A value: copies never share their implementation.
class DEPOTI_API RecoveredFile {
public:
    RecoveredFile();
    RecoveredFile(int id, std::string fileName, double fileTime);
    RecoveredFile(const RecoveredFile& other);
    RecoveredFile(RecoveredFile&& other) noexcept;
    ~RecoveredFile();
    RecoveredFile& operator=(const RecoveredFile& other);
    RecoveredFile& operator=(RecoveredFile&& other) noexcept;

    int getId() const;
    void setId(int id);
    std::string getFileName() const;
    void setFileName(std::string fileName);
    double getFileTime() const;
    void setFileTime(double fileTime);

    bool equals(const RecoveredFile& other) const;
    bool lessThan(const RecoveredFile& other) const;
    std::string toString() const;

private:
    // Sizes and writes the name in place: a copy per item would be an allocation per long name.
    friend struct RecoveredFileMarshaller;

    using CopyFunction = std::shared_ptr<RecoveredFileImpl> (*)(const RecoveredFileImpl&);

    CopyFunction copy;
    DEPOTI_STD_IN_INTERFACE_BEGIN
    std::shared_ptr<RecoveredFileImpl> impl;
    DEPOTI_STD_IN_INTERFACE_END
};

DEPOTI_API bool operator==(const RecoveredFile& a, const RecoveredFile& b);
DEPOTI_API bool operator!=(const RecoveredFile& a, const RecoveredFile& b);
DEPOTI_API bool operator<(const RecoveredFile& a, const RecoveredFile& b);
DEPOTI_API bool operator>(const RecoveredFile& a, const RecoveredFile& b);
DEPOTI_API bool operator<=(const RecoveredFile& a, const RecoveredFile& b);
DEPOTI_API bool operator>=(const RecoveredFile& a, const RecoveredFile& b);

// An ordered list of ints, a type of its own.
class FilesList : public std::vector<int> {
public:
    using std::vector<int>::vector;
};

}  // namespace vexo::iface::depoti
