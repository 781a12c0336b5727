// Outside texts in the rip's names and notes: a name never hides a direction override or a
// zero-width character, never holds a line break, is cut in one pass at a character
// boundary however long its parts; the disc's CD-Text goes through the same gate; a release
// listed by the thousand is named ten times at most.
#include "RipDiscText.h"
#include "RipMetadata.h"
#include "RipNames.h"

#include "FileNames.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace {

using namespace rip;

TEST(RipText, NamesLoseInvisibleCharactersAndLineBreaks) {
    const QString ext = QStringLiteral(".flac");
    const struct {
        const char* Name;
        QString Title;
        QString File;
    } cases[] = {
        {"override", QStringLiteral("Song\u202Egalf.exe"), QStringLiteral("03 - Songgalf.exe")},
        {"isolates and marks", QStringLiteral("\u2067A\u2069\u200Eb\u200F\u061Cc"),
         QStringLiteral("03 - Abc")},
        {"zero-width", QStringLiteral("\uFEFFZe\u200Bro\u200D\u2060"), QStringLiteral("03 - Zero")},
        {"playlist entry", QStringLiteral("Song\n#EXTINF:1,x\n/etc/passwd"),
         QStringLiteral("03 - Song #EXTINF_1,x _etc_passwd")},
        {"NUL", QString::fromUtf16(u"A\0B", 3), QStringLiteral("03 - AB")},
        {"only invisible", QStringLiteral("\u200B\u202E"), QStringLiteral("03 - Track3")},
    };
    for (const auto& c : cases) {
        TNameFields fields;
        fields.Number = 3;
        fields.TrackTitle = c.Title;
        EXPECT_EQ(ExpandTemplate(QStringLiteral("%t - %n"), fields, ext), c.File) << c.Name;
    }
    // The template's own text by the same rules.
    TNameFields fields;
    fields.Number = 1;
    EXPECT_EQ(ExpandTemplate(QStringLiteral("%t\u202E\u200B - x"), fields, ext),
              QStringLiteral("01 - x"));
}

// A name part of 100,000 characters (and a field as long) is cut at once, to the byte limit,
// never inside a character: the cut used to re-encode the part once per character dropped.
TEST(RipText, LongNamePartIsCutInOnePassAtACharacterBoundary) {
    const QString ext = QStringLiteral(".mp3");
    TNameFields fields;
    fields.Number = 1;
    fields.TrackTitle = QString(400000, QChar(0x20AC)); // three bytes each
    const QString tmpl =
        QStringLiteral("a") + QString(100000, QChar(0x20AC)) + QStringLiteral("%n");
    QElapsedTimer clock;
    clock.start();
    const QString name = ExpandTemplate(tmpl, fields, ext);
    const QString title = ExpandTemplate(QStringLiteral("%n"), fields, ext);
    EXPECT_LT(clock.elapsed(), 1000);
    // 240 bytes less ".mp3": "a" and 78 whole characters (235 bytes); the 79th would split.
    EXPECT_EQ(FileNameBytes(name).size(), 235);
    EXPECT_EQ(name, QStringLiteral("a") + QString(78, QChar(0x20AC)));
    EXPECT_EQ(title, QString(78, QChar(0x20AC)));
}

TEST(RipText, DiscTextTakesLineBreaksAsBlanksAndIsBounded) {
    EXPECT_EQ(DiscText(QStringLiteral("One\r\nTwo\u2028Three")), QStringLiteral("One Two Three"));
    EXPECT_EQ(DiscText(QString(100000, QLatin1Char('z'))).size(), 4096);
}

// Ten thousand releases: ten are named, then one line says how many more there are.
TEST(RipText, OtherReleasesAreNamedTenTimesAtMost) {
    meta::TLookupResult result;
    for (int i = 0; i < 10000; ++i) {
        meta::TCandidate c;
        c.Meta.Source = QStringLiteral("MusicBrainz");
        c.Meta.ReleaseId = QStringLiteral("%1-release").arg(i);
        c.Meta.Artist = QStringLiteral("Band");
        c.Meta.Album = QStringLiteral("Album %1").arg(i);
        result.Candidates.push_back(c);
    }
    result.Chosen = 3;
    const QStringList lines = OtherReleaseNotes(result);
    ASSERT_EQ(lines.size(), 11);
    EXPECT_EQ(lines[0], "MusicBrainz: also release 0-release: Band - Album 0; --release 0-release "
                        "uses it");
    EXPECT_TRUE(lines[3].contains("also release 4-release")) << lines[3].toStdString();
    EXPECT_EQ(lines[10], "and 9989 more releases; tonvale-cli lookup lists them all");

    result.Candidates.resize(3); // a few: each named, no count
    EXPECT_EQ(OtherReleaseNotes(result).size(), 3);
}

} // namespace
