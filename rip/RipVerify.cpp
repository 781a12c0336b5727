/*
 * Checks the rip against AccurateRip and CTDB, and writes what the log and JSON record say of it.
 * ChooseOffset fills the read offset before the jobs are planned. StartLookUps runs both disc
 * lookups on one std::thread that writes only into Found_. LookUp joins that thread and moves the
 * results into the verifier's fields and the report. Verify then uses those fields after the read,
 * so the order StartLookUps (optional), LookUp, Verify must hold. The free functions only turn a
 * finished TRipReport into log lines or JSON.
 */
#include "RipVerify.h"

#include "RipChecks.h"
#include "RipDriveOffset.h"

#include <QJsonArray>

#include <algorithm>
#include <limits>
#include <thread>

namespace rip {
namespace {

QString H8(uint32_t v) {
    return QString::fromStdString(Hex8(v));
}

// Singular only for one: 1 gives "1 chunk", 0 or 3 give "0 chunks" or "3 chunks".
QString ChunksText(int chunks) {
    return chunks == 1 ? QStringLiteral("1 chunk") : QStringLiteral("%1 chunks").arg(chunks);
}

// "found online: 2 chunks for this disc", "not in database", "not checked".
QString ArLookupText(const TRipReport& r) {
    if (!r.AccurateRipFile.isEmpty())
        return QStringLiteral("%1 for this disc in %2")
            .arg(ChunksText(r.AccurateRipChunks), r.AccurateRipFile);
    // Every other kind, a failed lookup or -1 (none made), reads "not checked".
    switch (r.AccurateRipLookup) {
    case TArLookup::alFound:
        return QStringLiteral("found online: %1 for this disc")
            .arg(ChunksText(r.AccurateRipChunks));
    case TArLookup::alNotInDatabase:
        return QStringLiteral("not in database");
    default:
        break;
    }
    return QStringLiteral("not checked");
}

} // namespace

// What the lookups' thread found, in the order it found it; read once the thread is joined.
struct TRipVerifier::TFound {
    // Set before the thread starts, which only reads it: true only when no AccurateRip file was
    // given.
    bool AskedAr = false;
    TArLookup Ar;
    // Also true on a 404, with Ctdb left empty, so Verify records confidence -1 rather than
    // skipping CTDB.
    bool CtdbAnswered = false;
    std::vector<meta::TCtdbEntry> Ctdb;
    QStringList Notes;
};

namespace {

// The disc's CTDB entries into found.
void LookUpCtdb(meta::TMetaHttp& http, const meta::TMetaToc& toc,
                std::vector<meta::TCtdbEntry>& entries, bool& answered, QStringList& notes) {
    const meta::THttpAnswer a =
        http.Get(meta::CtdbLookupUrl(meta::CtdbBase(), toc, QStringLiteral("none")), {});
    meta::TCtdbAnswer answer;
    QString error;
    // A 404 is the database saying it has no entry, so it adds no note; a failed request or a
    // refused answer leaves answered false and adds a note.
    if (a.Kind == meta::THttpAnswer::akHttp && a.Status == 404) {
        answered = true;
    } else if (!a.Ok()) {
        notes << QStringLiteral("CTDB: ") + a.Describe();
    } else if (!meta::ParseCtdbAnswer(a.Body, toc, answer, error)) {
        notes << QStringLiteral("CTDB: the answer was refused: ") + error;
    } else {
        answered = true;
        entries = std::move(answer.Entries);
    }
}

} // namespace

// LookUpCancel_ is apart from limits.Cancel, so Cancel() ends the disc lookups without touching
// the drive list's request.
TRipVerifier::TRipVerifier(const meta::TLimits& limits, bool offline, QString cacheFolder)
    : Limits_(limits), Offline_(offline), CacheFolder_(std::move(cacheFolder)),
      LookUpCancel_(std::make_shared<meta::TCancel>()) {}

TRipVerifier::~TRipVerifier() {
    // Cancelling before the join ends the thread's requests, so destruction does not wait out
    // their time limits.
    if (Thread_.joinable()) {
        LookUpCancel_->Cancel();
        Thread_.join();
    }
}

std::unique_ptr<meta::TMetaHttp> TRipVerifier::Client(const meta::TLimits& limits) const {
    return std::make_unique<meta::TMetaHttp>(
        limits,
        QStringLiteral("Tonvale/%1 ( http://www.brisklane.com/tonvale/ )")
            .arg(QStringLiteral(TONVALE_META_VERSION)),
        meta::TMetaCache(CacheFolder_), Offline_);
}

// Kept in the record for the log's "Note:" lines and the JSON "notes", and shown to the observer
// at once.
void TRipVerifier::Note(TRipReport& report, TRipObserver& observer, const QString& text) {
    report.VerifyNotes << text;
    observer.Note(text);
}

void TRipVerifier::ChooseOffset(const TRipSettings& settings, TRipReport& report,
                                TRipObserver& observer) {
    // report.Offset already holds the given value; only its source is recorded.
    if (settings.OffsetGiven) {
        report.OffsetSource = QStringLiteral("--offset");
        return;
    }
    // A drive path that has image files counts as a virtual drive.
    const bool virtualDrive = !ImageFiles(report.DrivePath).empty();
    TOffsetChoice choice = ChooseReadOffset(*Client(Limits_), AccurateRipBase(), virtualDrive,
                                            report.DriveVendor, report.DriveProduct);
    // An out-of-range value from the drive list is not used: the offset falls back to 0, the
    // unknown-offset warning is noted, and the source names the refused value.
    if (std::abs(choice.Offset) > kMaxOffset) {
        choice.Source = QStringLiteral("the drive list's %1 is out of range").arg(choice.Offset);
        choice.Offset = 0;
        choice.Warning = QString::fromLatin1(kOffsetUnknown);
    }
    report.Offset = choice.Offset;
    report.OffsetSource = choice.Source;
    if (!choice.Note.isEmpty())
        Note(report, observer, choice.Note);
    if (!choice.Warning.isEmpty())
        Note(report, observer, choice.Warning);
}

void TRipVerifier::StartLookUps(const TRipSettings& settings, const TRipReport& report) {
    // Runs once: after a start, and even after the join (Found_ stays), further calls return, so
    // LookUp may call it again.
    if (Thread_.joinable() || Found_)
        return;
    Found_ = std::make_unique<TFound>();
    Found_->AskedAr = settings.AccurateRipDb.isEmpty();
    meta::TLimits limits = Limits_;
    limits.Cancel = LookUpCancel_;
    // Each service on a client of its own, made when it is asked: a slow one leaves the
    // other its whole time. A thread of the standard library: its join is what hands the
    // results over (Qt adopts it for the clients' event loops).
    Thread_ = std::thread([this, limits, found = Found_.get(), ids = report.Ids, toc = report.Toc] {
        if (found->AskedAr) {
            found->Ar = LookUpAccurateRip(*Client(limits), AccurateRipBase(), ids);
            if (!found->Ar.Note.isEmpty())
                found->Notes << found->Ar.Note;
        }
        // CTDB is asked after AccurateRip on the same thread, each on a fresh client.
        LookUpCtdb(*Client(limits), toc, found->Ctdb, found->CtdbAnswered, found->Notes);
    });
}

void TRipVerifier::Cancel() {
    LookUpCancel_->Cancel();
}

std::vector<TDbarEntry> TRipVerifier::LookUp(const TRipSettings& settings, TRipReport& report,
                                             TRipObserver& observer,
                                             std::vector<TDbarEntry> fileEntries) {
    // If nothing started the lookups, they start here and this join waits for both; either way
    // Found_ is set after this.
    StartLookUps(settings, report);
    if (Thread_.joinable())
        Thread_.join();
    TFound& found = *Found_;
    // With a file, its entries count as checked only when there are any. Online, every kind but a
    // failure counts, so "not in database" checks the tracks against zero chunks.
    if (!found.AskedAr) {
        ArChecked_ = !fileEntries.empty();
        Chunks_ = std::move(fileEntries);
    } else {
        report.AccurateRipLookup = found.Ar.Kind;
        ArChecked_ = found.Ar.Kind != TArLookup::alFailed;
        Chunks_ = std::move(found.Ar.Chunks);
    }
    report.AccurateRipChunks = static_cast<int>(Chunks_.size());
    report.CtdbTocId = meta::CtdbTocId(report.Toc);
    CtdbAnswered_ = found.CtdbAnswered;
    Ctdb_ = std::move(found.Ctdb);
    for (const QString& note : found.Notes)
        Note(report, observer, note);
    // Cleared so the notes are handed over only once.
    found.Notes.clear();
    return Chunks_;
}

// Tracks are matched by address, so track must be an element of report.Tracks; otherwise -1.
// Non-audio tracks are skipped: after one data track, the first audio track is at 0.
int AudioPosition(const TRipReport& report, const TTrackResult& track) {
    int position = 0;
    for (const TTrackResult& t : report.Tracks) {
        if (&t == &track)
            return position;
        position += t.Audio ? 1 : 0;
    }
    return -1;
}

void TRipVerifier::Verify(TRipReport& report) const {
    std::vector<TCtdbTrack> tracks;
    std::vector<TTrackResult*> ripped;
    std::vector<std::pair<uint32_t, int64_t>> parts;
    bool wholeDisc = true;
    for (TTrackResult& t : report.Tracks) {
        if (!t.Audio)
            continue;
        // wholeDisc stays true only if every audio track was selected, has sums and ended tsOk;
        // one unselected track rules out the disc CRC.
        const bool ok = t.Selected && t.HaveSums;
        wholeDisc = wholeDisc && ok && t.Status == tsOk;
        if (!ok)
            continue;
        const int position = AudioPosition(report, t);
        // Without database chunks, t.Ar keeps the verdict it had.
        if (ArChecked_)
            t.Ar = VerifyTrack(Chunks_, position, t.Sums);
        tracks.push_back({position, t.Sums.CtdbCrc});
        ripped.push_back(&t);
        parts.emplace_back(t.Sums.CtdbCrc, t.Sums.CtdbBytes);
    }
    // Without a CTDB answer, report.Ctdb and every CtdbConfidence stay as they were.
    if (!CtdbAnswered_)
        return;
    std::vector<int64_t> confidence;
    // Only a whole disc sends a combined CRC of each track's CRC and byte count; otherwise 0 and
    // no whole-disc check. confidence[i] pairs with tracks[i] and ripped[i].
    report.Ctdb = VerifyCtdb(Ctdb_, wholeDisc && !parts.empty(), wholeDisc ? CombineCrcs(parts) : 0,
                             tracks, confidence);
    // The record keeps an int: a larger sum is still a verified track.
    for (size_t i = 0; i < ripped.size(); ++i)
        ripped[i]->CtdbConfidence =
            Ctdb_.empty() ? -1
                          : static_cast<int>(
                                std::min<int64_t>(confidence[i], std::numeric_limits<int>::max()));
}

// ---- what the log and the record say ---------------------------------------------------

QString OffsetLogText(const TRipReport& r) {
    // arg() already writes a negative sign, so only positive values gain "+": 6 gives "+6", -6
    // gives "-6", 0 gives "0".
    QString text = QStringLiteral("Read offset correction: %1%2")
                       .arg(r.Offset > 0 ? QStringLiteral("+") : QString())
                       .arg(r.Offset);
    if (!r.OffsetSource.isEmpty())
        text += QStringLiteral(" (from %1)").arg(r.OffsetSource);
    return text;
}

void VerifyDiscLines(const TRipReport& r, QStringList& l) {
    if (!r.CtdbTocId.isEmpty())
        l << QStringLiteral("  CTDB TOC id: %1").arg(r.CtdbTocId);
    l << QString() << QStringLiteral("Verification");
    l << QStringLiteral("  AccurateRip: %1").arg(ArLookupText(r));
    const QString ctdb = CtdbResultText(r.Ctdb);
    l << (ctdb.isEmpty() ? QStringLiteral("  CTDB: not checked") : QStringLiteral("  ") + ctdb);
    // The entry line appears only for a verified disc.
    if (r.Ctdb.Kind == TCtdbResult::ckVerified)
        l << QStringLiteral("  CTDB entry: %1 (%2 entries for this disc)")
                 .arg(r.Ctdb.Entry)
                 .arg(r.Ctdb.Entries);
    if (r.Ctdb.WholeDisc)
        l << QStringLiteral("  CTDB CRC of the disc: %1").arg(H8(r.Ctdb.DiscCrc));
    for (const QString& note : r.VerifyNotes)
        l << QStringLiteral("  Note: %1").arg(note);
}

void VerifyTrackLines(const TTrackResult& t, QStringList& l) {
    if (!t.HaveSums)
        return;
    // A track never judged against AccurateRip gets no AccurateRip line.
    if (t.Ar.Kind != TArVerdict::avUnchecked) {
        const QString chunks = MatchedChunksText(t.Ar);
        l << QStringLiteral("  AccurateRip: %1%2")
                 .arg(VerdictText(t.Ar),
                      chunks.isEmpty() ? QString() : QStringLiteral("; matching ") + chunks);
    }
    QString ctdb = QStringLiteral("  CTDB CRC: %1").arg(H8(t.Sums.CtdbCrc));
    // Confidence above 0 is verified, 0 means the CRC matched no entry, and -1 adds nothing after
    // the CRC.
    if (t.CtdbConfidence > 0)
        ctdb += QStringLiteral(", verified (confidence %1)").arg(t.CtdbConfidence);
    else if (t.CtdbConfidence == 0)
        ctdb += QStringLiteral(", differs");
    l << ctdb;
}

void VerifySummaryLines(const TRipReport& r, QStringList& l) {
    // Out of the tracks of the TOC ripped: the hidden track one audio is in no database.
    int accurate = 0, checked = 0, verifiable = 0;
    uint32_t lowest = 0;
    for (const TTrackResult& t : r.Tracks) {
        // The count is the selected audio tracks; the hidden track has Audio false and is left
        // out. Eight accurate out of ten selected gives "8 of 10".
        verifiable += t.Selected && t.Audio ? 1 : 0;
        if (!t.Selected || t.Ar.Kind == TArVerdict::avUnchecked)
            continue;
        ++checked;
        if (t.Ar.Kind == TArVerdict::avAccurate) {
            // The first accurate track sets lowest; confidences 5, 3 and 7 give 3.
            lowest = accurate == 0 ? t.Ar.Confidence : std::min(lowest, t.Ar.Confidence);
            ++accurate;
        }
    }
    if (checked > 0)
        l << QStringLiteral("  AccurateRip: %1 of %2 tracks accurately ripped%3")
                 .arg(accurate)
                 .arg(verifiable)
                 .arg(accurate > 0 ? QStringLiteral(" (lowest confidence %1)").arg(lowest)
                                   : QString());
    const QString ctdb = CtdbResultText(r.Ctdb);
    if (!ctdb.isEmpty())
        l << QStringLiteral("  ") + ctdb;
}

void AddVerifyJson(const TTrackResult& t, QJsonObject& o) {
    if (!t.HaveSums)
        return;
    if (t.Ar.Kind != TArVerdict::avUnchecked)
        o[QStringLiteral("accurateRip")] = VerdictJson(t.Ar);
    o[QStringLiteral("ctdbCrc")] = H8(t.Sums.CtdbCrc);
    if (t.CtdbConfidence >= 0)
        o[QStringLiteral("ctdbConfidence")] = t.CtdbConfidence;
}

void AddVerifyJson(const TRipReport& r, QJsonObject& record) {
    record[QStringLiteral("offsetSource")] = r.OffsetSource;
    // "online" whenever no file was given, even if no lookup ran; the "result" text tells which.
    QJsonObject ar{{QStringLiteral("source"), r.AccurateRipFile.isEmpty() ? QStringLiteral("online")
                                                                          : QStringLiteral("file")},
                   {QStringLiteral("result"), ArLookupText(r)},
                   {QStringLiteral("chunks"), r.AccurateRipChunks}};
    int accurate = 0;
    for (const TTrackResult& t : r.Tracks)
        accurate += t.Selected && t.Ar.Kind == TArVerdict::avAccurate ? 1 : 0;
    ar[QStringLiteral("accurateTracks")] = accurate;
    record[QStringLiteral("accurateRip")] = ar;
    record[QStringLiteral("ctdb")] = CtdbResultJson(r.Ctdb, r.CtdbTocId);
    record[QStringLiteral("notes")] = QJsonArray::fromStringList(r.VerifyNotes);
}

} // namespace rip
