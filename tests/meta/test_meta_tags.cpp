// The tags writer on real files: for each container a second of a tone encoded by the
// ffmpeg program, tagged under a hidden name without its suffix (as the rip's work
// files are), then read back by ffprobe (every tag, the cover as the attached picture,
// its bytes) and by TagLib's property map (the names tag readers use for the
// MusicBrainz ids); and what a container cannot hold (a cover over 16 MiB in FLAC and Ogg,
// a text of 100,000 characters) left out or cut, the file whole.
#include "MetaTags.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/mpegfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>

#include <gtest/gtest.h>

namespace {

// Runs the program with -version and counts it present only if it finishes within 10 seconds with
// exit code 0. A program that cannot start makes waitForFinished return false, so a missing tool
// reads as absent instead of hanging the test.
bool Have(const char* program) {
    QProcess p;
    p.start(QString::fromLatin1(program), {QStringLiteral("-version")});
    return p.waitForFinished(10000) && p.exitCode() == 0;
}

// Runs ffmpeg with -v error, so only errors are printed, and -y, so outputs are overwritten when
// the loops reuse names. Success needs a normal exit with code 0 within 60 seconds, so a crash or
// a timeout fails the calling ASSERT.
bool RunFfmpeg(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("ffmpeg"), QStringList{"-v", "error", "-y"} + args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Asks ffprobe for the format and every stream as JSON. If it fails or times out, the output does
// not parse and an empty object comes back, so later lookups find empty strings and the
// expectations fail instead of crashing.
QJsonObject Probe(const QString& path) {
    QProcess p;
    p.start(QStringLiteral("ffprobe"),
            {"-v", "error", "-show_format", "-show_streams", "-of", "json", path});
    p.waitForFinished(30000);
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

// The tags of the file and of its audio stream, by lower-case name.
QMap<QString, QString> ProbedTags(const QJsonObject& probe) {
    // Format tags go in first, then each audio stream's tags, which overwrite a format tag of the
    // same lower-cased name. The cover's attached-picture stream is skipped. Lower-casing lets one
    // lookup match whatever case a container stores.
    QMap<QString, QString> tags;
    auto add = [&](const QJsonObject& o) {
        for (auto it = o.begin(); it != o.end(); ++it)
            tags[it.key().toLower()] = it.value().toString();
    };
    add(probe.value("format").toObject().value("tags").toObject());
    for (const QJsonValue& s : probe.value("streams").toArray())
        if (s.toObject().value("codec_type").toString() == "audio")
            add(s.toObject().value("tags").toObject());
    return tags;
}

// Builds three tracks whose ids end in their number, so track 2 carries the ids ending in 2 that
// the TagLib table expects. The album holds non-ASCII letters to check that each container keeps
// Unicode. Disc 1 of 2 and track 2 of 3 give the TrackTag and DiscTag values.
meta::TDiscMeta Disc() {
    meta::TDiscMeta d;
    d.Album = QStringLiteral("Ålbum Ünïcode");
    d.Artist = QStringLiteral("The Band");
    d.Date = QStringLiteral("1997-03-01");
    d.Genre = QStringLiteral("Synthpop");
    d.Label = QStringLiteral("The Label");
    d.CatalogNumber = QStringLiteral("CAT 1");
    d.Barcode = QStringLiteral("5012345678900");
    d.DiscNumber = 1;
    d.DiscTotal = 2;
    d.ReleaseId = QStringLiteral("11111111-1111-1111-1111-111111111111");
    d.ReleaseGroupId = QStringLiteral("22222222-2222-2222-2222-222222222222");
    d.AlbumArtistId = QStringLiteral("33333333-3333-3333-3333-333333333333");
    d.DiscId = QStringLiteral("xXnIuG1gbyJoB0mPdrEYkjINwVM-");
    for (int n = 1; n <= 3; ++n)
        d.Tracks.push_back({n, QStringLiteral("Song %1").arg(n), QStringLiteral("Singer %1").arg(n),
                            QStringLiteral("GBAAA970000%1").arg(n),
                            QStringLiteral("44444444-4444-4444-4444-44444444444%1").arg(n),
                            QStringLiteral("55555555-5555-5555-5555-55555555555%1").arg(n),
                            QStringLiteral("66666666-6666-6666-6666-66666666666%1").arg(n)});
    return d;
}

// Describes one container under test: its suffix, the ffmpeg encoder arguments, and the track and
// disc tags as ffprobe shows them. Some containers carry the total ("2/3"), others only the
// number.
struct TFormat {
    const char* Suffix;
    QStringList Codec;
    const char* TrackTag; // what ffprobe shows for track 2 of 3
    const char* DiscTag;  // and for disc 1 of 2
};

TEST(MetaTags, EveryFormatCarriesEveryTagAndTheFrontCover) {
    if (!Have("ffmpeg") || !Have("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe (Debian package ffmpeg) are needed";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString coverPath = folder.filePath("cover.jpg");
    // Saves a single 64x48 red frame as JPEG, so the embedded picture can be checked as mjpeg of
    // width 64 and compared byte for byte.
    ASSERT_TRUE(
        RunFfmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x48", "-frames:v", "1", coverPath}));
    QFile coverFile(coverPath);
    ASSERT_TRUE(coverFile.open(QIODevice::ReadOnly));
    const meta::TCover cover{coverFile.readAll(), QStringLiteral("image/jpeg")};

    const TFormat formats[] = {
        {"mp3", {"-c:a", "libmp3lame", "-b:a", "64k", "-ar", "44100"}, "2/3", "1/2"},
        {"flac", {"-c:a", "flac"}, "2", "1"},
        {"ogg", {"-c:a", "libvorbis"}, "2", "1"},
        {"opus", {"-c:a", "libopus", "-b:a", "48k", "-ar", "48000"}, "2", "1"},
        {"m4a", {"-c:a", "aac", "-b:a", "64k"}, "2/3", "1/2"},
        {"wma", {"-c:a", "wmav2", "-b:a", "64k"}, "2", "1/2"},
    };
    for (const TFormat& f : formats) {
        const QString suffix = QString::fromLatin1(f.Suffix);
        const QString made = folder.filePath("tone." + suffix);
        // Encodes a one-second 440 Hz stereo tone with the table's codec arguments; the output's
        // suffix tells ffmpeg which container to write.
        ASSERT_TRUE(RunFfmpeg(
            QStringList{"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-ac", "2"} +
            f.Codec + QStringList{made}))
            << f.Suffix;
        // Tagged as the rip's hidden work file, whose name has no suffix.
        const QString work = folder.filePath(".tone." + suffix + ".Xy12Ab");
        // The work name ends in a random part, not the suffix, so WriteTags must go by the kind it
        // is given, which is taken here from the real suffix.
        ASSERT_TRUE(QFile::rename(made, work));
        QString error;
        const meta::TTagKind kind = meta::TagKindForSuffix(suffix);
        // Twice: the second writing replaces the first, nothing is doubled.
        meta::TReplayGain gain;
        // Both gains are set so both sets of tags are checked; these values give the worked
        // numbers in the ReplayGain checks below.
        gain.Track = gain.Album = true;
        gain.TrackGain = -6.54;
        gain.TrackPeak = 0.988553;
        gain.AlbumGain = 1.5;
        gain.AlbumPeak = 0.999;
        // Writes identical input both times. The single-picture count and the one value per TagLib
        // key below fail if the second writing appended instead of replacing.
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(meta::WriteTags(work, kind, Disc(), 2, cover, error, gain))
                << f.Suffix << ": " << error.toStdString();
        // Restores the suffix for ffprobe and for TagLib's FileRef, which is given the suffixed
        // name.
        ASSERT_TRUE(QFile::rename(work, made));

        const QJsonObject probe = Probe(made);
        const QMap<QString, QString> tags = ProbedTags(probe);
        const std::string where = f.Suffix;
        EXPECT_EQ(tags.value("title"), "Song 2") << where;
        EXPECT_EQ(tags.value("artist"), "Singer 2") << where;
        EXPECT_EQ(tags.value("album"), QStringLiteral("Ålbum Ünïcode")) << where;
        // QMap::value with a default chains the spellings, so the first name present wins; this
        // covers each container's name for the same field.
        EXPECT_EQ(
            tags.value("album_artist", tags.value("albumartist", tags.value("wm/albumartist"))),
            "The Band")
            << where;
        // Only the year is required, since a container may show the whole date or the year alone.
        EXPECT_TRUE(tags.value("date", tags.value("wm/year")).startsWith("1997")) << where;
        EXPECT_EQ(tags.value("genre"), "Synthpop") << where;
        EXPECT_EQ(tags.value("track", tags.value("wm/tracknumber", tags.value("tracknumber"))),
                  f.TrackTag)
            << where;
        EXPECT_EQ(tags.value("disc", tags.value("wm/partofset", tags.value("discnumber"))),
                  f.DiscTag)
            << where;
        // Uses the same fallback chain across the three spellings the containers use for the
        // release id.
        const QString albumId =
            tags.value("musicbrainz album id",
                       tags.value("musicbrainz_albumid", tags.value("musicbrainz/album id")));
        EXPECT_EQ(albumId, "11111111-1111-1111-1111-111111111111") << where;
        // ReplayGain; Opus's R128 gains in 1/256 dB relative to -23 LUFS.
        if (suffix == "opus") {
            EXPECT_EQ(tags.value("r128_track_gain"), "-2954") << where; // (-6.54 - 5) * 256
            // (1.5 - 5) * 256 = -896. The 5 dB is the gap between ReplayGain's -18 LUFS reference,
            // expected below, and Opus's -23 LUFS.
            EXPECT_EQ(tags.value("r128_album_gain"), "-896") << where;
            // Opus must carry only the R128 form, not both.
            EXPECT_FALSE(tags.contains("replaygain_track_gain")) << where;
        } else {
            // Gains are shown with two decimals and " dB", peaks with six decimals: 1.5 becomes
            // "1.50 dB" and 0.999 becomes "0.999000".
            EXPECT_EQ(tags.value("replaygain_track_gain"), "-6.54 dB") << where;
            EXPECT_EQ(tags.value("replaygain_track_peak"), "0.988553") << where;
            EXPECT_EQ(tags.value("replaygain_album_gain"), "1.50 dB") << where;
            EXPECT_EQ(tags.value("replaygain_album_peak"), "0.999000") << where;
            EXPECT_EQ(tags.value("replaygain_reference_loudness"), "-18.00 LUFS") << where;
        }

        // The cover: one attached picture, the bytes given.
        int pictures = 0;
        for (const QJsonValue& s : probe.value("streams").toArray()) {
            const QJsonObject stream = s.toObject();
            // A stream counts as the cover when its disposition marks it as an attached picture;
            // exactly one must remain after the two writings.
            if (stream.value("disposition").toObject().value("attached_pic").toInt() != 1)
                continue;
            ++pictures;
            EXPECT_EQ(stream.value("codec_name").toString(), "mjpeg") << where;
            EXPECT_EQ(stream.value("width").toInt(), 64) << where;
        }
        EXPECT_EQ(pictures, 1) << where;
        const QString picture = folder.filePath(suffix + "-cover.jpg");
        // Copies the picture stream out without re-encoding, so its bytes can be compared with the
        // cover given.
        ASSERT_TRUE(RunFfmpeg(
            {"-i", made, "-map", "0:v", "-c", "copy", "-frames:v", "1", "-f", "image2", picture}))
            << where;
        QFile back(picture);
        ASSERT_TRUE(back.open(QIODevice::ReadOnly));
        EXPECT_EQ(back.readAll(), cover.Bytes) << where;

        // TagLib's names: what tag readers take these fields for.
        TagLib::FileRef ref(QFile::encodeName(made).constData());
        ASSERT_FALSE(ref.isNull()) << where;
        // The property map uses one set of key names for every container, so a single table of
        // expectations serves all six formats.
        const TagLib::PropertyMap props = ref.file()->properties();
        const struct {
            const char* Key;
            const char* Value;
        } expected[] = {
            {"TITLE", "Song 2"},
            {"ALBUMARTIST", "The Band"},
            {"ISRC", "GBAAA9700002"},
            {"MUSICBRAINZ_ALBUMID", "11111111-1111-1111-1111-111111111111"},
            {"MUSICBRAINZ_RELEASEGROUPID", "22222222-2222-2222-2222-222222222222"},
            {"MUSICBRAINZ_ALBUMARTISTID", "33333333-3333-3333-3333-333333333333"},
            {"MUSICBRAINZ_ARTISTID", "66666666-6666-6666-6666-666666666662"},
            {"MUSICBRAINZ_TRACKID", "44444444-4444-4444-4444-444444444442"},
            {"MUSICBRAINZ_RELEASETRACKID", "55555555-5555-5555-5555-555555555552"},
            {"MUSICBRAINZ_DISCID", "xXnIuG1gbyJoB0mPdrEYkjINwVM-"},
            {"BARCODE", "5012345678900"},
            {"CATALOGNUMBER", "CAT 1"},
            {"LABEL", "The Label"},
        };
        for (const auto& e : expected) {
            auto it = props.find(e.Key);
            // TagLib 1.13 has no name of its own for the disc id in ID3 (TXXX "MusicBrainz
            // Disc Id") and MP4 (its freeform atom): ffprobe reads those.
            if (it == props.end() && std::string(e.Key) == "MUSICBRAINZ_DISCID") {
                EXPECT_EQ(tags.value("musicbrainz disc id", tags.value("musicbrainz/disc id")),
                          e.Value)
                    << where;
                continue;
            }
            // ASSERT stops this format's loop at the first missing key and prints the whole map to
            // show which names the file has instead.
            ASSERT_NE(it, props.end()) << where << " lacks " << e.Key << "\n"
                                       << props.toString().to8Bit(true);
            // Requires exactly one value, so a tag doubled by the second writing shows up here.
            EXPECT_EQ(it->second.size(), 1u) << where << " " << e.Key;
            EXPECT_EQ(it->second.front().to8Bit(true), e.Value) << where << " " << e.Key;
        }
    }
}

// The pictures TagLib reads in a FLAC, Ogg Vorbis or MP3 file; -1 when it cannot read it.
long Pictures(const QString& path, const std::string& suffix) {
    // Each branch opens the file with the matching TagLib class: FLAC's picture blocks, the Vorbis
    // comment's pictures, or otherwise the ID3v2 APIC frames. A file TagLib cannot read, or an Ogg
    // or MP3 with no such tag, gives -1, which fails any expected count.
    const QByteArray name = QFile::encodeName(path);
    if (suffix == "flac") {
        TagLib::FLAC::File file(name.constData());
        return file.isValid() ? static_cast<long>(file.pictureList().size()) : -1;
    }
    if (suffix == "ogg") {
        TagLib::Ogg::Vorbis::File file(name.constData());
        return file.isValid() && file.tag() ? static_cast<long>(file.tag()->pictureList().size())
                                            : -1;
    }
    TagLib::MPEG::File file(name.constData());
    return file.isValid() && file.ID3v2Tag()
               ? static_cast<long>(file.ID3v2Tag()->frameListMap()["APIC"].size())
               : -1;
}

TEST(MetaTags, WhatTheContainerCannotHoldIsLeftOutOrCutAndTheFileStaysWhole) {
    if (!Have("ffmpeg") || !Have("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe (Debian package ffmpeg) are needed";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    meta::TDiscMeta disc = Disc();
    // Gives track 1 a title of 100,000 characters, past the 65536 that FitTags's message names.
    disc.Tracks[0].Title = QString(100000, QLatin1Char('t'));
    // 17 MiB: beyond a FLAC block's 24-bit length, within an ID3v2 tag's.
    QByteArray jpeg(17 << 20, '\0');
    // Only the first four bytes are set and the rest stays zero, so only its size sets this cover
    // apart.
    jpeg.replace(0, 4, "\xFF\xD8\xFF\xE0");
    const meta::TCover cover{jpeg, QStringLiteral("image/jpeg")};

    // FitTags works on copies, so the disc and cover still reach WriteTags unfitted below and
    // WriteTags must fit them itself.
    meta::TDiscMeta fitted = disc;
    meta::TCover fittedCover = cover;
    // Expects both notes, the text note first, each beginning "Tags: ". A cover that does not fit
    // is emptied, not cut.
    EXPECT_EQ(meta::FitTags(meta::TTagKind::Flac, fitted, fittedCover),
              (QStringList{"Tags: 1 text is longer than 65536 characters, cut to that length in "
                           "the tags (the title of track 1)",
                           "Tags: the cover (17825792 bytes) is larger than a FLAC file holds "
                           "(16777173 bytes): it is not embedded"}));
    EXPECT_TRUE(fittedCover.Bytes.isEmpty());
    EXPECT_EQ(fitted.Tracks[0].Title.size(), meta::kMaxTagChars);

    // CoverKept says where the 17 MiB cover should survive: only in the MP3, whose ID3v2 tag can
    // hold it.
    const struct {
        const char* Suffix;
        QStringList Codec;
        bool CoverKept;
    } formats[] = {{"flac", {"-c:a", "flac"}, false},
                   {"ogg", {"-c:a", "libvorbis"}, false},
                   {"mp3", {"-c:a", "libmp3lame", "-b:a", "64k"}, true}};
    for (const auto& f : formats) {
        const std::string where = f.Suffix;
        const QString file = folder.filePath(QStringLiteral("tone.") + f.Suffix);
        ASSERT_TRUE(RunFfmpeg(
            QStringList{"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-ac", "2"} +
            f.Codec + QStringList{file}))
            << where;
        QString error;
        // Writes track 1, the one with the long title, and passes no ReplayGain.
        ASSERT_TRUE(meta::WriteTags(file, meta::TagKindForSuffix(f.Suffix), disc, 1, cover, error))
            << where << ": " << error.toStdString();
        // The file decodes whole, its title cut, the cover there only where it fits.
        const QJsonObject probe = Probe(file);
        // A duration of about one second shows the audio still decodes whole after the oversized
        // tags.
        EXPECT_NEAR(probe.value("format").toObject().value("duration").toString().toDouble(), 1.0,
                    0.1)
            << where;
        EXPECT_EQ(ProbedTags(probe).value("title").size(), meta::kMaxTagChars) << where;
        // A count of -1 from a file TagLib cannot read fails both cases.
        EXPECT_EQ(Pictures(file, f.Suffix), f.CoverKept ? 1 : 0) << where;
    }
}

TEST(MetaTags, FileThatIsNotOfItsKindIsRefusedWithItsName) {
    // Needs no ffmpeg, because the file is plain text under an audio suffix.
    QTemporaryDir folder;
    const QString path = folder.filePath("not-audio.mp3");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("this is no audio file at all");
    file.close();
    QString error;
    // Every kind that writes tags must refuse the file and begin its error with the path and a
    // colon.
    for (meta::TTagKind kind : {meta::TTagKind::Flac, meta::TTagKind::OggVorbis,
                                meta::TTagKind::Opus, meta::TTagKind::Mp4, meta::TTagKind::Wma}) {
        EXPECT_FALSE(meta::WriteTags(path, kind, Disc(), 1, {}, error));
        EXPECT_TRUE(error.startsWith(path + ":")) << error.toStdString();
    }
    // Kind None succeeds on the same file, so the refusals above come from the kinds, not the
    // path.
    EXPECT_TRUE(meta::WriteTags(path, meta::TTagKind::None, Disc(), 1, {}, error)); // WAV
    // A path that does not exist must fail as well.
    EXPECT_FALSE(meta::WriteTags(folder.filePath("missing.flac"), meta::TTagKind::Flac, Disc(), 1,
                                 {}, error));
}

} // namespace
