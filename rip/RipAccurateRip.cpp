/*
 * Builds the address of a disc's dBAR file from its ids, fetches it, and checks the answer against
 * the disc before any chunk is kept. It then compares a ripped track's v1 and v2 sums with every
 * chunk. LookUpAccurateRip runs the fetch and ParseDbarAnswer. VerifyTrack turns the chunks into a
 * TArVerdict, which VerdictText, MatchedChunksText and VerdictJson render as text and JSON.
 * ReadDbarFile reads a file the user names instead; it keeps the size limit and ParseDbar but not
 * the checks against the disc's track count and ids.
 */
#include "RipAccurateRip.h"

#include "RipOutputs.h"

#include <QJsonArray>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <cerrno>

namespace rip {

QString AccurateRipBase() {
    return meta::ServiceBase("TONVALE_ACCURATERIP_URL", kAccurateRipService);
}

QString AccurateRipUrl(const QString& base, const TDiscIds& ids) {
    // The three directories are id1's hex digits from the last: for "00123456", right(1) gives
    // "6", mid(6, 1) gives "5" and mid(5, 1) gives "4".
    const QString id1 = QString::fromStdString(Hex8(ids.AccurateRip1));
    return QStringLiteral("%1/accuraterip/%2/%3/%4/%5")
        .arg(base, id1.right(1), id1.mid(6, 1), id1.mid(5, 1), ids.DbarName);
}

bool ParseDbarAnswer(const QByteArray& body, const TDiscIds& ids, std::vector<TDbarEntry>& chunks,
                     QString& error) {
    chunks.clear();
    if (body.size() > kMaxDbarBytes) {
        error = QStringLiteral("the answer is %1 bytes, more than any real dBAR file (%2 MB)")
                    .arg(body.size())
                    .arg(kMaxDbarBytes >> 20);
        return false;
    }
    // A chunk is 13 header bytes plus 9 per audio track: for 10 tracks that is 103 bytes, so a
    // body of 206 bytes is two chunks and one of 205 bytes is refused below.
    const qsizetype chunk = 13 + qsizetype{ids.AudioTracks} * 9;
    // Only the first 64 bytes are looked at, trimmed and lowercased, so a page with leading blanks
    // or capital tags is still caught. A body that starts with '<' but has none of the markers
    // goes on to the length check.
    const QByteArray head = body.left(64).trimmed().toLower();
    if (head.startsWith('<') &&
        (head.contains("<html") || head.contains("<!doctype") || head.contains("<?xml"))) {
        error = QStringLiteral("the answer is a web page, not a dBAR file");
        return false;
    }
    // An empty body would pass the modulo as zero chunks, so it is refused here. This check also
    // runs before ParseDbar, so a cut answer is reported with its byte counts.
    if (body.isEmpty() || ids.AudioTracks <= 0 || body.size() % chunk != 0) {
        error = QStringLiteral("the answer is %1 bytes, not a whole number of chunks of %2 bytes")
                    .arg(body.size())
                    .arg(chunk);
        return false;
    }
    std::vector<TDbarEntry> parsed;
    QString parseError;
    if (!ParseDbar(body, parsed, parseError)) {
        error = parseError;
        return false;
    }
    // Every chunk must carry the disc's own track count and all three ids. One stray chunk refuses
    // the whole answer, and chunks stays empty because it was cleared at the start.
    for (size_t i = 0; i < parsed.size(); ++i) {
        const TDbarEntry& e = parsed[i];
        if (static_cast<int>(e.Tracks.size()) != ids.AudioTracks) {
            error = QStringLiteral("chunk %1 holds %2 tracks, the disc has %3")
                        .arg(i + 1)
                        .arg(e.Tracks.size())
                        .arg(ids.AudioTracks);
            return false;
        }
        if (e.Id1 != ids.AccurateRip1 || e.Id2 != ids.AccurateRip2 || e.Cddb != ids.Cddb) {
            error =
                QStringLiteral("chunk %1 is for another disc (%2-%3-%4)")
                    .arg(i + 1)
                    .arg(QString::fromStdString(Hex8(e.Id1)), QString::fromStdString(Hex8(e.Id2)),
                         QString::fromStdString(Hex8(e.Cddb)));
            return false;
        }
    }
    chunks = std::move(parsed);
    return true;
}

TArVerdict VerifyTrack(const std::vector<TDbarEntry>& chunks, int position,
                       const TTrackSums& sums) {
    TArVerdict verdict;
    verdict.Kind = TArVerdict::avNotInDatabase;
    // A position out of range or a confidence of 0 is no submission and is not counted in Entries.
    // Example: chunks of confidence 5, 3 and 0, the first holding the v2 sum and the second the
    // v1, give Entries 2, Confidence 8, V2 true and avAccurate.
    for (size_t i = 0; i < chunks.size(); ++i) {
        const TDbarEntry& e = chunks[i];
        if (position < 0 || position >= static_cast<int>(e.Tracks.size()))
            continue;
        const TDbarTrack& t = e.Tracks[static_cast<size_t>(position)];
        if (t.Confidence == 0)
            continue;
        ++verdict.Entries;
        // A chunk counts once, as v2 when it holds the v2 sum (the two differ but for a
        // silent track, where both are 0).
        const bool v2 = t.Crc == sums.ArV2, v1 = t.Crc == sums.ArV1;
        if (!v1 && !v2)
            continue;
        // Matches beyond kListedMatches are only counted, but their confidence is still added to
        // the total below.
        if (verdict.Matches.size() < kListedMatches)
            verdict.Matches.push_back({static_cast<int>(i) + 1, v2, t.Confidence});
        else
            ++verdict.MoreMatches;
        verdict.Confidence += t.Confidence;
        verdict.V2 = verdict.V2 || v2;
    }
    // With no submission at all, Kind stays avNotInDatabase.
    if (verdict.Entries > 0)
        verdict.Kind = verdict.Matches.empty() ? TArVerdict::avNotAccurate : TArVerdict::avAccurate;
    return verdict;
}

QString VerdictText(const TArVerdict& v) {
    switch (v.Kind) {
    case TArVerdict::avAccurate:
        return QStringLiteral("accurately ripped (confidence %1, %2)")
            .arg(v.Confidence)
            .arg(v.V2 ? QStringLiteral("v2") : QStringLiteral("v1"));
    case TArVerdict::avNotAccurate:
        return QStringLiteral("not accurate (%1 %2)")
            .arg(v.Entries)
            .arg(v.Entries == 1 ? QStringLiteral("entry") : QStringLiteral("entries"));
    case TArVerdict::avNotInDatabase:
        return QStringLiteral("not in database");
    case TArVerdict::avUnchecked:
        break;
    }
    // avUnchecked has no text, so VerdictJson writes an empty "result" for it.
    return {};
}

QString MatchedChunksText(const TArVerdict& v) {
    QStringList parts;
    for (const TArChunkMatch& m : v.Matches)
        parts << QStringLiteral("chunk %1 (%2, confidence %3)")
                     .arg(m.Chunk)
                     .arg(m.V2 ? QStringLiteral("v2") : QStringLiteral("v1"))
                     .arg(m.Confidence);
    if (v.MoreMatches > 0)
        parts << QStringLiteral("and %1 more %2")
                     .arg(v.MoreMatches)
                     .arg(v.MoreMatches == 1 ? QStringLiteral("chunk") : QStringLiteral("chunks"));
    return parts.join(QStringLiteral(", "));
}

QJsonObject VerdictJson(const TArVerdict& v) {
    QJsonArray matches;
    for (const TArChunkMatch& m : v.Matches)
        matches.append(
            QJsonObject{{QStringLiteral("chunk"), m.Chunk},
                        {QStringLiteral("version"), m.V2 ? 2 : 1},
                        {QStringLiteral("confidence"), static_cast<qint64>(m.Confidence)}});
    QJsonObject verdict{{QStringLiteral("result"), VerdictText(v)},
                        {QStringLiteral("confidence"), static_cast<qint64>(v.Confidence)},
                        {QStringLiteral("entries"), v.Entries},
                        {QStringLiteral("matchingChunks"), matches}};
    if (v.MoreMatches > 0)
        verdict[QStringLiteral("moreMatchingChunks")] = v.MoreMatches;
    return verdict;
}

TArLookup LookUpAccurateRip(meta::TMetaHttp& http, const QString& base, const TDiscIds& ids) {
    TArLookup lookup;
    const QUrl url(AccurateRipUrl(base, ids));
    // Not cached: the database's confidence grows with every submission.
    const meta::THttpAnswer a = http.Get(url, QString());
    QString error;
    // A 404 is the database's answer for an unknown disc, not a failure. Every other failure
    // leaves Kind at alFailed with a Note.
    if (a.Kind == meta::THttpAnswer::akHttp && a.Status == 404) {
        lookup.Kind = TArLookup::alNotInDatabase;
    } else if (!a.Ok()) {
        lookup.Note = QStringLiteral("AccurateRip: ") + a.Describe();
    } else if (!ParseDbarAnswer(a.Body, ids, lookup.Chunks, error)) {
        lookup.Note = QStringLiteral("AccurateRip: the answer was refused: ") + error;
    } else {
        lookup.Kind = TArLookup::alFound;
    }
    return lookup;
}

bool ReadDbarFile(const QString& file, std::vector<TDbarEntry>& entries, QString& error) {
    QByteArray bytes;
    if (!ReadSmallFile(file, bytes)) {
        error = QStringLiteral("Cannot read %1: %2").arg(file, ErrnoText(errno));
        return false;
    }
    QString why;
    if (bytes.size() > kMaxDbarBytes)
        why = QStringLiteral("it is %1 bytes, more than any real one (%2 MB)")
                  .arg(bytes.size())
                  .arg(kMaxDbarBytes >> 20);
    // An oversized file never reaches ParseDbar. On either failure, entries is cleared so nothing
    // of a refused file is kept.
    if (!why.isEmpty() || !ParseDbar(bytes, entries, why)) {
        entries.clear();
        error = QStringLiteral("%1 is not an AccurateRip file: %2").arg(file, why);
        return false;
    }
    return true;
}

} // namespace rip
