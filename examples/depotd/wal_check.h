// Whether the write-ahead log beside the state database belongs to it. SQLite replays whatever
// log lies beside a database when it opens it, that of another database or of a later state of
// this one beside a restored older copy too, and so mixes pages of two states. The database holds
// a row of its own to prevent that: a random id made with the database and the number of commits
// written to it, on a page that every commit writes, so that the log carries copies of that page.
#pragma once

#include <string>

namespace depotd {

// The table of that row: (id BLOB, commits INTEGER), one row.
constexpr char kGenerationTable[] = "generation";

// Why the log at `path` + "-wal" must not be replayed into the database at `path`; empty when it
// may be: it belongs to the database, holds no commit SQLite would replay, or the database on
// disk has no generation row to tell (an older layout). Reads both files as they are on disk,
// without SQLite; call it before SQLite opens the database.
std::string LogMismatch(const std::string& path);

}  // namespace depotd
