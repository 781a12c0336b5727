// The rip checked against the world: the drive's read offset from AccurateRip's drive list
// (before the jobs are planned), the disc's AccurateRip and CTDB entries (looked up beside
// the names, before the read) and the verdicts of the tracks and the disc (after it); and
// what the log and the JSON record say of them.
//
//     RunRip:  open drive -> StartLookUps ------------------------> LookUp (join)
//                         -> ChooseOffset -> names -> plan -> checks -^ -> read -> Verify -> log
//
// A lookup never fails a rip: what went wrong is a note in the record (and on the console).
// TRipVerifier is used on RunRip's thread (a QCoreApplication must exist); the AccurateRip
// and CTDB lookups run on a thread of its own, each request with its own client and so its
// own time limit (MetaHttp.h), started when it is sent. TONVALE_ACCURATERIP_URL and
// TONVALE_CTDB_URL replace the services' addresses.
#pragma once

#include "RipReport.h"
#include "Ripper.h"

#include "Ctdb.h"
#include "MetaHttp.h"

#include <QJsonObject>
#include <QStringList>

#include <memory>
#include <thread>
#include <vector>

namespace rip {

class TRipVerifier {
public:
    // offline: only the cache answers (the drive list); cacheFolder empty: the default.
    // limits.Cancel ends the drive list's request; Cancel() ends the disc's lookups.
    explicit TRipVerifier(const meta::TLimits& limits = {}, bool offline = false,
                          QString cacheFolder = {});
    // Ends the lookups still under way and waits for their thread.
    ~TRipVerifier();
    TRipVerifier(const TRipVerifier&) = delete;
    TRipVerifier& operator=(const TRipVerifier&) = delete;

    // Without --offset: the drive's read offset into report.Offset and where it came from;
    // the warning for an unknown drive to observer.
    void ChooseOffset(const TRipSettings& settings, TRipReport& report, TRipObserver& observer);
    // Starts looking up the disc of report (its ids and TOC, known once the drive is open)
    // on the lookups' thread: its AccurateRip chunks (online, unless settings name an
    // AccurateRip file) and its CTDB entries. Once.
    void StartLookUps(const TRipSettings& settings, const TRipReport& report);
    // Ends the disc's lookups at once (a stop signal); any thread.
    void Cancel();
    // Waits for the disc's lookups (started here unless StartLookUps was called) and takes
    // their results and notes into report (notes also to observer). Returns the chunks the
    // read matches each track against: fileEntries when an AccurateRip file gave them.
    std::vector<TDbarEntry> LookUp(const TRipSettings& settings, TRipReport& report,
                                   TRipObserver& observer, std::vector<TDbarEntry> fileEntries);
    // After the read: each ripped track's AccurateRip verdict and CTDB match, and the disc's
    // CTDB result.
    void Verify(TRipReport& report) const;

private:
    struct TFound; // what the lookups' thread found
    void Note(TRipReport& report, TRipObserver& observer, const QString& text);
    // A client of its own for one service: its time runs from its first request.
    std::unique_ptr<meta::TMetaHttp> Client(const meta::TLimits& limits) const;

    meta::TLimits Limits_;
    bool Offline_ = false;
    QString CacheFolder_;
    std::shared_ptr<meta::TCancel> LookUpCancel_; // the lookups' thread's requests
    std::thread Thread_;                          // the lookups'; not joinable until started
    std::unique_ptr<TFound> Found_;               // written by Thread_ until it is joined
    bool ArChecked_ = false; // the chunks below are the database's word on the disc
    std::vector<TDbarEntry> Chunks_;
    bool CtdbAnswered_ = false;
    std::vector<meta::TCtdbEntry> Ctdb_;
};

// The track's place among the disc's audio tracks, from 0.
int AudioPosition(const TRipReport& report, const TTrackResult& track);

// What rip.log and the JSON record say of the checks (RipReport.cpp calls them).
QString OffsetLogText(const TRipReport& report);
void VerifyDiscLines(const TRipReport& report, QStringList& lines);
void VerifyTrackLines(const TTrackResult& track, QStringList& lines);
void VerifySummaryLines(const TRipReport& report, QStringList& lines);
void AddVerifyJson(const TTrackResult& track, QJsonObject& object);
void AddVerifyJson(const TRipReport& report, QJsonObject& record);

} // namespace rip
