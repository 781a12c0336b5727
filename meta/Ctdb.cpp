/*
 * Builds the CUETools database lookup for a disc and reads its XML answer. CtdbTocText and
 * CtdbLookupUrl turn a TMetaToc into the request address. ParseCtdbAnswer walks the ctdb root,
 * giving each entry element to ReadEntry and each musicbrainz element to ReadRelease, which
 * numbers its tracks by position from toc.AudioNumbers(). LookUpCtdbMetadata runs the lookup
 * through TMetaHttp, lets the cache keep only a 404 or an answer that parses, and returns the
 * first release.
 */
#include "Ctdb.h"

#include <QCryptographicHash>
#include <QStringList>
#include <QUrlQuery>
#include <QXmlStreamReader>

#include <cstdio>

namespace meta {
namespace {

// One to eight hex digits, so the value fits in 32 bits: "FFFFFFFF" gives 4294967295, and the
// nine-digit "100000000" is refused though it converts.
bool ParseHex32(QStringView text, uint32_t& value) {
    bool ok = false;
    const qulonglong v = text.toULongLong(&ok, 16);
    if (!ok || text.isEmpty() || text.size() > 8)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

bool ReadEntry(const QXmlStreamAttributes& a, TCtdbEntry& entry, QString& error) {
    entry.Id = a.value(QLatin1String("id")).toString();
    bool ok = false;
    entry.Confidence = a.value(QLatin1String("confidence")).toLongLong(&ok);
    if (!ok || entry.Confidence < 0 || !ParseHex32(a.value(QLatin1String("crc32")), entry.Crc)) {
        error = QStringLiteral("entry %1 has no valid crc32 or confidence").arg(entry.Id);
        return false;
    }
    // No trackcrcs attribute leaves TrackCrcs empty; one token that is not hex fails the entry,
    // and with it the whole answer.
    const QString crcs = a.value(QLatin1String("trackcrcs")).toString();
    for (const QString& crc : crcs.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        uint32_t value = 0;
        if (!ParseHex32(crc, value)) {
            error = QStringLiteral("entry %1 has a track CRC \"%2\" that is no number")
                        .arg(entry.Id, crc.left(16));
            return false;
        }
        entry.TrackCrcs.push_back(value);
    }
    return true;
}

// One <musicbrainz> element (the answer names every metadata source so) and its children.
void ReadRelease(QXmlStreamReader& xml, const std::vector<int>& numbers, TDiscMeta& meta) {
    const QXmlStreamAttributes a = xml.attributes();
    meta.Source = QStringLiteral("CTDB");
    meta.Artist = a.value(QLatin1String("artist")).toString();
    meta.Album = a.value(QLatin1String("album")).toString();
    meta.Date = a.value(QLatin1String("releasedate")).toString();
    // The year stands in only when the full release date is missing or empty.
    if (meta.Date.isEmpty())
        meta.Date = a.value(QLatin1String("year")).toString();
    meta.Barcode = a.value(QLatin1String("barcode")).toString();
    meta.Genre = a.value(QLatin1String("genre")).toString();
    meta.DiscNumber = a.value(QLatin1String("discnumber")).toInt();
    meta.DiscTotal = a.value(QLatin1String("disccount")).toInt();
    // The n-th track element takes numbers[n]; track elements beyond the end of numbers are read
    // over and dropped.
    size_t track = 0;
    while (xml.readNextStartElement()) {
        const QXmlStreamAttributes c = xml.attributes();
        if (xml.name() == QLatin1String("track")) {
            if (track < numbers.size()) {
                TTrackMeta t;
                t.Number = numbers[track];
                t.Title = c.value(QLatin1String("name")).toString();
                t.Artist = c.value(QLatin1String("artist")).toString();
                meta.Tracks.push_back(std::move(t));
            }
            ++track;
        } else if (xml.name() == QLatin1String("label") && meta.Label.isEmpty()) {
            meta.Label = c.value(QLatin1String("name")).toString();
            meta.CatalogNumber = c.value(QLatin1String("catno")).toString();
        }
        // Steps past the child's end and everything nested in it, so the loop sees only direct
        // children of the musicbrainz element.
        xml.skipCurrentElement();
    }
}

} // namespace

QString CtdbBase() {
    return ServiceBase("TONVALE_CTDB_URL", kCtdbService);
}

QString CtdbTocId(const TMetaToc& toc) {
    std::vector<int32_t> starts;
    for (const TMetaTocTrack& t : toc.Tracks)
        if (t.Audio)
            starts.push_back(t.Lba);
    if (starts.empty())
        return {};
    QByteArray text;
    char part[16];
    // Offsets count from the first audio track: starts 0 and 11413 with an audio end of 25024 give
    // "00002C95000061C0".
    for (size_t i = 1; i < starts.size(); ++i) {
        std::snprintf(part, sizeof part, "%08X", static_cast<uint32_t>(starts[i] - starts[0]));
        text += part;
    }
    std::snprintf(part, sizeof part, "%08X", static_cast<uint32_t>(toc.AudioLeadOut() - starts[0]));
    text += part;
    // This both pads and truncates, so at most 100 eight-digit fields enter the hash.
    text = text.leftJustified(800, '0', true);
    QByteArray id = QCryptographicHash::hash(text, QCryptographicHash::Sha1).toBase64();
    // SHA-1's 20 bytes make 28 base64 characters ending in one "=", which is written here as "-".
    id.replace('+', '.').replace('/', '_').replace('=', '-');
    return QString::fromLatin1(id);
}

QString CtdbTocText(const TMetaToc& toc) {
    QStringList parts;
    for (const TMetaTocTrack& t : toc.Tracks)
        parts << (t.Audio ? QString() : QStringLiteral("-")) + QString::number(t.Lba);
    parts << QString::number(toc.LeadOut);
    return parts.join(QLatin1Char(':'));
}

QUrl CtdbLookupUrl(const QString& base, const TMetaToc& toc, const QString& metadata) {
    QUrl url(base + QStringLiteral("/lookup2.php"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("version"), QStringLiteral("3"));
    query.addQueryItem(QStringLiteral("ctdb"), QStringLiteral("1"));
    query.addQueryItem(QStringLiteral("fuzzy"), QStringLiteral("0"));
    query.addQueryItem(QStringLiteral("metadata"), metadata);
    query.addQueryItem(QStringLiteral("toc"), CtdbTocText(toc));
    url.setQuery(query);
    return url;
}

bool ParseCtdbAnswer(const QByteArray& body, const TMetaToc& toc, TCtdbAnswer& answer,
                     QString& error) {
    answer = {};
    const std::vector<int> numbers = toc.AudioNumbers();
    QXmlStreamReader xml(body);
    // A stream error here means the body is not XML; well-formed XML with another root gets its
    // own message.
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("ctdb")) {
        error = xml.hasError() ? QStringLiteral("the answer is not XML: ") + xml.errorString()
                               : QStringLiteral("the answer is not a CTDB answer");
        return false;
    }
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("entry")) {
            TCtdbEntry entry;
            if (!ReadEntry(xml.attributes(), entry, error))
                return false;
            answer.Entries.push_back(std::move(entry));
            xml.skipCurrentElement();
        } else if (xml.name() == QLatin1String("musicbrainz")) {
            TDiscMeta meta;
            ReadRelease(xml, numbers, meta);
            if (!meta.Empty())
                answer.Releases.push_back(std::move(meta));
        } else {
            xml.skipCurrentElement();
        }
    }
    // readNextStartElement also stops on a stream error, so a truncated body shows only here; the
    // half-read answer is dropped.
    if (xml.hasError()) {
        error = QStringLiteral("the answer is not XML: ") + xml.errorString();
        answer = {};
        return false;
    }
    return true;
}

bool LookUpCtdbMetadata(TMetaHttp& http, const TMetaToc& toc, TDiscMeta& meta, QString& note) {
    note.clear();
    const QUrl url = CtdbLookupUrl(CtdbBase(), toc, QStringLiteral("fast"));
    const QString key =
        QStringLiteral("ctdb ") + url.path() + QLatin1Char('?') + url.query(QUrl::FullyEncoded);
    // Kept when a 404 or an answer that parses (a web page sent with 200 is not).
    const THttpAnswer a = http.Get(url, key, [&toc](const THttpAnswer& answer) {
        // The parse only decides whether a fetched answer is cached or a cached one used; its
        // result is thrown away.
        TCtdbAnswer parsed;
        QString error;
        return answer.Status == 404 ||
               (answer.Status == 200 && ParseCtdbAnswer(answer.Body, toc, parsed, error));
    });
    // Set first so it stays on a found release; any failure below replaces it.
    if (a.CacheDamaged)
        note = QStringLiteral("CTDB: ") + QLatin1String(kCacheDamaged);
    // No entry for this TOC: false, with note empty unless the cache was damaged.
    if (a.Kind == THttpAnswer::akHttp && a.Status == 404)
        return false;
    if (!a.Ok()) {
        note = QStringLiteral("CTDB: ") + a.Describe();
        return false;
    }
    TCtdbAnswer answer;
    QString error;
    if (!ParseCtdbAnswer(a.Body, toc, answer, error)) {
        note = QStringLiteral("CTDB: ") + error;
        return false;
    }
    if (answer.Releases.empty())
        return false;
    meta = answer.Releases.front();
    return true;
}

} // namespace meta
