#include "wal_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace depotd {
namespace {

// The formats read here are SQLite's documented file formats: the database header and its
// b-tree pages, and the write-ahead log's header and frames. Every field is big-endian.
constexpr std::uint32_t kLogMagic = 0x377f0682;  // | 1: checksums of big-endian words
constexpr std::uint32_t kLogVersion = 3007000;
constexpr std::size_t kLogHeaderSize = 32;
constexpr std::size_t kFrameHeaderSize = 24;
constexpr std::size_t kDatabaseHeaderSize = 100;
constexpr unsigned char kTableLeaf = 0x0d;
constexpr unsigned char kTableInterior = 0x05;
// Deeper trees or more pages than a schema table of a few rows ever has mean a damaged file.
constexpr int kMaxDepth = 8;
constexpr int kMaxPages = 4096;

std::uint32_t Be32(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
           static_cast<std::uint32_t>(at[2]) << 8 | static_cast<std::uint32_t>(at[3]);
}

std::uint32_t Le32(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[3]) << 24 | static_cast<std::uint32_t>(at[2]) << 16 |
           static_cast<std::uint32_t>(at[1]) << 8 | static_cast<std::uint32_t>(at[0]);
}

std::uint32_t Be16(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) << 8 | static_cast<std::uint32_t>(at[1]);
}

// The log's running checksum over `size` bytes (a multiple of 8).
void Checksum(const unsigned char* data, std::size_t size, bool bigEndian, std::uint32_t& s0,
              std::uint32_t& s1) {
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        s0 += (bigEndian ? Be32(data + i) : Le32(data + i)) + s1;
        s1 += (bigEndian ? Be32(data + i + 4) : Le32(data + i + 4)) + s0;
    }
}

class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& path)
        : fd_(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {}
    ~ReadOnlyFile() {
        if (fd_ >= 0) close(fd_);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    // Exactly `size` bytes at `offset`; false at the end of the file or on an error.
    bool Read(std::uint64_t offset, std::size_t size, unsigned char* into) const {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t got =
                pread(fd_, into + done, size - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    const int fd_;
};

bool Varint(const unsigned char*& at, const unsigned char* end, std::uint64_t& value) {
    value = 0;
    for (int i = 0; i < 9; ++i) {
        if (at >= end) return false;
        const unsigned char byte = *at++;
        if (i == 8) {
            value = value << 8 | byte;
            return true;
        }
        value = value << 7 | (byte & 0x7f);
        if ((byte & 0x80) == 0) return true;
    }
    return true;
}

struct Column {
    bool isInteger = false;
    std::int64_t integer = 0;
    std::string bytes;  // text or blob
};

// The columns of a record; false when it is not well formed.
bool ParseRecord(const unsigned char* at, const unsigned char* end, std::vector<Column>& columns) {
    const unsigned char* const start = at;
    std::uint64_t headerSize = 0;
    if (!Varint(at, end, headerSize) || headerSize > static_cast<std::uint64_t>(end - start) ||
        start + headerSize < at) {
        return false;
    }
    const unsigned char* const headerEnd = start + headerSize;
    const unsigned char* body = headerEnd;
    static const std::size_t kIntegerSizes[] = {0, 1, 2, 3, 4, 6, 8};
    while (at < headerEnd) {
        std::uint64_t type = 0;
        if (!Varint(at, headerEnd, type) || type == 10 || type == 11) return false;
        Column column;
        std::uint64_t size = 0;
        if (type >= 1 && type <= 6) {
            size = kIntegerSizes[type];
            column.isInteger = true;
        } else if (type == 7) {
            size = 8;  // a float: read past, never looked at
        } else if (type == 8 || type == 9) {
            column.isInteger = true;
            column.integer = type == 9 ? 1 : 0;
        } else if (type >= 12) {
            size = (type - 12) / 2;
        }
        if (size > static_cast<std::uint64_t>(end - body)) return false;
        if (column.isInteger && size > 0) {
            // Sign-extended from its first byte.
            std::uint64_t value = (body[0] & 0x80) != 0 ? ~std::uint64_t{0} : 0;
            for (std::uint64_t i = 0; i < size; ++i) value = value << 8 | body[i];
            column.integer = static_cast<std::int64_t>(value);
        } else if (type >= 12) {
            column.bytes.assign(reinterpret_cast<const char*>(body),
                                static_cast<std::size_t>(size));
        }
        body += size;
        columns.push_back(std::move(column));
    }
    return true;
}

using Page = std::vector<unsigned char>;
using Row = std::function<void(const std::vector<Column>&)>;

// The records on a table leaf page whose header starts at `offset` (100 on page 1); records that
// spill to overflow pages are skipped (none of those read here do). False when the page is not a
// well-formed table leaf.
bool LeafRows(const Page& page, std::size_t offset, std::size_t usable, const Row& row) {
    if (page.size() < offset + 8 || usable > page.size() || page[offset] != kTableLeaf) {
        return false;
    }
    const std::uint32_t cells = Be16(&page[offset + 3]);
    if (offset + 8 + 2 * static_cast<std::size_t>(cells) > usable) return false;
    const unsigned char* const end = page.data() + usable;
    for (std::uint32_t i = 0; i < cells; ++i) {
        const std::size_t cell = Be16(&page[offset + 8 + 2 * i]);
        if (cell >= usable) return false;
        const unsigned char* at = page.data() + cell;
        std::uint64_t payload = 0;
        std::uint64_t rowid = 0;
        if (!Varint(at, end, payload) || !Varint(at, end, rowid)) return false;
        if (payload > usable - 35 || payload > static_cast<std::uint64_t>(end - at)) continue;
        std::vector<Column> columns;
        if (!ParseRecord(at, at + payload, columns)) return false;
        row(columns);
    }
    return true;
}

// A database file as it is on disk, without its log.
class Database {
public:
    explicit Database(const std::string& path) : file_(path) {}

    // Reads the header; false when this is no SQLite database (SQLite then says so itself).
    bool Open() {
        unsigned char header[kDatabaseHeaderSize];
        if (!file_.IsOpen() || !file_.Read(0, sizeof header, header) ||
            std::memcmp(header, "SQLite format 3", 16) != 0) {
            return false;
        }
        pageSize_ = Be16(header + 16) == 1 ? 65536 : Be16(header + 16);
        if (pageSize_ < 512 || pageSize_ > 65536 || (pageSize_ & (pageSize_ - 1)) != 0 ||
            header[20] >= pageSize_ - 480) {
            return false;
        }
        usable_ = pageSize_ - header[20];
        return true;
    }
    std::uint32_t PageSize() const { return pageSize_; }
    std::uint32_t Usable() const { return usable_; }

    bool ReadPage(std::uint32_t number, Page& page) const {
        page.resize(pageSize_);
        return number >= 1 && file_.Read(static_cast<std::uint64_t>(number - 1) * pageSize_,
                                         pageSize_, page.data());
    }

    // Every record of the table whose root is `root`; false when the tree is not well formed.
    bool Rows(std::uint32_t root, const Row& row) const {
        int pages = 0;
        return Walk(root, 0, pages, row);
    }

private:
    bool Walk(std::uint32_t number, int depth, int& pages, const Row& row) const {
        Page page;
        if (depth > kMaxDepth || ++pages > kMaxPages || !ReadPage(number, page)) return false;
        const std::size_t offset = number == 1 ? kDatabaseHeaderSize : 0;
        if (page[offset] == kTableLeaf) return LeafRows(page, offset, usable_, row);
        if (page[offset] != kTableInterior || page.size() < offset + 12) return false;
        const std::uint32_t cells = Be16(&page[offset + 3]);
        if (offset + 12 + 2 * static_cast<std::size_t>(cells) > usable_) return false;
        for (std::uint32_t i = 0; i < cells; ++i) {
            const std::size_t cell = Be16(&page[offset + 12 + 2 * i]);
            if (cell + 4 > usable_ || !Walk(Be32(&page[cell]), depth + 1, pages, row)) {
                return false;
            }
        }
        return Walk(Be32(&page[offset + 8]), depth + 1, pages, row);
    }

    ReadOnlyFile file_;
    std::uint32_t pageSize_ = 0;
    std::uint32_t usable_ = 0;
};

struct Generation {
    std::string id;
    std::int64_t commits = 0;
};

// The generation row on a page of its table; false when the page holds no such row.
bool ReadGeneration(const Page& page, std::size_t usable, Generation& generation) {
    int found = 0;
    const bool leaf = LeafRows(page, 0, usable, [&](const std::vector<Column>& columns) {
        if (columns.size() == 2 && !columns[0].isInteger && columns[1].isInteger) {
            generation.id = columns[0].bytes;
            generation.commits = columns[1].integer;
            ++found;
        }
    });
    return leaf && found == 1;
}

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += kDigits[c >> 4];
        text += kDigits[c & 0xf];
    }
    return text;
}

}  // namespace

std::string LogMismatch(const std::string& path) {
    const ReadOnlyFile log(path + "-wal");
    unsigned char header[kLogHeaderSize];
    // No log, or one SQLite does not replay (it starts it again).
    if (!log.IsOpen() || !log.Read(0, sizeof header, header)) return {};
    const std::uint32_t magic = Be32(header);
    const std::uint32_t pageSize = Be32(header + 8);
    if ((magic & ~1u) != kLogMagic || Be32(header + 4) != kLogVersion || pageSize < 512 ||
        pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) {
        return {};
    }
    const bool bigEndian = (magic & 1) != 0;
    std::uint32_t s0 = 0;
    std::uint32_t s1 = 0;
    Checksum(header, 24, bigEndian, s0, s1);
    if (s0 != Be32(header + 24) || s1 != Be32(header + 28)) return {};

    // The frames SQLite would replay: valid ones (the header's salts, the running checksum) up to
    // the last that ends a commit.
    struct Frame {
        std::uint32_t page;
        std::uint64_t offset;  // of its page's bytes in the log
    };
    std::vector<Frame> frames;
    std::size_t committed = 0;
    std::vector<unsigned char> frame(kFrameHeaderSize + pageSize);
    for (std::uint64_t offset = kLogHeaderSize;; offset += frame.size()) {
        if (!log.Read(offset, frame.size(), frame.data())) break;
        const unsigned char* const head = frame.data();
        if (Be32(head) == 0 || Be32(head + 8) != Be32(header + 16) ||
            Be32(head + 12) != Be32(header + 20)) {
            break;
        }
        Checksum(head, 8, bigEndian, s0, s1);
        Checksum(head + kFrameHeaderSize, pageSize, bigEndian, s0, s1);
        if (s0 != Be32(head + 16) || s1 != Be32(head + 20)) break;
        frames.push_back({Be32(head), offset + kFrameHeaderSize});
        if (Be32(head + 4) != 0) committed = frames.size();
    }
    frames.resize(committed);
    if (frames.empty()) return {};

    Database database(path);
    if (!database.Open()) return {};
    if (database.PageSize() != pageSize) {
        return "it was written for pages of " + std::to_string(pageSize) +
               " bytes, the database has pages of " + std::to_string(database.PageSize());
    }
    // Where the generation row is and what it says, as the database has it on disk.
    std::int64_t root = 0;
    const bool schema = database.Rows(1, [&root](const std::vector<Column>& columns) {
        if (columns.size() == 5 && columns[0].bytes == "table" &&
            columns[1].bytes == kGenerationTable && columns[3].isInteger) {
            root = columns[3].integer;
        }
    });
    Page page;
    Generation own;
    // An older layout, or one damaged past reading: the integrity check speaks for that.
    if (!schema || root < 2 || root > UINT32_MAX ||
        !database.ReadPage(static_cast<std::uint32_t>(root), page) ||
        !ReadGeneration(page, database.Usable(), own)) {
        return {};
    }

    // The first and the last copy of that page in the log: every commit of the database writes it.
    const Frame* first = nullptr;
    const Frame* last = nullptr;
    for (const Frame& each : frames) {
        if (each.page != root) continue;
        if (first == nullptr) first = &each;
        last = &each;
    }
    if (first == nullptr) return "none of its commits holds the database's generation";
    Generation begins;
    Generation ends;
    Page copy(pageSize);
    for (const auto& [from, into] : {std::make_pair(first, &begins), std::make_pair(last, &ends)}) {
        if (!log.Read(from->offset, pageSize, copy.data()) ||
            !ReadGeneration(copy, database.Usable(), *into)) {
            return "its commits hold no generation where the database has it";
        }
    }
    if (begins.id != own.id || ends.id != own.id) {
        return "it was written for another database (generation " + Hex(ends.id) +
               ", the database's is " + Hex(own.id) + ")";
    }
    if (own.commits < begins.commits - 1) {
        return "the database is older than the log: it holds " + std::to_string(own.commits) +
               " commit(s), the log goes on from " + std::to_string(begins.commits - 1);
    }
    if (own.commits > ends.commits) {
        return "the database is newer than the log: it holds " + std::to_string(own.commits) +
               " commit(s), the log ends at " + std::to_string(ends.commits);
    }
    return {};
}

}  // namespace depotd
