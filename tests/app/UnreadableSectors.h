// A scratch on a disc image: while an UnreadableBytes lives, the C library's fread fails
// with EIO on a byte range of one file. Virtual drives read their BIN through fread
// (libcdio's image reader), so the sectors there read as a damaged disc's do, while the
// sectors around them read well.
//
// The test program must export fread (link option --export-dynamic-symbol=fread) so that
// the shared libraries' calls reach this one. One range at a time; any thread may read.
#pragma once

#include <QString>

#include <cstdint>

namespace apptest {

class UnreadableBytes {
public:
    // Bytes [first, end) of the file at path (which must exist) cannot be read.
    UnreadableBytes(const QString& path, int64_t first, int64_t end);
    ~UnreadableBytes();
    UnreadableBytes(const UnreadableBytes&) = delete;
    UnreadableBytes& operator=(const UnreadableBytes&) = delete;

    // Reads refused so far (proves that the reads came through here).
    static int Refused();
};

// Counts the drive I/O made on the thread that created the watch (the main thread, where
// none belongs) and on other threads while it lives: the drive library's table of contents,
// lock and release, and the opens (fopen) and reads (fread) of one file; fopen is exported
// as fread is. One watch at a time.
class ReadWatch {
public:
    explicit ReadWatch(const QString& path);
    ~ReadWatch();
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    int OnThisThread() const; // on the creating thread
    int Elsewhere() const;    // on every other thread
};

// A drive that takes its time: while one lives and until Release, every read of a table of
// contents (the drive search's and the listing's) waits, as for a drive spinning up.
class SlowDrive {
public:
    SlowDrive();
    ~SlowDrive(); // Release()
    SlowDrive(const SlowDrive&) = delete;
    SlowDrive& operator=(const SlowDrive&) = delete;
    void Release();
    int Waiting() const; // reads waiting now
};

} // namespace apptest
