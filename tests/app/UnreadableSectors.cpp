// Defines fread itself: the fortified inline version of the C library's header would clash.
#undef _FORTIFY_SOURCE
#include "UnreadableSectors.h"
#include "Vantrell.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstdio>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>

namespace {
// The single range UnreadableBytes arms: the file is matched by device and inode, and the range by
// the half-open interval [firstByte, endByte). armed is stored last with release order, so a
// thread that loads it as true also sees the range stored before it.
std::atomic<bool> armed{false};
std::atomic<uint64_t> device{0}, inode{0};
std::atomic<int64_t> firstByte{0}, endByte{0};
// Reads that Unreadable turned down since the last UnreadableBytes reset the count to 0.
std::atomic<int> refused{0};
// State of the live ReadWatch. watcher is the thread that created it, and each counted call is
// sorted into readsHere or readsElsewhere by comparing the caller against it.
std::atomic<bool> watching{false};
std::atomic<uint64_t> watchedDevice{0}, watchedInode{0};
std::atomic<pthread_t> watcher{};
std::atomic<int> readsHere{0}, readsElsewhere{0};

// True only for a non-null stream with a descriptor whose fstat gives this device and inode. A
// link or any other path to the same file therefore matches as well.
bool SameFile(FILE* stream, uint64_t dev, uint64_t ino) {
    struct stat st {};
    const int fd = stream ? fileno(stream) : -1;
    return fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// Counts every call while a watch lives, with no file test, so each drive-library wrapper below is
// counted whatever it works on.
void CountCall() {
    if (watching.load(std::memory_order_acquire))
        (pthread_equal(pthread_self(), watcher.load()) ? readsHere : readsElsewhere).fetch_add(1);
}

// The file-bound form of CountCall that fopen and fread use. Streams on any other file are not
// counted.
void Count(FILE* stream) {
    if (watching.load(std::memory_order_acquire) &&
        SameFile(stream, watchedDevice.load(), watchedInode.load()))
        CountCall();
}

using FreadFunction = size_t (*)(void*, size_t, size_t, FILE*);
// Resolved once, on first use, to the next fread in the search order after this program's.
// Function-local static initialisation is thread-safe, so concurrent first reads agree.
FreadFunction RealFread() {
    static const FreadFunction real = reinterpret_cast<FreadFunction>(dlsym(RTLD_NEXT, "fread"));
    return real;
}

// Refuses a read of `bytes` bytes starting at the stream's current position when it overlaps the
// range. Example with range [1000, 2000): 100 bytes at 950 ends at 1050 > 1000 and is refused; 100
// bytes at 900 ends at exactly 1000 and goes through. When ftello fails (-1), the read goes
// through.
bool Unreadable(FILE* stream, size_t bytes) {
    if (!armed.load(std::memory_order_acquire) || !stream)
        return false;
    struct stat st {};
    const int fd = fileno(stream);
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_dev != device.load() || st.st_ino != inode.load())
        return false;
    const int64_t at = ftello(stream);
    return at >= 0 && at < endByte.load() && at + static_cast<int64_t>(bytes) > firstByte.load();
}
} // namespace

// A drive spinning up: while held, reads of the table of contents wait.
std::mutex holdLock;
// Notified by SlowDrive::Release so that every waiting Hold rechecks held.
std::condition_variable holdReleased;
bool held = false; // guarded by holdLock
int holding = 0;   // reads waiting; guarded by holdLock

// Blocks only while a SlowDrive holds. The waiter is counted for the whole wait, so
// SlowDrive::Waiting sees reads that are stuck. With nothing held, the predicate is true at once
// and Hold returns without sleeping.
void Hold() {
    std::unique_lock lock(holdLock);
    ++holding;
    holdReleased.wait(lock, [] { return !held; });
    --holding;
}

// The drive library's calls that wait for the drive (a real one spins up for them), forwarded
// to the library after they are counted.
template <typename Function> Function Next(const char* name) {
    // RTLD_NEXT yields the same-named function from the libraries loaded after this program, which
    // is what each wrapper forwards to.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}
// Passes on, by name, the error parameters that VANTRELL_ERROR_BLOCK declares in each wrapper's
// signature.
#define VANTRELL_ERROR_ARGS exceptionText, exceptionTextSize, status, failureRecord

extern "C" uint8_t Vantrell_CdvdBurnerGrabber_GetTOCInformation(VantrellObject* object,
                                                                VANTRELL_ERROR_BLOCK,
                                                                VantrellTocRecord* toc) {
    static const auto real = Next<decltype(&Vantrell_CdvdBurnerGrabber_GetTOCInformation)>(
        "Vantrell_CdvdBurnerGrabber_GetTOCInformation");
    // The call is counted before the hold, so a ReadWatch sees a table-of-contents read even while
    // it is still waiting.
    CountCall();
    Hold();
    return real(object, VANTRELL_ERROR_ARGS, toc);
}

extern "C" uint8_t Vantrell_CdvdBurnerGrabber_Lock(VantrellObject* object, VANTRELL_ERROR_BLOCK) {
    static const auto real =
        Next<decltype(&Vantrell_CdvdBurnerGrabber_Lock)>("Vantrell_CdvdBurnerGrabber_Lock");
    CountCall();
    return real(object, VANTRELL_ERROR_ARGS);
}

extern "C" uint8_t Vantrell_CdvdBurnerGrabber_Release(VantrellObject* object,
                                                      VANTRELL_ERROR_BLOCK) {
    static const auto real =
        Next<decltype(&Vantrell_CdvdBurnerGrabber_Release)>("Vantrell_CdvdBurnerGrabber_Release");
    CountCall();
    return real(object, VANTRELL_ERROR_ARGS);
}

// The real open runs first so that the new stream can be fstat-ed. A failed open returns null,
// which SameFile rejects, so nothing is counted for it.
extern "C" FILE* fopen(const char* path, const char* mode) {
    using FopenFunction = FILE* (*)(const char*, const char*);
    static const FopenFunction real = reinterpret_cast<FopenFunction>(dlsym(RTLD_NEXT, "fopen"));
    FILE* stream = real(path, mode);
    Count(stream);
    return stream;
}

extern "C" size_t fread(void* buffer, size_t size, size_t count, FILE* stream) {
    // Counting comes before the refusal, so a refused read still shows in a ReadWatch.
    Count(stream);
    if (Unreadable(stream, size * count)) {
        // As a failed read(2) does, the refusal leaves the stream's position where it was.
        refused.fetch_add(1);
        errno = EIO;
        return 0;
    }
    return RealFread()(buffer, size, count, stream);
}

namespace apptest {

// If the file cannot be stat-ed, nothing is stored and any earlier arming stays as it was. refused
// is zeroed before armed is set, so the count only covers this range.
UnreadableBytes::UnreadableBytes(const QString& path, int64_t first, int64_t end) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return;
    device.store(st.st_dev);
    inode.store(st.st_ino);
    firstByte.store(first);
    endByte.store(end);
    refused.store(0);
    armed.store(true, std::memory_order_release);
}

// Only disarms; the stale range stays stored but is never consulted.
UnreadableBytes::~UnreadableBytes() {
    armed.store(false, std::memory_order_release);
}

int UnreadableBytes::Refused() {
    return refused.load();
}

// Same pattern as UnreadableBytes: both counters are zeroed before watching is published. A
// missing file leaves nothing watched.
ReadWatch::ReadWatch(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return;
    watchedDevice.store(st.st_dev);
    watchedInode.store(st.st_ino);
    watcher.store(pthread_self());
    readsHere.store(0);
    readsElsewhere.store(0);
    watching.store(true, std::memory_order_release);
}

ReadWatch::~ReadWatch() {
    watching.store(false, std::memory_order_release);
}

int ReadWatch::OnThisThread() const {
    return readsHere.load();
}

int ReadWatch::Elsewhere() const {
    return readsElsewhere.load();
}

// From here on, every table-of-contents read blocks in Hold until Release is called.
SlowDrive::SlowDrive() {
    std::lock_guard lock(holdLock);
    held = true;
}

// Releasing on destruction ensures no reader stays blocked after the SlowDrive goes out of scope.
SlowDrive::~SlowDrive() {
    Release();
}

// notify_all wakes every waiter, not just one. A second Release, such as the one from the
// destructor after an explicit call, finds held already false and does nothing harmful.
void SlowDrive::Release() {
    std::lock_guard lock(holdLock);
    held = false;
    holdReleased.notify_all();
}

// Read under holdLock, the same lock that Hold uses to change the count.
int SlowDrive::Waiting() const {
    std::lock_guard lock(holdLock);
    return holding;
}

} // namespace apptest
