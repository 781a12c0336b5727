// The window's files get the disc's names as tags from a lookup that runs in the
// background once the disc is listed (MusicBrainz as a server inside the test plays it),
// and no server is asked when the configuration turns lookups off (the disc's CD-Text still
// names the files). The list, its captions
// and the file names stay as they are.
#include "AppTestUtil.h"
#include "DiscImage.h"
#include "FakeServer.h"
#include "UnitMain.h"

#include <QComboBox>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

using apptest::Boxes;
using apptest::WaitUntil;

// A release of two tracks for whatever disc id is asked about; nothing else is there.
fakeserver::TReply Release(const QString& target) {
    if (!target.startsWith(QLatin1String("/ws/2/discid/")))
        return {404, "not here", {}, false};
    const QString discId = target.section(QLatin1Char('/'), 4, 4).section(QLatin1Char('?'), 0, 0);
    QJsonArray tracks;
    for (int i = 1; i <= 2; ++i)
        tracks.append(
            QJsonObject{{"id", QStringLiteral("rt%1").arg(i)},
                        {"position", i},
                        {"title", QStringLiteral("Looked Up %1").arg(i)},
                        {"recording", QJsonObject{{"id", QStringLiteral("rec%1").arg(i)}}}});
    const QJsonObject medium{{"position", 1},
                             {"track-count", 2},
                             {"tracks", tracks},
                             {"discs", QJsonArray{QJsonObject{{"id", discId}}}}};
    QJsonObject release{{"id", "33333333-3333-3333-3333-333333333333"},
                        {"title", "Window Album"},
                        {"date", "2005"},
                        {"media", QJsonArray{medium}}};
    release["artist-credit"] = QJsonArray{QJsonObject{{"name", "Window Artist"}}};
    return fakeserver::Json(QJsonDocument(QJsonObject{{"releases", QJsonArray{release}}}).toJson());
}

class DiscLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        Boxes().Clear();
        Boxes().Answer(QStringLiteral("Would you like to open the output folder?"),
                       QMessageBox::Cancel);
        qputenv("XDG_CACHE_HOME", QFile::encodeName(dir_.filePath(QStringLiteral("cache"))));
        for (const char* service :
             {"TONVALE_MUSICBRAINZ_URL", "TONVALE_COVERART_URL", "TONVALE_CTDB_URL"})
            qputenv(service, server_.Base().toUtf8());
        discimage::Disc disc;
        disc.tracks = {discimage::ToneTrack(2.0, 440), discimage::ToneTrack(2.5, 660)};
        qputenv("TONVALE_VIRTUAL_DRIVES",
                discimage::WriteCueBin(disc, dir_.path().toStdString(), "disc").cuePath.c_str());
    }
    void TearDown() override {
        Hold(false);
        window_.reset();
        QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Brisklane"),
                           QStringLiteral("Tonvale"));
        settings.remove(QStringLiteral("Configuration/Lookup"));
        qunsetenv("TONVALE_VIRTUAL_DRIVES");
        for (const char* service :
             {"TONVALE_MUSICBRAINZ_URL", "TONVALE_COVERART_URL", "TONVALE_CTDB_URL"})
            qputenv(service, "http://127.0.0.1:1");
    }

    // Starts the window (its lookup's time cut to lookupMs when given) and waits for its list.
    void StartWindow(int lookupMs = 0) {
        window_ = std::make_unique<TfrmMain>();
        if (lookupMs > 0)
            window_->DiscLookup().Limits.LookupMs = lookupMs;
        window_->setAttribute(Qt::WA_DontShowOnScreen);
        window_->show();
        ASSERT_TRUE(WaitUntil([this] {
            return window_->lvInput->rowCount() == 2 && window_->RunningWorkers() == 0;
        }));
    }
    // Starts the window, waits for its list and runs an MP3 conversion of both tracks.
    void RunMp3(bool waitForLookup) {
        if (!window_)
            StartWindow();
        if (waitForLookup) {
            ASSERT_TRUE(window_->DiscLookup().WaitForResult(20000));
        }
        const QString out = dir_.filePath(QStringLiteral("out"));
        QDir().mkpath(out);
        Boxes().SetFolderAnswer(out + QLatin1Char('/'));
        window_->actBrowse->trigger();
        window_->cbFormats->setCurrentIndex(1); // MP3
        window_->bbConvert->click();
        ASSERT_TRUE(WaitUntil([this] { return window_->RunningWorkers() == 0; }));
    }
    std::string Title(int track) const {
        const QByteArray name =
            QFile::encodeName(dir_.filePath(QStringLiteral("out/Track%1.mp3").arg(track)));
        TagLib::MPEG::File file(name.constData());
        return file.isValid() && file.ID3v2Tag() ? file.ID3v2Tag()->title().to8Bit(true) : "?";
    }

    // Holds the answers about the disc back until Hold(false): a lookup slower than a run.
    void Hold(bool held) {
        std::lock_guard lock(gateLock_);
        held_ = held;
        gateOpen_.notify_all();
    }
    fakeserver::TReply Gated(const QString& target) {
        if (target.startsWith(QLatin1String("/ws/2/discid/"))) {
            std::unique_lock lock(gateLock_);
            gateOpen_.wait(lock, [this] { return !held_; });
        }
        return Release(target);
    }
    QString Status() const { return window_->labShowMessage->text(); }

    QTemporaryDir dir_;
    std::mutex gateLock_;
    std::condition_variable gateOpen_;
    bool held_ = false; // guarded by gateLock_
    fakeserver::TServer server_{[this](const QString& target) { return Gated(target); }};
    std::unique_ptr<TfrmMain> window_;
};

TEST_F(DiscLookupTest, TheRunsFilesCarryTheLookedUpNamesUnderTheirDesignedNames) {
    StartWindow();
    // The names are where a person looks: the idle status line, each row's tooltip and the
    // description a screen reader gives it.
    EXPECT_TRUE(WaitUntil(
        [this] { return Status() == QStringLiteral("Window Artist - Window Album (MusicBrainz)"); },
        5000))
        << Status().toStdString();
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 3; ++column) {
            const QTableWidgetItem* cell = window_->lvInput->item(row, column);
            const QString title = QStringLiteral("Looked Up %1").arg(row + 1);
            EXPECT_EQ(cell->toolTip(), title);
            EXPECT_EQ(cell->data(Qt::AccessibleDescriptionRole).toString(), title);
        }
    RunMp3(true);
    EXPECT_EQ(server_.Requests().size(), 2u); // the disc, and the release's cover (none)
    for (int t = 1; t <= 2; ++t) {
        EXPECT_EQ(Title(t), "Looked Up " + std::to_string(t)) << t;
        TagLib::MPEG::File file(
            QFile::encodeName(dir_.filePath(QStringLiteral("out/Track%1.mp3").arg(t))).constData());
        ASSERT_TRUE(file.ID3v2Tag());
        EXPECT_EQ(file.ID3v2Tag()->album().to8Bit(true), "Window Album");
        EXPECT_EQ(file.ID3v2Tag()->artist().to8Bit(true), "Window Artist");
    }
    EXPECT_EQ(window_->lvInput->item(0, 0)->text(), QStringLiteral("Track1"));
}

// Lookup=false turns the network off, not the disc's own names: a CD-Text disc is tagged
// with its CD-Text titles and track numbers, and no server is asked.
TEST_F(DiscLookupTest, LookupFalseAsksNoServerButTagsTheCdText) {
    QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Brisklane"),
              QStringLiteral("Tonvale"))
        .setValue(QStringLiteral("Configuration/Lookup"), false);
    discimage::Disc disc;
    disc.title = "Text Album";
    disc.performer = "Text Artist";
    disc.tracks = {discimage::ToneTrack(2.0, 440, 0.3, "Text One"),
                   discimage::ToneTrack(2.5, 660, 0.3, "Text Two")};
    discimage::WriteCueBin(disc, dir_.path().toStdString(), "disc");
    RunMp3(true);
    EXPECT_TRUE(server_.Requests().empty());
    for (int t = 1; t <= 2; ++t) {
        EXPECT_EQ(Title(t), t == 1 ? "Text One" : "Text Two");
        TagLib::MPEG::File file(
            QFile::encodeName(dir_.filePath(QStringLiteral("out/Track%1.mp3").arg(t))).constData());
        ASSERT_TRUE(file.ID3v2Tag());
        EXPECT_EQ(file.ID3v2Tag()->album().to8Bit(true), "Text Album");
        EXPECT_EQ(file.ID3v2Tag()->track(), static_cast<unsigned>(t));
    }
}

// The run ends before the lookup answers: its files are tagged in place when it does, and the
// status line says where the names came from. A lookup that never answers is said as well.
TEST_F(DiscLookupTest, FilesMadeBeforeASlowLookupAnsweredGetItsNamesWhenItDoes) {
    Hold(true);
    RunMp3(false);
    EXPECT_FALSE(window_->Working());
    EXPECT_EQ(Title(1), "");
    Hold(false);
    EXPECT_TRUE(WaitUntil([this] { return Title(1) == "Looked Up 1" && Title(2) == "Looked Up 2"; },
                          10000));
    EXPECT_TRUE(WaitUntil(
        [this] {
            return Status() ==
                   QStringLiteral("Window Artist - Window Album (MusicBrainz), added to 2 "
                                  "finished files");
        },
        10000))
        << Status().toStdString();
    TagLib::MPEG::File file(
        QFile::encodeName(dir_.filePath(QStringLiteral("out/Track2.mp3"))).constData());
    ASSERT_TRUE(file.ID3v2Tag());
    EXPECT_EQ(file.ID3v2Tag()->album().to8Bit(true), "Window Album");
    EXPECT_GT(file.audioProperties()->lengthInMilliseconds(), 2000);
    EXPECT_EQ(
        QDir(dir_.filePath(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

TEST_F(DiscLookupTest, ALookupThatFindsNothingSaysSo) {
    Hold(true);
    StartWindow(800);
    EXPECT_TRUE(WaitUntil(
        [this] { return Status() == QStringLiteral("No names found for this disc"); }, 10000))
        << Status().toStdString();
}

} // namespace
