#pragma once
// The file layer every SQLite connection of the process goes through (foundation/Db.cpp makes it
// the default before the first connection opens): the system's own, except that a database's
// shared-memory index (its "-shm" file, which a write-ahead log maps into memory) has every block
// of a region allocated before the region is mapped. A disk without room for it then fails the
// statement with SQLite's "database or disk is full", where the mapping would have killed the
// process with SIGBUS at the first store into a block the disk could not give.

namespace db::sqlite {

// Registers the file layer as SQLite's default; once per process, later calls do nothing.
void install_shm_vfs();

}  // namespace db::sqlite
