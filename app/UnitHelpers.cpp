/*
 * Helpers for the window's file and text chores. They clear or remove a folder tree, tell whether
 * a path lies on an optical-disc mount by reading the kernel's mount table, pick a folder kept
 * inside a root, lock a run's output folder and remove its leftover work files, and turn drive
 * errors, library errors, progress and run results into plain sentences. The tree walk descends
 * with openat and fstatat from an open parent, never following links and never entering another
 * file system. A folder's mode is raised only as far as the owner needs to list and remove it.
 * RemoveRunLeftovers cleans only under an exclusive flock, which any shared lock from
 * LockRunFolder holds off.
 */
#include "UnitHelpers.h"
#include "FileNames.h"

#include "sbDialogs.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QGuiApplication>
#include <QScreen>
#include <QStandardPaths>
#include <QThread>
#include <QTranslator>
#include <QRegularExpression>
#include <QUrl>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Owns a descriptor and closes it on scope exit; a negative value stands for none.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

struct FreeCloser {
    void operator()(char* p) const { std::free(p); }
};

// The override cursor belongs to the GUI thread; elsewhere the walk runs without it.
class BusyCursor {
public:
    BusyCursor()
        : active_(qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr &&
                  QThread::currentThread() == QCoreApplication::instance()->thread()) {
        if (active_)
            QApplication::setOverrideCursor(Qt::WaitCursor);
    }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
    ~BusyCursor() {
        if (active_)
            QApplication::restoreOverrideCursor();
    }

private:
    bool active_;
};

// Owner read, write and search, 0700.
constexpr mode_t kOwnerAll = S_IRUSR | S_IWUSR | S_IXUSR;

// Lists through a fresh descriptor for "." because fdopendir takes over the descriptor it is
// given, and closedir would otherwise close the caller's dirFd. Any failure yields an empty list.
std::vector<std::string> EntryNames(int dirFd) {
    // The names are collected first so that removing entries cannot disturb the listing.
    const int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return {};
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
    // fdopendir failed, so the new descriptor is still ours to close.
    if (!dir) {
        ::close(copy);
        return {};
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    return names;
}

void ClearFolder(int dirFd, dev_t device);

// On POSIX a folder's own rights decide whether its entries may be listed and
// removed (a file's mode does not guard its removal), so only folders are made
// writable. The mode is changed through the open descriptor where possible, so
// that nothing a link points to is ever changed.
int OpenFolderForClearing(int parentFd, const char* name, mode_t mode) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // O_NOFOLLOW makes a link in the folder's place fail to open instead of being followed.
    int fd = ::openat(parentFd, name, kFlags);
    // Without read or search rights the open fails with EACCES. The mode is then raised by name,
    // without following a link, and the open is retried once.
    if (fd < 0 && errno == EACCES) {
        ::fchmodat(parentFd, name, (mode & 07777) | kOwnerAll, AT_SYMLINK_NOFOLLOW);
        fd = ::openat(parentFd, name, kFlags);
    }
    // Even after a successful open, a folder lacking any owner bit is raised through the
    // descriptor, for example 0555 | 0700 = 0755, so its entries can be removed.
    if (fd >= 0 && (mode & kOwnerAll) != kOwnerAll)
        ::fchmod(fd, (mode & 07777) | kOwnerAll);
    return fd;
}

void RemoveSubFolder(int parentFd, const char* name, const struct stat& st) {
    {
        // The descriptor closes at the inner brace, before unlinkat removes the emptied folder.
        UniqueFd sub(OpenFolderForClearing(parentFd, name, st.st_mode));
        if (sub.get() >= 0)
            ClearFolder(sub.get(), st.st_dev);
    }
    ::unlinkat(parentFd, name, AT_REMOVEDIR);
}

// Removes every entry it can and skips any that vanish or cannot be examined. Failures are not
// reported, so a folder may be left partly full.
void ClearFolder(int dirFd, dev_t device) {
    for (const std::string& name : EntryNames(dirFd)) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev == device)
                RemoveSubFolder(dirFd, name.c_str(), st);
            else // a mount point leads to another file system, like a link: not entered
                ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(dirFd, name.c_str(), 0); // links are removed as links
        }
    }
}

// "/dev/sr0", "/dev/scd1", "/dev/cdrom", "/dev/cdrom2".
bool IsOpticalDeviceName(const QByteArray& source) {
    // A prefix followed only by digits: "/dev/sr0" matches, but "/dev/sr" and "/dev/sr0p1" do not.
    // Only "/dev/cdrom" may stand bare.
    const auto numbered = [&source](const char* prefix, bool bareAllowed) {
        const QByteArray p(prefix);
        if (!source.startsWith(p))
            return false;
        const QByteArray rest = source.mid(p.size());
        if (rest.isEmpty())
            return bareAllowed;
        for (char c : rest)
            if (c < '0' || c > '9')
                return false;
        return true;
    };
    return numbered("/dev/sr", false) || numbered("/dev/scd", false) ||
           numbered("/dev/cdrom", true);
}

// "/mnt/cd" holds "/mnt/cd" and "/mnt/cd/a" but not "/mnt/cdrom"; the root holds every absolute
// path.
bool MountPointHolds(const QByteArray& mountPoint, const QByteArray& path) {
    if (mountPoint == "/")
        return path.startsWith('/');
    return path == mountPoint || (path.startsWith(mountPoint) && path[mountPoint.size()] == '/');
}

// Both sides are cleaned first, so "/a/b/../c" lies within "/a". The test compares text only;
// links are not resolved.
bool IsWithin(const QString& path, const QString& root) {
    const QString p = QDir::cleanPath(path);
    const QString r = QDir::cleanPath(root);
    return r == QLatin1String("/") || p == r || p.startsWith(r + QLatin1Char('/'));
}

QString WithTrailingSlash(QString path) {
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    return path;
}

// Keeps the choice inside the root folder: a folder typed or picked outside it
// sends the dialog back to the root instead of closing it.
class RootedFolderDialog final : public QFileDialog {
public:
    RootedFolderDialog(QWidget* owner, const QString& title, QString root)
        : QFileDialog(owner, title), root_(std::move(root)) {}

    // An empty selection is also sent back to the root, so Accept cannot close the dialog without
    // a folder inside it.
    void accept() override {
        const QStringList chosen = selectedFiles();
        if (!root_.isEmpty() && (chosen.isEmpty() || !IsWithin(chosen.first(), root_))) {
            setDirectory(root_);
            return;
        }
        QFileDialog::accept();
    }

private:
    QString root_;
};

class CentreOnShow final : public QObject {
public:
    using QObject::QObject;

protected:
    // Returns false so the Show event still reaches the dialog; the dialog is centred with the
    // size it has at that moment.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show)
            if (auto* widget = qobject_cast<QWidget*>(watched))
                CenterBrowseDialog(widget);
        return false;
    }
};

// Returns nothing without a QApplication, when the dialog is cancelled, or when nothing is chosen.
std::optional<QString> ShowFolderDialog(const QString& title, const QString& root,
                                        const QString& start) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app)
        return std::nullopt;
    // Off the GUI thread, the dialog is run on that thread through a blocking queued call. The
    // locals captured by reference stay alive because the call returns only after the lambda has
    // run.
    if (QThread::currentThread() != app->thread()) {
        std::optional<QString> result;
        QMetaObject::invokeMethod(
            app, [&] { result = ShowFolderDialog(title, root, start); },
            Qt::BlockingQueuedConnection);
        return result;
    }

    RootedFolderDialog dialog(QApplication::activeWindow(), title, root);
    // The toolkit's own dialog, not the desktop's: only a widget can be centred and
    // kept inside the root folder.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (!root.isEmpty()) {
        dialog.setSidebarUrls({QUrl::fromLocalFile(root)});
        // Entering a folder outside the root, by double-click or by a typed path, is undone at
        // once by going back to the root.
        QObject::connect(&dialog, &QFileDialog::directoryEntered, &dialog,
                         [&dialog, root](const QString& entered) {
                             if (!IsWithin(entered, root))
                                 dialog.setDirectory(root);
                         });
    }
    // A start folder outside the root is ignored in favour of the root.
    if (!start.isEmpty() && (root.isEmpty() || IsWithin(start, root)))
        dialog.setDirectory(start);
    else if (!root.isEmpty())
        dialog.setDirectory(root);
    CentreOnShow centre;
    dialog.installEventFilter(&centre);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty())
        return std::nullopt;
    return chosen.first();
}

} // namespace

static bool IsOctal(char c) {
    return c >= '0' && c <= '7';
}

// mountinfo writes blanks, tabs, new lines and backslashes in paths as \ooo.
QByteArray UnescapeMountField(const QByteArray& field) {
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        // Only a backslash followed by three octal digits is decoded, for example "\040" gives 32,
        // a blank; any other backslash is copied as it is.
        if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) &&
            IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
            const int value =
                ((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0');
            // Values above 255, such as \777 = 511, are cut to their low byte.
            out += static_cast<char>(value & 0xFF);
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

namespace helpers_detail {

// Trailing slashes are dropped but a lone "/" is kept; an empty or blank name gives nothing.
std::optional<QByteArray> FolderTreeRoot(const QString& folder) {
    const QString trimmed = folder.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    QByteArray path = FileNameBytes(trimmed);
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    return path;
}

} // namespace helpers_detail

QString ProgramFolder() {
    QString dir;
    // Without an application object, the folder is taken from the link /proc/self/exe.
    if (QCoreApplication::instance())
        dir = QCoreApplication::applicationDirPath();
    else
        dir = QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath();
    return WithTrailingSlash(dir);
}

QString SpecialFolderPath(int folder) {
    // Only folder 0 is known and means the desktop; any other number gives an empty path.
    if (folder != 0)
        return {};
    QString path = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

void DeleteFolderTree(const QString& folder, bool remove) {
    // An empty name must not become "/" once the separator is added.
    const std::optional<QByteArray> root = helpers_detail::FolderTreeRoot(folder);
    if (!root)
        return;
    const char* path = root->constData();
    struct stat st {};
    // lstat, so that a link in the folder's place is seen as a link.
    if (::lstat(path, &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        // A link standing where the folder is expected is removed as a link, its target
        // left alone.
        if (remove && S_ISLNK(st.st_mode))
            ::unlink(path);
        return;
    }

    // Shown only on the GUI thread, for as long as the walk lasts.
    BusyCursor busy;
    {
        UniqueFd fd(OpenFolderForClearing(AT_FDCWD, path, st.st_mode));
        if (fd.get() >= 0)
            ClearFolder(fd.get(), st.st_dev);
    }
    // With remove false the folder is only emptied. Even with remove true, rmdir fails when
    // anything survived the walk, and the saved mode is then put back.
    const bool removed = remove && ::rmdir(path) == 0;
    // A folder that stays keeps the rights it had.
    if (!removed && (st.st_mode & kOwnerAll) != kOwnerAll)
        ::fchmodat(AT_FDCWD, path, st.st_mode & 07777, AT_SYMLINK_NOFOLLOW);
}

bool FileInUse(const QString& file) {
    if (file.isEmpty())
        return false;
    const QByteArray name = FileNameBytes(file);
    constexpr int kFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // O_NONBLOCK keeps the open from waiting, for example on a FIFO; O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    int fd = ::open(name.constData(), O_RDWR | kFlags);
    // A file we may not write can still carry a writer's lock: look with read access.
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == EISDIR))
        fd = ::open(name.constData(), O_RDONLY | kFlags);
    if (fd < 0) {
        // Opening never fails for sharing reasons here; only a busy executable or
        // device is "in use". Anything else (missing, no rights) cannot be waited for.
        return errno == ETXTBSY || errno == EBUSY;
    }
    UniqueFd owner(fd);
    // A non-blocking exclusive flock fails with EWOULDBLOCK while another open file holds any
    // flock on it. Other errors count as not in use.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK;
    return false; // closing the descriptor drops the test lock
}

// Picks the mountinfo line with the longest mount point that holds the path, ties going to the
// later line. It then reports whether that mount looks like an optical disc by its file-system
// type, its source device or its block major.
bool IsCdRomMount(const QByteArray& mountInfo, const QByteArray& canonicalPath) {
    qsizetype bestLength = -1;
    bool bestIsCd = false;
    for (const QByteArray& line : mountInfo.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // id parent major:minor root mount-point options [optional...] - type source super
        if (fields.size() < 10)
            continue;
        qsizetype separator = -1;
        // The optional fields vary in number, so the "-" separator is searched for from field 6
        // on.
        for (qsizetype i = 6; i < fields.size(); ++i) {
            if (fields[i] == "-") {
                separator = i;
                break;
            }
        }
        // Type and source follow the separator; a line lacking either is skipped.
        if (separator < 0 || separator + 2 >= fields.size())
            continue;
        const QByteArray mountPoint = UnescapeMountField(fields[4]);
        if (mountPoint.isEmpty() || !MountPointHolds(mountPoint, canonicalPath))
            continue;
        // Equal lengths: a later mount on the same point hides the earlier one.
        if (mountPoint.size() < bestLength)
            continue;
        const QByteArray type = fields[separator + 1];
        const QByteArray source = UnescapeMountField(fields[separator + 2]);
        // The major is the text before the colon, for example "11" from "11:0".
        const QByteArray major = fields[2].left(fields[2].indexOf(':'));
        bestLength = mountPoint.size();
        bestIsCd = type == "iso9660" || type == "udf" || IsOpticalDeviceName(source) ||
                   major == "11"; // block major 11: SCSI CD-ROM
    }
    return bestIsCd;
}

bool IsCdRomFolder(const QString& folder) {
    if (folder.trimmed().isEmpty())
        return false;
    QByteArray path = FileNameBytes(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()));
    std::unique_ptr<char, FreeCloser> resolved;
    // realpath fails for a path that does not exist. The path is cut back one component at a time
    // until an existing ancestor resolves, ending at "/".
    for (;;) {
        resolved.reset(::realpath(path.constData(), nullptr));
        if (resolved || path == "/")
            break;
        const qsizetype slash = path.lastIndexOf('/');
        // For example "/media/cd/x" becomes "/media/cd", and "/media" becomes "/".
        path = slash <= 0 ? QByteArray("/") : path.left(slash);
    }
    if (!resolved)
        return false;
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly))
        return false;
    return IsCdRomMount(mounts.readAll(), QByteArray(resolved.get()));
}

// A start that is not an existing directory is dropped. A chosen folder comes back cleaned and
// absolute with a trailing slash; folder is left as it was when nothing is chosen.
bool BrowseForFolder(const QString& title, const QString& root, QString& folder) {
    QString start = folder;
    if (!start.isEmpty() && !QFileInfo(start).isDir())
        start.clear();
    if (!start.isEmpty())
        start = QFileInfo(start).absoluteFilePath();

    std::optional<QString> chosen;
    // An installed override replaces the dialog. It is not given the root, so the root rule does
    // not apply to it.
    if (const sbdlg::FolderDialogHandler handler = sbdlg::FolderDialogOverride())
        chosen = handler(title, start);
    else
        chosen = ShowFolderDialog(title, root, start);
    if (!chosen || chosen->isEmpty())
        return false;
    folder = WithTrailingSlash(QDir::cleanPath(QFileInfo(*chosen).absoluteFilePath()));
    return true;
}

void CenterBrowseDialog(QWidget* dialog) {
    if (!dialog)
        return;
    QScreen* screen = dialog->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->geometry();
    const QSize size = dialog->frameGeometry().size();
    // C++ division truncates towards zero, also for a dialog larger than the screen.
    dialog->move(area.x() + (area.width() - size.width()) / 2,
                 area.y() + (area.height() - size.height()) / 2);
}

// Drops the engine's leading "<output>: " so the file is not named twice. For example, "/x/T1.mp3:
// disk full" becomes "T1.mp3 could not be made: disk full."
QString ConversionFailureText(const QString& output, const std::string& engineMessage) {
    const std::string prefix = FileNameBytes(output).toStdString() + ": ";
    const std::string text =
        engineMessage.starts_with(prefix) ? engineMessage.substr(prefix.size()) : engineMessage;
    QString reason = QString::fromUtf8(text).trimmed();
    if (reason.isEmpty())
        reason = QStringLiteral("the conversion did not finish");
    return QStringLiteral("%1 could not be made: %2.").arg(QFileInfo(output).fileName(), reason);
}

namespace {
// ".Track12.mp3.Ab3dE9": the hidden name under which an output or a grabbed track is
// written until it is complete.
bool IsWorkFileName(const QString& name, bool wavOnly) {
    // wavOnly admits only the form used for grabbed tracks.
    static const QRegularExpression any(
        QStringLiteral("^\\.Track[0-9]+\\.(wav|mp3|aac|m4a|wma|ogg)\\.[A-Za-z0-9]{6}$"));
    static const QRegularExpression wav(QStringLiteral("^\\.Track[0-9]+\\.wav\\.[A-Za-z0-9]{6}$"));
    return (wavOnly ? wav : any).match(name).hasMatch();
}

// Removes only entries the predicate claims, never a link, and returns how many were removed.
int RemoveFiles(const QDir& dir, const std::function<bool(const QString&)>& ours) {
    int removed = 0;
    for (const QFileInfo& entry :
         dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        if (ours(entry.fileName()) && !entry.isSymLink() && QFile::remove(entry.filePath()))
            ++removed;
    return removed;
}
} // namespace

// Holds a shared flock for as long as the returned descriptor stays open, which keeps
// RemoveRunLeftovers from cleaning the folder meanwhile; the caller closes the descriptor to
// release it. Returns -1 when the folder cannot be opened or the blocking lock fails.
int LockRunFolder(const QString& folder) {
    const int fd = ::open(FileNameBytes(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        // Another process cleans the folder this moment: wait for it.
        if (::flock(fd, LOCK_SH) != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

int RemoveRunLeftovers(const QString& folder) {
    const int fd = ::open(FileNameBytes(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int removed = 0;
    // Cleans only when no other process holds any lock on the folder; otherwise nothing is removed
    // and 0 is returned.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        const QDir dir(folder);
        removed +=
            RemoveFiles(dir, [](const QString& name) { return IsWorkFileName(name, false); });
        const QDir temp(dir.filePath(QStringLiteral("Temp")));
        // A Temp that is a link is left alone.
        if (!QFileInfo(temp.path()).isSymLink() && temp.exists()) {
            static const QRegularExpression work(QStringLiteral("^\\.tonvale-[A-Za-z0-9]{6}$"));
            for (const QFileInfo& entry :
                 temp.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
                if (!entry.isSymLink() && work.match(entry.fileName()).hasMatch()) {
                    DeleteFolderTree(entry.filePath(), true);
                    // A work folder counts as one removal, however many files it held.
                    removed += QFileInfo::exists(entry.filePath()) ? 0 : 1;
                }
            const QString marker = temp.filePath(QString::fromLatin1(RunTempMarker));
            // Track WAVs in Temp are removed only when the marker file shows that Temp was made
            // for a run, so an unmarked Temp folder is not emptied.
            if (QFileInfo(marker).isFile() && !QFileInfo(marker).isSymLink()) {
                static const QRegularExpression track(QStringLiteral("^Track[0-9]+\\.wav$"));
                removed += RemoveFiles(temp, [](const QString& name) {
                    return IsWorkFileName(name, true) || track.match(name).hasMatch();
                });
                QFile::remove(marker);
                // rmdir succeeds only once Temp is empty.
                if (QDir().rmdir(temp.path()))
                    ++removed;
            }
        }
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return removed;
}

QString PrepareOutputFolder(const QString& folder) {
    const QByteArray path = FileNameBytes(QDir::cleanPath(QDir().absoluteFilePath(folder)));
    const auto reason = [](int error) { return QString::fromLocal8Bit(std::strerror(error)); };
    // Stops at each '/' and at the end, like mkdir -p: "/a/b" tries "/a" and then "/a/b". Starting
    // at 1 skips the root. An existing level is accepted, and the type and rights of the full path
    // are checked after the loop.
    for (qsizetype i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/')
            continue;
        const QByteArray level = path.left(i);
        if (::mkdir(level.constData(), 0777) != 0 && errno != EEXIST)
            return reason(errno);
    }
    struct stat st {};
    if (::stat(path.constData(), &st) != 0)
        return reason(errno);
    if (!S_ISDIR(st.st_mode))
        return reason(ENOTDIR);
    // AT_EACCESS checks with the effective ids.
    if (::faccessat(AT_FDCWD, path.constData(), W_OK | X_OK, AT_EACCESS) != 0)
        return reason(errno);
    return {};
}

namespace {
// Strips trailing literal backslash-n pairs (two characters, not line breaks) and trailing full
// stops, so a caller can end the sentence with exactly one '.'.
QString Sentence(QString text) {
    text = text.trimmed();
    while (text.endsWith(QStringLiteral("\\n")))
        text.chop(2);
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text.trimmed();
}
} // namespace

// Rewrites "Name() failed, exception N, status S, text \"T\"" into advice chosen by N; any other
// text comes back unchanged.
QString PlainDriveText(const QString& raw, bool duringRun) {
    static const QRegularExpression failure(
        QStringLiteral("^\\w+\\(\\) failed, exception (\\d+)(?:, status -?\\d+, text \"(.*)\")?"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = failure.match(raw.trimmed());
    if (!m.hasMatch())
        return raw;
    const int code = m.captured(1).toInt();
    const QString text = Sentence(m.captured(2));
    switch (code) {
    case 4: // no medium
        return duringRun ? QStringLiteral("The disc was removed during the conversion: insert it "
                                          "again and press Convert.")
                         : QStringLiteral("The drive holds no disc: insert an audio CD.");
    case 5: // a sector could not be read
        return (text.isEmpty() ? QStringLiteral("The disc could not be read") : text) +
               QStringLiteral(". Clean the disc and try again.");
    case 6:
        return QStringLiteral("The conversion was stopped.");
    case 7: // a file
        return (text.isEmpty() ? QStringLiteral("A track's file could not be written") : text) +
               QStringLiteral(". Check the output folder, or choose another one with Browse...");
    case 15: // no rights: the text names the fix
        // An empty text gives just ".".
        return text + QLatin1Char('.');
    default:
        return (text.isEmpty() ? QStringLiteral("The drive failed") : text) +
               QStringLiteral(". Insert the disc again and try again.");
    }
}

// Returns null when the toolkit's catalogue for the locale is not found or cannot be installed.
// The returned translator must stay alive for as long as it is installed.
std::unique_ptr<QTranslator> InstallToolkitTranslations(const QLocale& locale) {
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator.get()))
        return nullptr;
    return translator;
}

// Extrapolates from the pace so far. With 25 of 100 done after 30000 ms: 75 × 30000 / 25 / 1000 =
// 90 s, and 1.5 + 0.5 truncates to "about 2 min left". Nothing is shown before 1 s has passed, at
// the start, or at the end.
QString TimeLeftText(double done, double total, qint64 elapsedMs) {
    if (done <= 0 || total <= done || elapsedMs < 1000)
        return QString();
    const double seconds = (total - done) * static_cast<double>(elapsedMs) / done / 1000.0;
    if (seconds < 60)
        return QStringLiteral("less than 1 min left");
    return QStringLiteral("about %1 min left").arg(static_cast<qint64>(seconds / 60 + 0.5));
}

// For example, made 8 of 10 with unread {3, 7} gives "8 of 10 tracks made; Track 3, Track 7 could
// not be read".
QString RunEndText(int made, int count, const std::vector<int>& unread, bool stopped,
                   const QString& folder) {
    if (stopped)
        return QStringLiteral("Stopped: %1 of %2 tracks made").arg(made).arg(count);
    // The singular text has only %2, so one arg fills it with the folder; the plural text has %1
    // filled with the count first.
    if (made == count && unread.empty())
        return (made == 1 ? QStringLiteral("1 track made in %2")
                          : QStringLiteral("%1 tracks made in %2").arg(made))
            .arg(QDir::toNativeSeparators(QDir::cleanPath(folder)));
    QString text = QStringLiteral("%1 of %2 tracks made").arg(made).arg(count);
    QStringList names;
    for (int track : unread)
        names << QStringLiteral("Track %1").arg(track);
    if (!names.isEmpty())
        text += QStringLiteral("; %1 could not be read").arg(names.join(QStringLiteral(", ")));
    return text;
}

// Rewrites "Load library P error: R" into a sentence naming only P's file name. The greedy (.*)
// makes P run up to the last " error: ".
QString PlainLibraryText(const QString& raw) {
    static const QRegularExpression load(QStringLiteral("^Load library (.*) error: (.*)$"),
                                         QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = load.match(raw.trimmed());
    if (!m.hasMatch())
        return raw;
    const QString path = m.captured(1);
    QString reason = Sentence(m.captured(2));
    // The loader's reason starts with the path it tried.
    for (const QString& prefix :
         {path + QStringLiteral(": "), QFileInfo(path).fileName() + QStringLiteral(": ")})
        if (reason.startsWith(prefix))
            reason = reason.mid(prefix.size());
    return QStringLiteral("The media library %1 cannot be loaded: %2. Reinstall Tonvale.")
        .arg(QFileInfo(path).fileName(), reason);
}
