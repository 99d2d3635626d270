#pragma once

// The blocks of the index of SQLite's write-ahead log ("data.sqlite-shm").
//
// SQLite maps the index into memory and writes it through the map. It grows
// the file by writing one byte at the end of each 4 KiB page before it maps
// it, which allocates the whole page only where a block is 4 KiB: on ext4
// with 1 KiB blocks (what mke2fs makes for a card below 512 MiB) three
// blocks of each page stay holes, and the first write through the map into
// a hole on a full card kills the process with SIGBUS. Nor can a start on a
// full card count on getting back the blocks of the index that the daemon
// before it left: the first connection of the system truncates the index
// to 3 bytes, and once freed its blocks may not all come back (a file of
// holes and blocks needs a block of its own for its extents).
//
// So, for every connection of the process (the library is the one Qt's
// driver uses too, as the process holds it once):
// - SQLite's reset of an index of a past process clears it in place,
//   overwriting it with zeros, which is what SQLite reads from one truncated
//   and grown again; the file keeps its size and its blocks. The whole file
//   is cleared, however long: past 4062 frames of the log (what the first
//   32 KiB block holds besides the header) the index has a block of 32 KiB
//   for every further 4096. SQLite would pass over what a later block of
//   the past process still held (it looks up no block past the one of
//   the log's last commit, and clears a block before it writes the first
//   frame into it), but only zeros are the index it asked for.
//   Where clearing fails (the file has holes and the card has no room for
//   them) it is truncated as SQLite asked. A truncation of an index to
//   any other size is passed on and logged, once for each index: SQLite
//   makes none.
// - Each range of the index is allocated before it is mapped for writing.
//   Where there is no room the map fails, and SQLite answers the query with
//   SQLITE_IOERR_SHMMAP instead of the process dying.
// Both go through the system calls of SQLite's "unix" VFS (xSetSystemCall),
// the one place where SQLite's own calls on the index can be reached: the
// index's descriptor is SQLite's, and a second descriptor of the file would
// drop SQLite's locks on it when closed.
namespace WalIndexBlocks {

// Call before the first connection opens (it initialises the library, so
// after any sqlite3_config()). False when this SQLite offers no way to (no
// "unix" VFS, or one without those system calls); the index then grows as
// SQLite grows it. Later calls return the first one's result.
bool install();

} // namespace WalIndexBlocks
