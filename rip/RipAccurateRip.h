// AccurateRip online: the address of a disc's dBAR file, its bytes checked chunk by chunk
// before anything in them is believed, and the verdict of a ripped track against every
// chunk, v1 and v2.
//
// A dBAR file holds chunks of 13 + 9 x tracks bytes: the track count, the disc's three ids,
// then per audio track its confidence, its CRC and its frame-450 CRC. Each chunk is one
// pressing's submissions; the database keeps v1 and v2 sums in chunks of their own, so a
// track's v1 and v2 sums are both compared with every chunk.
//
// A dBAR file larger than kMaxDbarBytes is refused whole: no disc has that many pressings,
// and every chunk kept costs memory, time and lines of the log. A verdict keeps the total
// confidence and the first kListedMatches matching chunks, and counts the rest.
//
// Pure functions, any thread; LookUpAccurateRip blocks on the network (see MetaHttp.h).
#pragma once

#include "RipChecksums.h"
#include "RipDiscIds.h"

#include "MetaHttp.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <vector>

namespace rip {

// The public service; TONVALE_ACCURATERIP_URL replaces it.
inline constexpr const char* kAccurateRipService = "http://www.accuraterip.com";
QString AccurateRipBase();

// More than any real dBAR file holds (a few kilobytes; the busiest discs some hundreds).
inline constexpr qsizetype kMaxDbarBytes = qsizetype{2} << 20;
// The matching chunks a verdict names; the others are counted.
inline constexpr int kListedMatches = 8;

// {base}/accuraterip/a/b/c/dBAR-NNN-id1-id2-cddb.bin, a, b and c the last three hex digits of
// id1 from the last.
QString AccurateRipUrl(const QString& base, const TDiscIds& ids);

// The body of an answer for the disc of ids, chunk by chunk. False with the reason when it is
// not a whole number of this disc's chunks (an HTML page, a cut answer, a chunk of another
// disc or of another track count) or larger than kMaxDbarBytes.
bool ParseDbarAnswer(const QByteArray& body, const TDiscIds& ids, std::vector<TDbarEntry>& chunks,
                     QString& error);

// One chunk that holds a track's sum.
struct TArChunkMatch {
    int Chunk = 0; // from 1, in the order of the file
    bool V2 = false;
    uint32_t Confidence = 0;
};

// A track against the database.
struct TArVerdict {
    enum TKind : int {
        avUnchecked,     // no database was asked (or the track was not read)
        avNotInDatabase, // no chunk holds a submission for the track
        avAccurate,
        avNotAccurate,
    };
    TKind Kind = avUnchecked;
    uint32_t Confidence = 0; // avAccurate: of every chunk that holds the track's v1 or v2 sum
    bool V2 = false;         // avAccurate: a chunk holds the v2 sum
    int Entries = 0;         // the chunks holding a submission for the track
    std::vector<TArChunkMatch> Matches; // the first kListedMatches chunks holding a sum
    int MoreMatches = 0;                // the chunks holding a sum beyond those
};

// position: the track's place among the disc's audio tracks, from 0.
TArVerdict VerifyTrack(const std::vector<TDbarEntry>& chunks, int position, const TTrackSums& sums);
// "accurately ripped (confidence N, v2)", "not accurate (N entries)", "not in database".
QString VerdictText(const TArVerdict& verdict);
// "chunk 2 (v2, confidence 5), chunk 1 (v1, confidence 3)" (", and 12 more chunks"), or empty.
QString MatchedChunksText(const TArVerdict& verdict);
QJsonObject VerdictJson(const TArVerdict& verdict);

// What asking the database for a disc gave.
struct TArLookup {
    enum TKind : int { alFound, alNotInDatabase, alFailed };
    TKind Kind = alFailed;
    std::vector<TDbarEntry> Chunks; // alFound
    QString Note;                   // alFailed: "AccurateRip: <why>"
};
// Fetches the disc's dBAR file and parses it.
TArLookup LookUpAccurateRip(meta::TMetaHttp& http, const QString& base, const TDiscIds& ids);

// The entries of a dBAR file the user named (--accuraterip-db); false with what to say
// ("Cannot read FILE: ...", "FILE is not an AccurateRip file: ...").
bool ReadDbarFile(const QString& file, std::vector<TDbarEntry>& entries, QString& error);

} // namespace rip
