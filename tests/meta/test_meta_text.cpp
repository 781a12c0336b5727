// Hostile texts from every outside source: the text gate (meta/MetaText) on its own, and the
// lookup's result when MusicBrainz, gnudb and the user's file send escape sequences, line
// breaks, NULs, direction overrides and endless titles (services played by a server inside
// the test, 127.0.0.1); gnudb's ISO 8859-1 records; metadata files that are not files.
#include "FakeServer.h"

#include "Gnudb.h"
#include "MetaJson.h"
#include "MetaLookup.h"
#include "MetaText.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using fakeserver::Json;
using fakeserver::TReply;
using fakeserver::TServer;

namespace {

// Also the disc id that the fake MusicBrainz release lists for its medium.
const QString kDiscId = QStringLiteral("xXnIuG1gbyJoB0mPdrEYkjINwVM-");

// Three tracks 15000 apart, with the lead-out at 45000; the metadata-file test's note counts this
// disc as three audio tracks.
meta::TMetaToc Toc() {
    meta::TMetaToc toc;
    toc.Tracks = {{1, 0, true}, {2, 15000, true}, {3, 30000, true}};
    toc.LeadOut = 45000;
    return toc;
}

// Every character of text is one the gate keeps, and the text is within its bound.
void ExpectSafe(const QString& text, const std::string& where) {
    // Checks two things: the length bound and each UTF-16 unit's fate under the Text use.
    EXPECT_LE(text.size(), meta::kMaxTextChars) << where;
    for (const QChar c : text)
        if (meta::CharFate(c.unicode(), meta::TTextUse::Text) != meta::TCharFate::Keep) {
            // Only the first bad unit is reported, with its hex code and the first 200 characters;
            // the check then stops, so one field gives one failure.
            ADD_FAILURE() << where << ": U+" << std::hex << static_cast<int>(c.unicode())
                          << " in \"" << text.left(200).toStdString() << "\"";
            return;
        }
}

void ExpectSafe(const meta::TDiscMeta& m, const std::string& where) {
    for (const QString* field :
         {&m.Source, &m.Album, &m.Artist, &m.Date, &m.Genre, &m.Label, &m.CatalogNumber, &m.Barcode,
          &m.ReleaseId, &m.ReleaseGroupId, &m.AlbumArtistId, &m.DiscId})
        ExpectSafe(*field, where);
    for (const meta::TTrackMeta& t : m.Tracks)
        for (const QString* field : {&t.Title, &t.Artist, &t.Isrc, &t.RecordingId,
                                     &t.ReleaseTrackId, &t.ArtistId, &t.Songwriter, &t.Composer})
            ExpectSafe(*field, where + " track " + std::to_string(t.Number));
}

TEST(MetaText, ControlsGoLineBreaksBecomeOneSpaceAndNamesLoseInvisibleCharacters) {
    using meta::TTextUse;
    // Each case is an input, a use and the expected output. Text keeps direction overrides, while
    // Name drops them and zero-width characters. The escape character goes but the printable rest
    // of its sequence stays, as "]0;owned" shows. LF, NEL, tab, VT, FF and the Unicode line
    // separators each become one space, while CR is dropped, so "\r\n" yields one space and "g \r
    // h" keeps only its own two.
    const struct {
        const char* Name;
        QString In;
        TTextUse Use;
        QString Out;
    } cases[] = {
        {"terminal title and clear", QStringLiteral("\x1b]0;owned\x07Title\x1b[2J"), TTextUse::Text,
         QStringLiteral("]0;ownedTitle[2J")},
        {"playlist entry", QStringLiteral("Song\n#EXTINF:1,x\n/etc/passwd"), TTextUse::Text,
         QStringLiteral("Song #EXTINF:1,x /etc/passwd")},
        {"log line", QStringLiteral("Song\r\nSHA-256: forged"), TTextUse::Text,
         QStringLiteral("Song SHA-256: forged")},
        {"NUL", QString::fromUtf16(u"A\0B", 3), TTextUse::Text, QStringLiteral("AB")},
        {"other line breaks and a tab", QStringLiteral("a\u2028b\u2029c\u0085d\te\vf\fg \r h"),
         TTextUse::Text, QStringLiteral("a b c d e f g  h")},
        {"DEL and C1", QStringLiteral("x\x7f\u0080\u009by"), TTextUse::Text, QStringLiteral("xy")},
        {"blanks at both ends", QStringLiteral("\n \t Title \r\n\u2028"), TTextUse::Text,
         QStringLiteral("Title")},
        {"nothing but controls", QStringLiteral("\x1b\x07\n"), TTextUse::Text, QString()},
        {"override kept in a text", QStringLiteral("abc\u202Egpj.exe"), TTextUse::Text,
         QStringLiteral("abc\u202Egpj.exe")},
        {"override dropped from a name", QStringLiteral("abc\u202Egpj.exe"), TTextUse::Name,
         QStringLiteral("abcgpj.exe")},
        {"every direction control",
         QStringLiteral("a\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069\u200E\u200F\u061Cb"),
         TTextUse::Name, QStringLiteral("ab")},
        {"zero-width", QStringLiteral("\uFEFFa\u200Bb\u200Cc\u200Dd\u2060"), TTextUse::Name,
         QStringLiteral("abcd")},
        {"letters of every plane", QStringLiteral("Caf\u00e9 \u2013 \u97f3 \U0001F3B5"),
         TTextUse::Name, QStringLiteral("Caf\u00e9 \u2013 \u97f3 \U0001F3B5")},
    };
    // Compares CleanText under each case's use, naming the case on failure.
    for (const auto& c : cases)
        EXPECT_EQ(meta::CleanText(c.In, c.Use), c.Out) << c.Name;
}

// A text of 20 MB is cut to the bound in one pass, never inside a character.
TEST(MetaText, EndlessTextIsBoundedAtACharacterBoundary) {
    // U+1F3B5 lies outside the basic plane, so it takes two UTF-16 units.
    const QString note = QStringLiteral("\U0001F3B5");
    // 1 + 2 × 5,242,880 = 10,485,761 units, about 20 MB.
    const QString text = QStringLiteral("a") + note.repeated(5 << 20); // 20 MB of UTF-16
    QElapsedTimer clock;
    clock.start();
    const QString cut = meta::CleanText(text);
    // Requiring under two seconds for 20 MB checks that the cut needs no repeated passes over the
    // text.
    EXPECT_LT(clock.elapsed(), 2000);
    // "a" takes one unit and each note two, so a cut between pairs ends on an odd length. With an
    // even bound such as 8, "a" and three notes make 7, and a fourth note would make 9.
    EXPECT_EQ(cut.size(), meta::kMaxTextChars - 1); // the next pair would not fit
    EXPECT_TRUE(cut.back().isLowSurrogate());

    // The characters end at byte offsets 1, 2, 4, 7 and 11, so each maximum cuts back to the last
    // offset at or below it: 3 gives 2, 6 gives 4 and 10 gives 7.
    const QByteArray utf8 = QStringLiteral("ab\u00e9\u20ac\U0001F3B5").toUtf8(); // 1 1 2 3 4
    const struct {
        qsizetype Max, Cut;
    } cuts[] = {{0, 0}, {2, 2}, {3, 2},  {4, 4},   {5, 4},
                {6, 4}, {7, 7}, {10, 7}, {11, 11}, {99, 11}};
    for (const auto& c : cuts)
        EXPECT_EQ(meta::Utf8Cut(utf8, c.Max), c.Cut) << c.Max;
    // Bytes that are not UTF-8 are characters of one byte each.
    EXPECT_EQ(meta::Utf8Cut(QByteArray("\x80\x81\x82\x83\x84\x85", 6), 5), 5);
}

class MetaTextLookup : public ::testing::Test {
protected:
    // Each test starts with every service pointed at port 1 of the loopback address, so no service
    // a test leaves alone is a real one. CTDB goes to a server that always answers 404. The reset
    // matters because qputenv changes last for the rest of the process.
    void SetUp() override {
        ASSERT_TRUE(Cache.isValid());
        Point("TONVALE_MUSICBRAINZ_URL", QStringLiteral("http://127.0.0.1:1"));
        Point("TONVALE_COVERART_URL", QStringLiteral("http://127.0.0.1:1"));
        Point("TONVALE_GNUDB_URL", QStringLiteral("http://127.0.0.1:1"));
        Point("TONVALE_CTDB_URL", NoCtdb.Base());
    }
    static void Point(const char* variable, const QString& base) {
        qputenv(variable, base.toUtf8());
    }
    meta::TLookupRequest Request() {
        // Gives the lookup the TOC, both disc ids, and CD-Text for the album and track 1; the
        // CD-Text album fills the album when MusicBrainz's cleans to nothing. The cache is the
        // fixture's temporary folder, covers are off and the millisecond limits are short.
        meta::TLookupRequest r;
        r.Toc = Toc();
        r.MusicBrainzDiscId = kDiscId;
        r.CddbId = 0x1f02bc03;
        r.CdText.Album = QStringLiteral("Disc Album");
        r.CdText.Tracks = {{1, QStringLiteral("Text One")}};
        r.CacheFolder = Cache.path();
        r.Cover = false;
        r.Limits.LookupMs = 5000;
        r.Limits.ConnectMs = 2000;
        r.Limits.MusicBrainzIntervalMs = 50;
        r.Limits.RetryDelayMs = 200;
        return r;
    }
    QString WriteFile(const QString& name, const QByteArray& bytes) {
        const QString path = Cache.path() + QLatin1Char('/') + name;
        // The file closes when the QFile goes out of scope, before the caller reads it.
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    QTemporaryDir Cache;
    // Answers every path with a 404.
    TServer NoCtdb{[](const QString&) { return TReply{404, "Not Found", {}, false}; }};
};

// What MusicBrainz and gnudb send reaches the result, its candidates and its notes only
// through the gate; a field of nothing but controls is filled by the next source.
TEST_F(MetaTextLookup, HostileServiceTextsReachNoResultField) {
    // 1,048,576 characters, far past the text bound, to check the cut expected for track 3.
    const QString endless(1 << 20, QLatin1Char('x'));
    QJsonArray tracks;
    const QString titles[] = {QStringLiteral("Song\n#EXTINF:1,x\n/etc/passwd"),
                              QStringLiteral("Two\r\nSHA-256: forged"), endless};
    // Each track carries a NUL in its recording id and an artist with a direction override and an
    // escape sequence.
    for (int i = 1; i <= 3; ++i)
        tracks.append(QJsonObject{
            {"position", i},
            {"title", titles[i - 1]},
            {"recording", QJsonObject{{"id", QStringLiteral("rec\u0000%1").arg(i)}}},
            {"artist-credit",
             QJsonArray{QJsonObject{{"name", QStringLiteral("Ar\u202Etist\u001b[2J")}}}}});
    // The release title is only BEL and ESC, so it cleans to nothing and the CD-Text album fills
    // it. The date's trailing line break is trimmed, and the label's U+009B is dropped, leaving
    // "31m".
    const QJsonObject release{
        {"id", "11111111-1111-1111-1111-111111111111"},
        {"title", "\u0007\u001b"},
        {"date", "1997\n"},
        {"label-info", QJsonArray{QJsonObject{{"catalog-number", QStringLiteral("CAT\u0000 1")},
                                              {"label", QJsonObject{{"name", "\u009b31m"}}}}}},
        {"artist-credit", QJsonArray{QJsonObject{{"name", "\u001b]0;owned\u0007Band"}}}},
        {"media", QJsonArray{QJsonObject{{"position", 1},
                                         {"track-count", 3},
                                         {"tracks", tracks},
                                         {"discs", QJsonArray{QJsonObject{{"id", kDiscId}}}}}}}};
    const QByteArray answer =
        QJsonDocument(QJsonObject{{"id", kDiscId}, {"releases", QJsonArray{release}}}).toJson();
    TServer mb([&](const QString&) { return Json(answer); });
    // gnudb answers every request with a 409 line that holds an escape sequence, which may reach
    // the notes only cleaned.
    TServer gnudb([](const QString&) {
        return TReply{200, "409 No\x1b[2J handshake\r\n", {}, false};
    });
    Point("TONVALE_MUSICBRAINZ_URL", mb.Base());
    Point("TONVALE_GNUDB_URL", gnudb.Base());
    meta::TLookupRequest request = Request();
    request.GnudbEmail = QStringLiteral("me@example.org");
    const meta::TLookupResult r = meta::LookupDisc(request);

    // Every field of the result, of the single candidate and of each note must pass ExpectSafe
    // before the exact values are checked.
    ExpectSafe(r.Meta, "result");
    ASSERT_EQ(r.Candidates.size(), 1u);
    ExpectSafe(r.Candidates[0].Meta, "candidate");
    for (const QString& note : r.Notes)
        ExpectSafe(note, "note");
    EXPECT_EQ(r.Meta.Album, "Disc Album"); // MusicBrainz's was nothing but controls
    EXPECT_EQ(r.Meta.Artist, "]0;ownedBand");
    EXPECT_EQ(r.Meta.Date, "1997");
    EXPECT_EQ(r.Meta.Label, "31m");
    EXPECT_EQ(r.Meta.CatalogNumber, "CAT 1");
    ASSERT_EQ(r.Meta.Tracks.size(), 3u);
    EXPECT_EQ(r.Meta.Tracks[0].Title, "Song #EXTINF:1,x /etc/passwd");
    EXPECT_EQ(r.Meta.Tracks[1].Title, "Two SHA-256: forged");
    EXPECT_EQ(r.Meta.Tracks[2].Title, endless.left(meta::kMaxTextChars));
    EXPECT_EQ(r.Meta.Tracks[0].Artist, "Ar\u202Etist[2J"); // a text, not a name: shown as sent
    // The NUL is dropped, not replaced.
    EXPECT_EQ(r.Meta.Tracks[0].RecordingId, "rec1");
    EXPECT_TRUE(r.Notes.contains("gnudb: the server answered \"409 No[2J handshake\"; names "
                                 "from MusicBrainz"))
        << r.Notes.join('|').toStdString();
}

// gnudb's records are UTF-8, or ISO 8859-1 when they are not valid UTF-8: each answer is
// read as the one it is, never as replacement characters.
TEST(MetaTextGnudb, AnswerThatIsNotUtf8IsReadAsLatin1) {
    // é is the two bytes C3 A9 in UTF-8 but the single byte E9 in ISO 8859-1, where BD is ½. The
    // second title is therefore not valid UTF-8 and must be read as Latin-1.
    const struct {
        const char* Name;
        QByteArray Title;
        QString Expected;
    } cases[] = {
        {"UTF-8", "Caf\xc3\xa9 \xe2\x80\x93 Ol\xc3\xa9",
         QStringLiteral("Caf\u00e9 \u2013 Ol\u00e9")},
        {"ISO 8859-1", "Caf\xe9 \xbd Ol\xe9", QStringLiteral("Caf\u00e9 \u00bd Ol\u00e9")},
    };
    for (const auto& c : cases) {
        // A CDDB read answer: a 210 status line, the disc title, three track titles and the
        // closing "." line.
        const QByteArray answer = "210 rock 1f02bc03 CD database entry follows\r\n"
                                  "DTITLE=Band / Album\r\nTTITLE0=" +
                                  c.Title + "\r\nTTITLE1=Two\r\nTTITLE2=Three\r\n.\r\n";
        meta::TDiscMeta m;
        QString error;
        ASSERT_TRUE(meta::ParseCddbRead(answer, Toc(), QStringLiteral("rock"), m, error))
            << error.toStdString();
        ASSERT_EQ(m.Tracks.size(), 3u) << c.Name;
        EXPECT_EQ(m.Tracks[0].Title, c.Expected) << c.Name;
    }
}

// A metadata file that is not a regular file is refused at once, never read: a pipe nobody
// writes would block for ever, a device would never end.
TEST_F(MetaTextLookup, MetadataFileThatIsNoFileIsRefusedUnread) {
    const QString fifo = Cache.path() + "/fifo.json";
    // A pipe that no process writes, so a read from it would block.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString big = WriteFile("big.json", "{}");
    // 4 MiB plus one byte, just past the 4 MB bound the expected message names.
    ASSERT_TRUE(QFile::resize(big, (4 << 20) + 1));
    const struct {
        QString Path;
        QString Error;
    } cases[] = {
        {fifo, fifo + ": a pipe, not a file of a disc's description"},
        {QStringLiteral("/dev/zero"), "/dev/zero: a device, not a file of a disc's description"},
        {Cache.path(), Cache.path() + ": a folder, not a file of a disc's description"},
        {big, big + ": larger than 4 MB, not a disc's description"},
    };
    for (const auto& c : cases) {
        // The read runs on its own thread, so a blocking read can only fail its case and cannot
        // hang the test.
        auto read = std::async(std::launch::async, [&] {
            meta::TDiscMeta m;
            QString error;
            const bool ok = meta::ReadMetadataFile(c.Path, m, error);
            return std::make_pair(ok, error);
        });
        if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << c.Path.toStdString() << ": the read blocked";
            ::close(::open(QFile::encodeName(c.Path).constData(), O_WRONLY)); // let it end
        }
        // get() waits for the thread; if the read blocked on the pipe, opening and closing its
        // write end above lets it return.
        const auto [ok, error] = read.get();
        EXPECT_FALSE(ok) << c.Path.toStdString();
        EXPECT_EQ(error, c.Error);
    }
}

// The user's file names tracks the disc does not have: they are left out with a note, so
// that no tag counts them ("1/4" on a disc of three); its endless texts are bounded.
TEST_F(MetaTextLookup, MetadataFileTracksBeyondTheDiscAreLeftOutWithANote) {
    // 4 << 18 = 1,048,576 ASCII characters, 1 MB and well under the 4 MB file bound, so the file
    // is read and only the album is cut.
    const QString endless(4 << 18, QLatin1Char('y')); // 1 MB of UTF-8 in a 4 MB file's bound
    // The entries are "One" unnumbered, 3 "Three", "Four?" unnumbered and 9 "Nine". The
    // expectations require an unnumbered entry to take the number after the previous one. "One"
    // becomes 1 and "Four?" becomes 4, past the disc's three tracks, while the unnamed track 2
    // gets "Track2".
    const QByteArray json =
        QJsonDocument(
            QJsonObject{{"album", endless},
                        {"tracks", QJsonArray{QJsonObject{{"title", "One"}},
                                              QJsonObject{{"number", 3}, {"title", "Three"}},
                                              QJsonObject{{"title", "Four?"}},
                                              QJsonObject{{"number", 9}, {"title", "Nine"}}}}})
            .toJson();
    meta::TLookupRequest request = Request();
    request.MetadataFile = WriteFile("disc.json", json);
    request.Offline = true;
    const meta::TLookupResult r = meta::LookupDisc(request);
    EXPECT_EQ(r.Meta.Source, "file");
    EXPECT_EQ(r.Meta.Album.size(), meta::kMaxTextChars);
    ASSERT_EQ(r.Meta.Tracks.size(), 3u);
    EXPECT_EQ(r.Meta.Tracks[0].Title, "One");
    EXPECT_EQ(r.Meta.Tracks[1].Title, "Track2");
    EXPECT_EQ(r.Meta.Tracks[2].Title, "Three");
    // The note names the numbered extra by its number and counts the unnumbered one.
    EXPECT_TRUE(r.Notes.contains("metadata file: track 9 and 1 unnumbered track are not on the "
                                 "disc, which has 3 audio tracks; left out"))
        << r.Notes.join('|').toStdString();
}

} // namespace

int main(int argc, char** argv) {
    // Creates the Qt application object before any test runs; gtest then takes its own flags from
    // argc and argv.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
