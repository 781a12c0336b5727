// The application's file and shell helpers and its text input dialog: deleting
// a folder tree, the in-use test of a file being written, the optical-disc test
// on mount tables, the folder dialog behind the dialog seam and its centring.
#include "AppTestUtil.h"
#include "UnitHelpers.h"
#include "UnitInputText.h"
#include "sbDialogs.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QMessageBox>
#include <QTranslator>
#include <QLocale>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// Lets GoogleTest print a QString in a failed comparison as quoted text instead of raw bytes.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

// Writes data, "RIFF" by default. Its ASSERTs return from this helper only, not from the calling
// test, so the caller goes on after a failed write.
void WriteFile(const QString& path, const QByteArray& data = "RIFF") {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(data), data.size());
}

// No write bit, so the owner cannot change the file. The folder variant adds the execute bits so
// the folder can still be entered and listed.
constexpr QFile::Permissions kReadOnlyFile = QFile::ReadOwner | QFile::ReadUser;
constexpr QFile::Permissions kReadOnlyFolder =
    QFile::ReadOwner | QFile::ExeOwner | QFile::ReadUser | QFile::ExeUser;

// ---- DeleteFolderTree ------------------------------------------------------------------

// A run's "Temp" folder: a read-only WAV file, a hidden sub-folder with a file, a
// read-only and an unreadable sub-folder with a file each, and links to a folder and
// a read-only file outside.
class DeleteFolderTreeTest : public ::testing::Test {
protected:
    // outside holds keep.wav and the read-only keep-ro.wav, which are the targets of the tree's
    // two links. Temp then gets the standard tree.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(QDir(dir_.path()).mkpath(QStringLiteral("outside")));
        WriteFile(Outside() + QStringLiteral("/keep.wav"), "outside");
        WriteFile(Outside() + QStringLiteral("/keep-ro.wav"), "read-only");
        ASSERT_TRUE(
            QFile::setPermissions(Outside() + QStringLiteral("/keep-ro.wav"), kReadOnlyFile));
        MakeTree(Temp());
    }
    // Owner write is added to every folder found, including the read-only ones a passing case
    // leaves, so the files inside can be removed.
    void TearDown() override {
        // Let QTemporaryDir clean up whatever a failing case left read-only.
        QDirIterator it(dir_.path(), QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            QFile::setPermissions(it.next(), kReadOnlyFolder | QFile::WriteOwner);
    }

    // Each entry is one obstacle: a read-only file, a hidden folder, a read-only folder, a folder
    // with no rights at all, and links leading outside. Files go into locked and sealed before
    // their rights are taken away, because afterwards those writes would fail.
    void MakeTree(const QString& folder) const {
        ASSERT_TRUE(QDir(folder).mkpath(QStringLiteral(".hidden")));
        ASSERT_TRUE(QDir(folder).mkpath(QStringLiteral("locked")));
        WriteFile(folder + QStringLiteral("/Track1.wav"));
        ASSERT_TRUE(QFile::setPermissions(folder + QStringLiteral("/Track1.wav"), kReadOnlyFile));
        WriteFile(folder + QStringLiteral("/.hidden/note.txt"));
        WriteFile(folder + QStringLiteral("/locked/Track2.wav"));
        ASSERT_TRUE(QFile::setPermissions(folder + QStringLiteral("/locked"), kReadOnlyFolder));
        ASSERT_TRUE(QDir(folder).mkpath(QStringLiteral("sealed")));
        WriteFile(folder + QStringLiteral("/sealed/Track3.wav"));
        // An empty permission set is mode 0: the folder cannot be read, entered or written, even
        // by its owner.
        ASSERT_TRUE(QFile::setPermissions(folder + QStringLiteral("/sealed"), {}));
        ASSERT_TRUE(QFile::link(Outside(), folder + QStringLiteral("/folder-link")));
        ASSERT_TRUE(QFile::link(Outside() + QStringLiteral("/keep-ro.wav"),
                                folder + QStringLiteral("/file-link")));
    }

    QString Temp() const { return dir_.filePath(QStringLiteral("Temp")); }
    QString Outside() const { return dir_.filePath(QStringLiteral("outside")); }

    // A deletion that chmod-ed keep-ro.wav through file-link to make it removable, or that emptied
    // outside through folder-link, shows up here.
    void ExpectOutsideUntouched() const {
        QFile keep(Outside() + QStringLiteral("/keep.wav"));
        ASSERT_TRUE(keep.open(QIODevice::ReadOnly));
        EXPECT_EQ(keep.readAll(), QByteArray("outside"));
        const QFileInfo readOnly(Outside() + QStringLiteral("/keep-ro.wav"));
        EXPECT_TRUE(readOnly.exists());
        EXPECT_FALSE(readOnly.permission(QFile::WriteOwner)) << "the link's target was chmod-ed";
    }

    // Hidden and System are included, so dot files and links left behind are not missed by the
    // check.
    static QStringList Entries(const QString& folder) {
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                      QDir::NoDotAndDotDot);
    }

    QTemporaryDir dir_;
};

TEST_F(DeleteFolderTreeTest, EmptiesTheTreeAndRemovesTheFolderOnlyWhenAsked) {
    // Each pass builds a fresh tree under its own name. After each pass, outside must still hold
    // exactly its two files, whichever mode ran.
    for (const bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "remove" : "keep");
        const QString folder =
            dir_.filePath(remove ? QStringLiteral("Gone") : QStringLiteral("Kept"));
        MakeTree(folder);
        DeleteFolderTree(folder, remove);
        EXPECT_EQ(QFileInfo::exists(folder), !remove);
        if (!remove) {
            EXPECT_EQ(Entries(folder), QStringList());
        }
        ExpectOutsideUntouched();
        EXPECT_EQ(Entries(Outside()).size(), 2);
    }
}

TEST_F(DeleteFolderTreeTest, NameWithBlanksAndTrailingSlashIsTheSameFolder) {
    // Blanks around the name and the trailing slash are dropped, as FolderTreeRoot shows below, so
    // this names Temp itself.
    DeleteFolderTree(QStringLiteral("  ") + Temp() + QStringLiteral("/  "), true);
    EXPECT_FALSE(QFileInfo::exists(Temp()));
    ExpectOutsideUntouched();
}

TEST_F(DeleteFolderTreeTest, AMissingFolderChangesNothing) {
    // The listing is compared before and after both calls: neither mode creates the missing
    // folder, or its parent, as a side effect.
    const QStringList before = QDir(dir_.path()).entryList(QDir::AllEntries | QDir::Hidden);
    DeleteFolderTree(dir_.filePath(QStringLiteral("missing")), true);
    DeleteFolderTree(dir_.filePath(QStringLiteral("missing/deeper")), false);
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::AllEntries | QDir::Hidden), before);
    EXPECT_TRUE(QFileInfo::exists(Temp() + QStringLiteral("/Track1.wav")));
}

// With false, the link is neither emptied through nor removed. With true, only the link goes, and
// the folder it points to stays intact.
TEST_F(DeleteFolderTreeTest, ALinkInPlaceOfTheFolderIsNeverFollowed) {
    const QString link = dir_.filePath(QStringLiteral("Temp-link"));
    ASSERT_TRUE(QFile::link(Outside(), link));
    DeleteFolderTree(link, false);
    ExpectOutsideUntouched();
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    DeleteFolderTree(link, true);
    ExpectOutsideUntouched();
    EXPECT_FALSE(QFileInfo(link).isSymLink()) << "the link itself is removed";
}

TEST_F(DeleteFolderTreeTest, AReadOnlyFolderIsEmptiedAndKeepsItsRights) {
    const QString locked = Temp() + QStringLiteral("/locked");
    DeleteFolderTree(locked, false);
    EXPECT_FALSE(QFileInfo::exists(locked + QStringLiteral("/Track2.wav")));
    ASSERT_TRUE(QFileInfo::exists(locked));
    // Only the owner bits are compared: the folder must still be read-and-execute without write,
    // so emptying did not leave it writable.
    EXPECT_EQ(QFileInfo(locked).permissions() &
                  (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner),
              QFile::ReadOwner | QFile::ExeOwner);
}

TEST(DeleteFolderTreeRoot, BlankNamesNameNoFolderAndTrailingSlashesGo) {
    struct Case {
        const char* folder;
        std::optional<QByteArray> root;
    };
    // Blank names give no folder, so nothing is deleted. Any run of trailing slashes is cut, but a
    // lone root stays "/": "//" becomes "/", " /a/b/ " is trimmed to "/a/b/" and then cut to
    // "/a/b", and "/a//" becomes "/a".
    const Case cases[] = {
        {"", std::nullopt},         {"   ", std::nullopt},        {"\t\n", std::nullopt},
        {"/", QByteArray("/")},     {"//", QByteArray("/")},      {" /a/b/ ", QByteArray("/a/b")},
        {"/a//", QByteArray("/a")}, {"Temp", QByteArray("Temp")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(helpers_detail::FolderTreeRoot(QString::fromUtf8(c.folder)), c.root);
    }
}

// ---- FileInUse -------------------------------------------------------------------------

// Holds an exclusive flock on a file from another thread, as the WAV writer does.
class LockHolder {
public:
    // The worker opens the file read-only (enough for flock) and reports through the promise
    // whether it got the exclusive lock. The constructor waits on that report, so ok() is settled
    // and the lock is already held when it returns. The descriptor stays open, and the lock with
    // it, until release_ is set.
    explicit LockHolder(const QString& path) {
        std::promise<bool> locked;
        std::future<bool> lockedFuture = locked.get_future();
        thread_ = std::thread([this, path, locked = std::move(locked)]() mutable {
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
            locked.set_value(fd >= 0 && ::flock(fd, LOCK_EX) == 0);
            release_.get_future().wait();
            if (fd >= 0)
                ::close(fd);
        });
        ok_ = lockedFuture.get();
    }
    // The promise must be set before the join, or the join would wait forever on the worker's
    // wait.
    ~LockHolder() {
        release_.set_value();
        thread_.join();
    }
    bool ok() const { return ok_; }

private:
    std::promise<void> release_;
    std::thread thread_;
    bool ok_ = false;
};

TEST(FileInUse, TrueOnlyWhileAWriterHoldsItsLock) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString wav = dir.filePath(QStringLiteral("Track1.wav"));
    // A missing path and an empty name both read as not in use.
    EXPECT_FALSE(FileInUse(wav)) << "missing";
    EXPECT_FALSE(FileInUse(QString()));

    WriteFile(wav);
    {
        LockHolder writer(wav);
        ASSERT_TRUE(writer.ok());
        EXPECT_TRUE(FileInUse(wav)) << "being written";
    }
    EXPECT_FALSE(FileInUse(wav)) << "closed";

    // A file we may not write is not "in use" for that reason (a wait on it would never
    // end), but a lock on it still counts.
    ASSERT_TRUE(QFile::setPermissions(wav, kReadOnlyFile));
    EXPECT_FALSE(FileInUse(wav)) << "read-only, closed";
    {
        LockHolder writer(wav);
        ASSERT_TRUE(writer.ok());
        EXPECT_TRUE(FileInUse(wav)) << "read-only, locked";
    }
}

// ---- IsCdRomMount ----------------------------------------------------------------------

TEST(IsCdRomMount, TheLongestMountPointDecides) {
    // Lines in mountinfo form: the fifth field is the mount point, with octal escapes (\040 for a
    // blank, \134 for a backslash), and " - " comes before the filesystem type and the source
    // device.
    const QByteArray table =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "30 22 11:0 / /media/user/AUDIO\\040CD ro,nosuid shared:2 master:7 - iso9660 /dev/sr0 ro\n"
        "31 22 7:0 / /mnt/cd rw shared:3 - udf /dev/loop0 rw\n"
        "32 22 8:17 / /mnt/cdx rw - ext4 /dev/sdb1 rw\n"
        "33 31 8:18 / /mnt/cd/inner rw - ext4 /dev/sdb2 rw\n"
        "34 22 0:44 / /mnt/stack ro - iso9660 /dev/sr1 ro\n"
        "35 22 8:19 / /mnt/stack rw - ext4 /dev/sdc1 rw\n"
        "36 22 11:1 / /mnt/by-label ro - auto /dev/disk/by-label/DISC ro\n"
        "37 22 0:45 / /mnt/scd ro - cd9660 /dev/scd1 ro\n"
        "38 22 0:46 / /mnt/cdrom ro - cd9660 /dev/cdrom ro\n"
        "39 22 0:47 / /mnt/back\\134slash ro - iso9660 /dev/loop1 ro\n"
        "40 22 0:48 / /mnt/src0 rw - ext4 /dev/sr0x rw\n"
        "garbage line\n"
        "41 22 0:49 / /mnt/nosep rw shared:9 iso9660 /dev/sr2 ro\n";
    struct Case {
        const char* path;
        bool cd;
    };
    // A mount point decides only up to a component boundary: "/media/user/AUDIO CDX" is not under
    // "AUDIO CD", and "/mnt/cd/innerx" falls back to /mnt/cd. "/mnt/cd/inner/out" is decided by
    // the longer, non-disc /mnt/cd/inner. Of two mounts on one point, the later line wins.
    // "/dev/sr0x" is not taken as a disc drive.
    const Case cases[] = {
        {"/home/user/Music", false},
        {"/", false},
        {"/media/user/AUDIO CD", true},
        {"/media/user/AUDIO CD/Track1.wav", true},
        {"/media/user/AUDIO", false},
        {"/media/user/AUDIO CDX", false},
        {"/mnt/cd", true},
        {"/mnt/cd/sub/folder", true},
        {"/mnt/cdx/out", false},
        {"/mnt/cd/inner/out", false},
        {"/mnt/cd/innerx", true},
        {"/mnt/stack/out", false}, // the later mount hides the disc below it
        {"/mnt/by-label/x", true}, // a SCSI CD-ROM by its device number
        {"/mnt/scd/x", true},
        {"/mnt/cdrom", true},
        {"/mnt/back\\slash/x", true},
        {"/mnt/src0", false},
        {"/mnt/nosep/x", false}, // a malformed line is ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(IsCdRomMount(table, QByteArray(c.path)), c.cd);
    }
    // An empty table knows of no disc. A disc mounted at "/" covers every path.
    EXPECT_FALSE(IsCdRomMount(QByteArray(), "/mnt/cd"));
    EXPECT_TRUE(IsCdRomMount("1 0 11:0 / / ro - iso9660 /dev/sr0 ro", "/any/where"));
}

TEST(IsCdRomFolder, AFolderOnTheTestsFileSystemIsNoDisc) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A folder not yet made, even one given with a trailing slash, and an empty name are also no
    // disc.
    EXPECT_FALSE(IsCdRomFolder(dir.path()));
    EXPECT_FALSE(IsCdRomFolder(dir.filePath(QStringLiteral("not/yet/made/"))));
    EXPECT_FALSE(IsCdRomFolder(QString()));
}

// ---- BrowseForFolder -------------------------------------------------------------------

class BrowseForFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(QDir(dir_.path()).mkpath(QStringLiteral("start")));
        ASSERT_TRUE(QDir(dir_.path()).mkpath(QStringLiteral("chosen")));
        // The handler records the title and the folder the dialog would open on, then returns
        // answer_. An empty optional stands for a cancelled dialog.
        sbdlg::SetFolderDialogHandler([this](const QString& title, const QString& folder) {
            asked_ = true;
            title_ = title;
            shown_ = folder;
            return answer_;
        });
    }
    void TearDown() override { apptest::Boxes().Install(); }

    QString Path(const char* name) const { return dir_.filePath(QString::fromUtf8(name)); }

    QTemporaryDir dir_;
    std::optional<QString> answer_;
    bool asked_ = false;
    QString title_;
    QString shown_;
};

TEST_F(BrowseForFolderTest, AChosenFolderComesBackAbsoluteWithATrailingSlash) {
    struct Case {
        QString given;
        QString answer;
        QString shown;
        QString result;
    };
    // The result is the answer made absolute and clean, with exactly one trailing slash:
    // "chosen/../start" comes back as start/, and "/" stays "/". A given folder that does not
    // exist is not shown, but the chosen folder is still used.
    const Case cases[] = {
        {Path("start"), Path("chosen"), Path("start"), Path("chosen") + QLatin1Char('/')},
        {Path("start") + QLatin1Char('/'), Path("chosen") + QLatin1Char('/'),
         Path("start") + QLatin1Char('/'), Path("chosen") + QLatin1Char('/')},
        {QString(), Path("chosen/../start"), QString(), Path("start") + QLatin1Char('/')},
        {Path("missing"), Path("chosen"), QString(), Path("chosen") + QLatin1Char('/')},
        {QStringLiteral("/"), QStringLiteral("/"), QStringLiteral("/"), QStringLiteral("/")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given.toStdString());
        answer_ = c.answer;
        QString folder = c.given;
        EXPECT_TRUE(BrowseForFolder(QStringLiteral("Select Output Folder"), QString(), folder));
        EXPECT_EQ(title_, QStringLiteral("Select Output Folder"));
        EXPECT_EQ(shown_, c.shown);
        EXPECT_EQ(folder, c.result);
    }
}

TEST_F(BrowseForFolderTest, CancelledLeavesTheFolderUnchanged) {
    // The dialog is asked even for a missing or empty folder. Cancelling returns false and leaves
    // the caller's string unchanged.
    for (const QString& given : {Path("start"), Path("missing"), QString()}) {
        SCOPED_TRACE(given.toStdString());
        answer_.reset();
        asked_ = false;
        QString folder = given;
        EXPECT_FALSE(BrowseForFolder(QStringLiteral("Select Output Folder"), QString(), folder));
        EXPECT_TRUE(asked_);
        EXPECT_EQ(folder, given);
    }
}

TEST_F(BrowseForFolderTest, AGivenFolderThatIsNoFolderIsNotShown) {
    WriteFile(Path("file.wav"));
    for (const QString& given : {Path("missing"), Path("file.wav"), Path("missing/deeper/")}) {
        SCOPED_TRACE(given.toStdString());
        // The preset "unset" makes the check prove that the handler ran and was given an empty
        // folder, rather than never being called.
        shown_ = QStringLiteral("unset");
        answer_.reset();
        QString folder = given;
        BrowseForFolder(QString(), QString(), folder);
        EXPECT_EQ(shown_, QString());
    }
}

// ---- CenterBrowseDialog ----------------------------------------------------------------

TEST(CenterBrowseDialog, CentresOnTheScreenRoundingTowardsZero) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    // Cases are given as differences from the screen's size, so they fit any screen. The expected
    // offsets are half of each difference with the fraction dropped: 99 gives 49, and -3 gives -1.
    const QRect area = screen->geometry();
    // Dialog sizes as differences from the screen's; the offset of the dialog's corner.
    struct Case {
        int widthLess, heightLess;
        int left, top;
    };
    const Case cases[] = {
        {100, 200, 50, 100},
        {99, 201, 49, 100}, // 49.5 and 100.5 towards zero
        {0, 0, 0, 0},
        {-3, -5, -1, -2}, // larger than the screen: -1.5 and -2.5 towards zero
    };
    // A shown dialog gets a window frame. Shrinking the client by the frame's size keeps the outer
    // size equal to the case's. Centring must move the dialog without resizing it. The final call
    // with null must return without effect.
    for (const bool shown : {false, true}) {
        for (const Case& c : cases) {
            // The outer size, frame included, is what is centred.
            const QSize outer(area.width() - c.widthLess, area.height() - c.heightLess);
            SCOPED_TRACE(testing::Message()
                         << outer.width() << "x" << outer.height() << (shown ? " shown" : ""));
            QDialog dialog;
            dialog.setFixedSize(outer);
            if (shown) {
                dialog.show();
                ASSERT_TRUE(apptest::WaitUntil([&] { return dialog.isVisible(); }, 5000));
                dialog.setFixedSize(outer - (dialog.frameGeometry().size() - dialog.size()));
            }
            ASSERT_EQ(dialog.frameGeometry().size(), outer);
            const QSize client = dialog.size();
            CenterBrowseDialog(&dialog);
            EXPECT_EQ(dialog.frameGeometry().topLeft(), area.topLeft() + QPoint(c.left, c.top));
            EXPECT_EQ(dialog.size(), client);
        }
    }
    CenterBrowseDialog(nullptr);
}

// ---- TfrmInputText ---------------------------------------------------------------------

TEST(TfrmInputText, HasItsCaptionSizeAndControls) {
    TfrmInputText form;
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Text"));
    // Fixed caption, size and control geometry; Enter is expected to press OK because OK is the
    // default button.
    EXPECT_EQ(form.size(), QSize(355, 75));
    struct Control {
        QWidget* widget;
        QRect geometry;
        QString text;
    };
    const Control controls[] = {
        {form.btnOK, QRect(186, 43, 75, 23), QStringLiteral("OK")},
        {form.btnCancel, QRect(269, 43, 75, 23), QStringLiteral("Cancel")},
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(c.widget->geometry(), c.geometry);
        EXPECT_EQ(static_cast<QPushButton*>(c.widget)->text(), c.text);
    }
    EXPECT_EQ(form.edtText->geometry().topLeft(), QPoint(11, 10));
    EXPECT_EQ(form.edtText->width(), 332);
    EXPECT_TRUE(form.edtText->text().isEmpty());
    EXPECT_TRUE(form.btnOK->isDefault());
    EXPECT_FALSE(form.btnCancel->isDefault());
}

TEST(TfrmInputText, EnterAcceptsAndEscapeRejects) {
    struct Case {
        const char* name;
        int key;
        bool onCancelButton;
        int result;
    };
    const Case cases[] = {
        {"Return in the edit box", Qt::Key_Return, false, QDialog::Accepted},
        {"keypad Enter in the edit box", Qt::Key_Enter, false, QDialog::Accepted},
        {"Escape in the edit box", Qt::Key_Escape, false, QDialog::Rejected},
        {"Escape on Cancel", Qt::Key_Escape, true, QDialog::Rejected},
        {"Return on a focused Cancel", Qt::Key_Return, true, QDialog::Rejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TfrmInputText form;
        // -1 is preset so that the check proves the key itself set the result.
        form.setResult(-1);
        form.show();
        ASSERT_TRUE(apptest::WaitUntil([&] { return form.isVisible(); }, 5000));
        form.edtText->setText(QStringLiteral("Album"));
        QWidget* target = c.onCancelButton ? static_cast<QWidget*>(form.btnCancel)
                                           : static_cast<QWidget*>(form.edtText);
        QKeyEvent press(QEvent::KeyPress, c.key, Qt::NoModifier);
        // The event goes straight to the target. Return sent to a focused Cancel rejects rather
        // than accepting, despite OK being the default. In every case the typed text is kept.
        QApplication::sendEvent(target, &press);
        EXPECT_EQ(form.result(), c.result);
        EXPECT_FALSE(form.isVisible());
        EXPECT_EQ(form.edtText->text(), QStringLiteral("Album"));
    }
}

TEST(TfrmInputText, ButtonsAcceptAndReject) {
    for (const bool ok : {true, false}) {
        TfrmInputText form;
        form.show();
        (ok ? form.btnOK : form.btnCancel)->click();
        EXPECT_EQ(form.result(), ok ? QDialog::Accepted : QDialog::Rejected);
        EXPECT_FALSE(form.isVisible());
    }
}

} // namespace

TEST(ConversionFailureText, NamesTheFileWithoutItsFolderAndTheReason) {
    struct Case {
        std::string engine;
        const char* text;
    };
    const QString out = QStringLiteral("/m/Músic/Track2.mp3");
    // The engine's text may begin with the output path (here in UTF-8 bytes), which is cut so only
    // the file name remains. An empty engine text is reported as a conversion that did not finish.
    for (const Case& c : {
             Case{"/m/M\xC3\xBAsic/Track2.mp3: No space left on device",
                  "Track2.mp3 could not be made: No space left on device."},
             Case{"Could not open codec", "Track2.mp3 could not be made: Could not open codec."},
             Case{"", "Track2.mp3 could not be made: the conversion did not finish."},
         }) {
        EXPECT_EQ(ConversionFailureText(out, c.engine), QString::fromUtf8(c.text)) << c.engine;
    }
}

TEST(PlainTexts, DialogsSayTheReasonAndWhatToDoWithoutTheDriveLayersText) {
    struct Case {
        const char* raw;
        bool duringRun;
        const char* plain;
    };
    // The drive layer's "X() failed, exception N, status N" wrapper is removed. A quoted reason is
    // kept and advice is added. A missing medium reads differently during a run than outside one.
    // An exception with no text gets a generic line, and plain text passes through unchanged.
    for (const Case& c : {
             Case{"Vantrell_CdvdBurnerGrabber_GrabTrack() failed, exception 7, status 2, text "
                  "\"Cannot write /o/Track4.wav: No space left on device\"",
                  true,
                  "Cannot write /o/Track4.wav: No space left on device. Check the output folder, "
                  "or choose another one with Browse..."},
             Case{"Vantrell_Open() failed, exception 4, status 0, text \"No medium in the drive "
                  "/dev/sr0\"",
                  false, "The drive holds no disc: insert an audio CD."},
             Case{"Vantrell_CdvdBurnerGrabber_GrabTrack() failed, exception 4, status 0, text "
                  "\"No medium in the drive d.cue: the disc image does not exist\"",
                  true,
                  "The disc was removed during the conversion: insert it again and press "
                  "Convert."},
             Case{"Vantrell_X() failed, exception 11", false,
                  "The drive failed. Insert the disc again and try again."},
             Case{"Some plain text.", false, "Some plain text."},
         }) {
        EXPECT_EQ(PlainDriveText(QString::fromUtf8(c.raw), c.duringRun), QString::fromUtf8(c.plain))
            << c.raw;
    }
    // The library's path shrinks to its file name, and the reason after the last colon is kept.
    EXPECT_EQ(PlainLibraryText(QStringLiteral("Load library /opt/t/Dll/libavcodec.so.59 error: "
                                              "/opt/t/Dll/libavcodec.so.59: file too short")),
              QStringLiteral("The media library libavcodec.so.59 cannot be loaded: file too "
                             "short. Reinstall Tonvale."));
}

TEST(RunTexts, TheTimeLeftAndTheEndLineSayWhatARunDid) {
    struct Case {
        double done, total;
        qint64 elapsedMs;
        const char* text;
    };
    // The remaining time scales the elapsed time by the work left: 25 of 100 done in 40 s leaves
    // 40 × 75/25 = 120 s, "about 2 min". 1 of 18 done in 10 s leaves 170 s, about 2.8 min, shown
    // as 3. 30 s left is "less than 1 min". Nothing done, a finished run, and 999 ms elapsed all
    // give no text.
    for (const Case& c :
         {Case{0, 100, 5000, ""}, Case{10, 100, 999, ""}, Case{100, 100, 5000, ""},
          Case{50, 100, 30000, "less than 1 min left"}, Case{25, 100, 40000, "about 2 min left"},
          Case{1, 18, 10000, "about 3 min left"}})
        EXPECT_EQ(TimeLeftText(c.done, c.total, c.elapsedMs), QString::fromUtf8(c.text))
            << c.done << " " << c.total << " " << c.elapsedMs;
    // The folder loses its trailing slash and is named only when every track was made. One track
    // is "track". Unreadable tracks are listed by number, and a stopped run is marked as such.
    EXPECT_EQ(RunEndText(4, 4, {}, false, QStringLiteral("/music/out/")),
              QStringLiteral("4 tracks made in /music/out"));
    EXPECT_EQ(RunEndText(1, 1, {}, false, QStringLiteral("/music")),
              QStringLiteral("1 track made in /music"));
    EXPECT_EQ(RunEndText(2, 4, {2, 4}, false, QStringLiteral("/music")),
              QStringLiteral("2 of 4 tracks made; Track 2, Track 4 could not be read"));
    EXPECT_EQ(RunEndText(3, 4, {}, false, QStringLiteral("/music")),
              QStringLiteral("3 of 4 tracks made"));
    EXPECT_EQ(RunEndText(1, 3, {}, true, QStringLiteral("/music")),
              QStringLiteral("Stopped: 1 of 3 tracks made"));
}

// The toolkit's standard buttons follow the user's language (Qt's own translations); the
// program's texts are not translated.
TEST(ToolkitTranslations, StandardButtonsSpeakTheUsersLanguage) {
    struct Case {
        const char* locale;
        const char* cancel;
    };
    for (const Case& c : {Case{"de_DE", "Abbrechen"}, Case{"ja_JP", "キャンセル"}}) {
        SCOPED_TRACE(c.locale);
        // The translator is owned by the unique_ptr and is destroyed at the end of each pass,
        // which removes it from the application. The check after the loop therefore finds the
        // untranslated "Cancel" again.
        const std::unique_ptr<QTranslator> texts =
            InstallToolkitTranslations(QLocale(QString::fromLatin1(c.locale)));
        ASSERT_NE(texts, nullptr);
        QMessageBox box(QMessageBox::Question, QStringLiteral("Tonvale"),
                        QStringLiteral("Stop the conversion?"),
                        QMessageBox::Yes | QMessageBox::Cancel);
        EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), QString::fromUtf8(c.cancel));
        EXPECT_EQ(box.text(), QStringLiteral("Stop the conversion?"));
    }
    EXPECT_EQ(QMessageBox(QMessageBox::Question, QString(), QString(), QMessageBox::Cancel)
                  .button(QMessageBox::Cancel)
                  ->text(),
              QStringLiteral("Cancel"));
}
