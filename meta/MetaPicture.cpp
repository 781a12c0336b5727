/*
 * Tells whether a byte buffer is a picture, and its format name and size, by calling a reader
 * function from a shared library that is loaded once per process. Module() attempts the load on
 * first use under std::call_once, so ReadPicture and ModuleProblem on any thread share that single
 * attempt and its outcome. If the library or its symbol cannot be found, ReadPicture falls back to
 * recognising JPEG and PNG by their leading bytes, without a size, and ModuleProblem reports why.
 */
#include "MetaPicture.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <mutex>

#include <dlfcn.h>

namespace meta {
namespace {

using TFormatFunction = int (*)(const char*, long long, char*, int, int*, int*);

// A null Format means loading failed, and Problem then holds the reason; on success Problem stays
// empty.
struct TModule {
    TFormatFunction Format = nullptr;
    QString Problem;
};

// The first caller performs the load while concurrent callers wait on the flag; after a failure
// the load is never retried.
const TModule& Module() {
    static TModule module;
    static std::once_flag loaded;
    std::call_once(loaded, [] {
        // Beside the program in the build tree, in its library folder when installed.
        const QString folder = QCoreApplication::applicationDirPath();
        QString path = folder + QStringLiteral("/libtonvale-picture.so");
        const QString installed =
            folder + QStringLiteral("/" TONVALE_MODULE_DIR "/libtonvale-picture.so");
        // The build-tree copy wins, and the installed path is used only when that copy is missing
        // and the installed one exists. If neither exists, the build-tree path is tried so the
        // error names it.
        if (!QFileInfo::exists(path) && QFileInfo::exists(installed))
            path = installed;
        // Kept loaded for the life of the program: Qt's image plugins stay registered.
        void* handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
        if (handle)
            module.Format =
                reinterpret_cast<TFormatFunction>(::dlsym(handle, "TonvalePictureFormat"));
        // Format stays null when either dlopen or dlsym fails; dlerror reports the latest failure,
        // or the path stands in when it has none.
        if (!module.Format) {
            const char* why = ::dlerror();
            module.Problem = QStringLiteral("the picture reader cannot be loaded: %1")
                                 .arg(why ? QString::fromLocal8Bit(why) : path);
        }
    });
    return module;
}

// What the first bytes say: JPEG's start-of-image marker, PNG's signature.
QString FormatByMagic(const QByteArray& bytes) {
    if (bytes.startsWith("\xFF\xD8\xFF"))
        return QStringLiteral("jpeg");
    if (bytes.startsWith("\x89PNG\r\n\x1A\n"))
        return QStringLiteral("png");
    return {};
}

} // namespace

bool ReadPicture(const QByteArray& bytes, TPictureInfo& info) {
    // Reset first, so a failed call never leaves fields from an earlier one.
    info = {};
    const TModule& module = Module();
    if (!module.Format) {
        info.Format = FormatByMagic(bytes);
        return !info.Format.isEmpty();
    }
    // The buffer is zeroed, so a name shorter than 32 bytes ends in a NUL that fromLatin1 stops
    // at.
    char format[32] = {};
    if (!module.Format(bytes.constData(), bytes.size(), format, sizeof format, &info.Width,
                       &info.Height))
        return false;
    info.Format = QString::fromLatin1(format);
    return true;
}

QString ModuleProblem() {
    return Module().Problem;
}

} // namespace meta
