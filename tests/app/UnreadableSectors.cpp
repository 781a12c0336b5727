// Defines fread itself: the fortified inline version of the C library's header would clash.
#undef _FORTIFY_SOURCE
#include "UnreadableSectors.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <dlfcn.h>
#include <sys/stat.h>

namespace {
std::atomic<bool> armed{false};
std::atomic<uint64_t> device{0}, inode{0};
std::atomic<int64_t> firstByte{0}, endByte{0};
std::atomic<int> refused{0};

using FreadFunction = size_t (*)(void*, size_t, size_t, FILE*);
FreadFunction RealFread() {
    static const FreadFunction real = reinterpret_cast<FreadFunction>(dlsym(RTLD_NEXT, "fread"));
    return real;
}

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

extern "C" size_t fread(void* buffer, size_t size, size_t count, FILE* stream) {
    if (Unreadable(stream, size * count)) {
        // As a failed read(2) does, the refusal leaves the stream's position where it was.
        refused.fetch_add(1);
        errno = EIO;
        return 0;
    }
    return RealFread()(buffer, size, count, stream);
}

namespace apptest {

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

UnreadableBytes::~UnreadableBytes() {
    armed.store(false, std::memory_order_release);
}

int UnreadableBytes::Refused() {
    return refused.load();
}

} // namespace apptest
