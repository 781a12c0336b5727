/*
 * Turns a TDiscMeta into the JSON object of a metadata file and back, and reads such a file from
 * disk. Two tables pair each JSON key with the text member it fills, so writing and reading use
 * the same key names. Text and Number each read one optional field, and the read stops at the
 * first wrong one with a reason that names its place. ReadMetadataFile gets the bytes through
 * ReadRegularFile, which refuses anything but a regular file of at most 4 MB, then hands them to
 * MetaFromJson and puts the path before any reason.
 */
#include "MetaJson.h"

#include "FileNames.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace meta {

namespace {

// One disc-level text field: its JSON key and the TDiscMeta member it is read into or written
// from, through a pointer to member.
struct TField {
    const char* Key;
    QString TDiscMeta::*Field;
};
const TField kDiscFields[] = {
    {"album", &TDiscMeta::Album},
    {"artist", &TDiscMeta::Artist},
    {"date", &TDiscMeta::Date},
    {"genre", &TDiscMeta::Genre},
    {"label", &TDiscMeta::Label},
    {"catalogNumber", &TDiscMeta::CatalogNumber},
    {"barcode", &TDiscMeta::Barcode},
    {"releaseId", &TDiscMeta::ReleaseId},
    {"releaseGroupId", &TDiscMeta::ReleaseGroupId},
    {"albumArtistId", &TDiscMeta::AlbumArtistId},
    {"discId", &TDiscMeta::DiscId},
};

// The same pairing for a track's text fields; the track's number is an integer and is handled
// apart.
struct TTrackField {
    const char* Key;
    QString TTrackMeta::*Field;
};
const TTrackField kTrackFields[] = {
    {"title", &TTrackMeta::Title},
    {"artist", &TTrackMeta::Artist},
    {"isrc", &TTrackMeta::Isrc},
    {"recordingId", &TTrackMeta::RecordingId},
    {"releaseTrackId", &TTrackMeta::ReleaseTrackId},
    {"artistId", &TTrackMeta::ArtistId},
};

// An absent or null key leaves out untouched, so the empty value of the cleared meta stays. A
// string is trimmed, so "  Blue  " becomes "Blue". Any other JSON type fails with where and key,
// as in "tracks[2].title is not a text".
bool Text(const QJsonObject& o, const char* key, const QString& where, QString& out,
          QString& error) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return true;
    if (!v.isString()) {
        error = QStringLiteral("%1%2 is not a text").arg(where, QLatin1String(key));
        return false;
    }
    out = v.toString().trimmed();
    return true;
}

bool Number(const QJsonObject& o, const char* key, const QString& where, int low, int high,
            int& out, QString& error) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return true;
    // A value passes only when it is a JSON number with no fraction and lies within low..high. For
    // discNumber, with its range of 1 to 999, the values 2.5, "2" and 0 all fail. A string fails
    // on isDouble whatever its converted value is.
    const double d = v.toDouble(-1);
    if (!v.isDouble() || d != static_cast<int>(d) || d < low || d > high) {
        error = QStringLiteral("%1%2 is not a number from %3 to %4")
                    .arg(where, QLatin1String(key))
                    .arg(low)
                    .arg(high);
        return false;
    }
    out = static_cast<int>(d);
    return true;
}

} // namespace

QJsonObject MetaToJson(const TDiscMeta& meta) {
    QJsonObject o;
    for (const TField& f : kDiscFields)
        if (!(meta.*f.Field).isEmpty())
            o[QLatin1String(f.Key)] = meta.*f.Field;
    // Zero means unknown, so it is left out rather than written as 0; Number's ranges start at 1.
    if (meta.DiscNumber > 0)
        o[QStringLiteral("discNumber")] = meta.DiscNumber;
    if (meta.DiscTotal > 0)
        o[QStringLiteral("discTotal")] = meta.DiscTotal;
    QJsonArray tracks;
    for (const TTrackMeta& t : meta.Tracks) {
        // Each track object starts with its number, then holds only its non-empty text fields.
        QJsonObject track{{QStringLiteral("number"), t.Number}};
        for (const TTrackField& f : kTrackFields)
            if (!(t.*f.Field).isEmpty())
                track[QLatin1String(f.Key)] = t.*f.Field;
        tracks.append(track);
    }
    o[QStringLiteral("tracks")] = tracks;
    return o;
}

bool MetaFromJson(const QByteArray& json, TDiscMeta& meta, QString& error) {
    // Cleared first, so a failed read leaves nothing of an earlier meta and an absent key reads as
    // empty.
    meta = {};
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parse);
    if (parse.error != QJsonParseError::NoError) {
        error = QStringLiteral("not valid JSON (%1 at byte %2)")
                    .arg(parse.errorString())
                    .arg(parse.offset);
        return false;
    }
    if (!doc.isObject()) {
        error = QStringLiteral("not a JSON object");
        return false;
    }
    QJsonObject o = doc.object();
    // A document whose "metadata" member is not an object is read as the metadata itself.
    if (o.value(QLatin1String("metadata")).isObject()) // a whole `lookup --json` document
        o = o.value(QLatin1String("metadata")).toObject();
    for (const TField& f : kDiscFields)
        if (!Text(o, f.Key, QString(), meta.*f.Field, error))
            return false;
    if (!Number(o, "discNumber", {}, 1, 999, meta.DiscNumber, error) ||
        !Number(o, "discTotal", {}, 1, 999, meta.DiscTotal, error))
        return false;
    const QJsonValue tracks = o.value(QLatin1String("tracks"));
    if (!tracks.isUndefined() && !tracks.isNull() && !tracks.isArray()) {
        error = QStringLiteral("tracks is not a list");
        return false;
    }
    // toArray of an absent or null value is an empty list, so such a file has no tracks instead of
    // failing.
    const QJsonArray list = tracks.toArray();
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QString where = QStringLiteral("tracks[%1].").arg(i);
        if (!list[i].isObject()) {
            error = QStringLiteral("tracks[%1] is not an object").arg(i);
            return false;
        }
        const QJsonObject t = list[i].toObject();
        TTrackMeta track;
        if (!Number(t, "number", where, 1, 99, track.Number, error))
            return false;
        for (const TTrackField& f : kTrackFields)
            if (!Text(t, f.Key, where, track.*f.Field, error))
                return false;
        meta.Tracks.push_back(std::move(track));
    }
    // Merge in the lookup copies the first non-empty source's Source into the result.
    meta.Source = QStringLiteral("file");
    return true;
}

namespace {

// An open file's descriptor, closed with its owner.
struct TFd {
    int Fd = -1;
    ~TFd() {
        if (Fd >= 0)
            ::close(Fd);
    }
};

QString FileKind(mode_t mode) {
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a pipe");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

// 4 << 20 is 4,194,304 bytes; a larger file is refused.
constexpr qint64 kMaxFileBytes = 4 << 20; // a disc's description is a few kilobytes

// The bytes of the regular file at path. Anything else (a pipe that would block for ever,
// a device that never ends, a folder) is refused before a byte is read: looked at first,
// opened without waiting for a writer, and looked at again through the open file, which
// is the one read even if the name was changed in between.
bool ReadRegularFile(const QString& path, QByteArray& bytes, QString& error) {
    const QByteArray name = FileNameBytes(path);
    struct stat info {};
    auto refuse = [&](const QString& why) {
        error = QStringLiteral("%1: %2").arg(path, why);
        return false;
    };
    auto failed = [&] { return refuse(QString::fromLocal8Bit(std::strerror(errno))); };
    auto irregular = [&] {
        return refuse(
            QStringLiteral("%1, not a file of a disc's description").arg(FileKind(info.st_mode)));
    };
    auto large = [&] {
        return refuse(QStringLiteral("larger than 4 MB, not a disc's description"));
    };
    if (::stat(name.constData(), &info) != 0)
        return failed();
    if (!S_ISREG(info.st_mode))
        return irregular();
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling one. The stat before this refuses most odd files before they
    // are opened. The fstat after it checks the file that was actually opened, which differs from
    // the stat's file if the name was swapped in between.
    TFd file{::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.Fd < 0)
        return failed();
    if (::fstat(file.Fd, &info) != 0)
        return failed();
    if (!S_ISREG(info.st_mode))
        return irregular();
    if (info.st_size > kMaxFileBytes)
        return large();
    // The buffer has one byte more than the limit. A file that grew past 4 MB after the fstat
    // fills it completely and is refused below, instead of being cut short without notice.
    bytes.resize(static_cast<qsizetype>(kMaxFileBytes) + 1);
    qsizetype got = 0;
    while (got < bytes.size()) {
        const ssize_t n =
            ::read(file.Fd, bytes.data() + got, static_cast<size_t>(bytes.size() - got));
        // A read interrupted by a signal is tried again; a read of 0 bytes is the end of the file.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed();
        if (n == 0)
            break;
        got += n;
    }
    bytes.truncate(got);
    if (got > kMaxFileBytes) // it grew while read
        return large();
    return true;
}

} // namespace

bool ReadMetadataFile(const QString& path, TDiscMeta& meta, QString& error) {
    QByteArray bytes;
    if (!ReadRegularFile(path, bytes, error))
        return false;
    if (!MetaFromJson(bytes, meta, error)) {
        error = QStringLiteral("%1: %2").arg(path, error);
        return false;
    }
    return true;
}

} // namespace meta
