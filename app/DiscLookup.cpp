/*
 * Runs one disc-name lookup per listed disc on a thread of its own and puts its result into
 * finished files. Start builds the request from the table of contents and the configuration. The
 * thread then reads CD-Text, queries the sources, publishes the result under the run's lock and
 * tags the files TagLater queued meanwhile. Each run's state lives in a shared TRun, so Clear can
 * detach a run while its thread finishes. A cleared thread moves to Retired_, and Reap joins it
 * once its Done flag is set.
 */
#include "DiscLookup.h"

#include "FileNames.h"
#include "RipDiscIds.h"
#include "RipDiscText.h"
#include "RipMetadata.h"
#include "SafeOutput.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>

namespace {

// Per-user INI settings under fixed organisation and application names, built anew on each call.
QSettings Configuration() {
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Brisklane"),
                     QStringLiteral("Tonvale"));
}

} // namespace

// One lookup's state, shared by its thread and the lookup object.
struct TDiscLookup::TRun {
    // A file finished before the result arrived, with what RewriteTags needs to tag it later.
    struct TPending {
        QString Path;
        meta::TTagKind Kind = meta::TTagKind::None;
        int Number = 0;
    };
    std::mutex Lock;
    std::condition_variable Ended;
    std::shared_ptr<const meta::TLookupResult> Result; // guarded by Lock
    std::vector<TPending> Pending;                     // guarded by Lock
    bool Cleared = false;                              // guarded by Lock
    TEnded OnEnded;                                    // guarded by Lock; called under it
    // The same token is handed to the request's limits, so Clear's Cancel reaches the network
    // lookup and the thread can test it after the lookup returns.
    std::shared_ptr<meta::TCancel> Cancel = std::make_shared<meta::TCancel>();
    std::atomic<bool> Done{false}; // the thread's body has ended
};

// Clear moves the current thread into Retired_ first, so the loop below joins it with the others.
TDiscLookup::~TDiscLookup() {
    Clear();
    // The window is gone by now: what is left is files that wait for their names (for the
    // lookup's time at most) and cancelled lookups on their way out.
    for (TRetired& retired : Retired_)
        if (retired.Thread.joinable())
            retired.Thread.join();
}

bool TDiscLookup::Enabled() {
    return Configuration().value(QStringLiteral("Configuration/Lookup"), true).toBool();
}

// Run_ is taken out under RunLock_, so readers see null at once. The run is then marked under its
// own lock, which the thread holds while calling OnEnded, so no callback can start after this
// returns.
void TDiscLookup::Clear() {
    std::shared_ptr<TRun> run;
    {
        std::lock_guard lock(RunLock_);
        run = std::move(Run_);
    }
    if (run) {
        std::lock_guard lock(run->Lock);
        run->Cleared = true;
        run->OnEnded = nullptr;
        // Files made before the lookup ended still get their names when it answers.
        if (run->Pending.empty())
            run->Cancel->Cancel();
    }
    // Thread_ is not joined here because it may still be reading the drive. It is parked with its
    // run so that Reap can join it once Done is set; Reap treats a null Run as ended.
    if (Thread_.joinable())
        Retired_.push_back({std::move(run), std::move(Thread_)});
    Reap();
}

void TDiscLookup::Reap() {
    // Joins only threads whose body has ended, so each join returns almost at once. A run still
    // busy stays listed for a later Reap or for the destructor.
    for (auto it = Retired_.begin(); it != Retired_.end();) {
        if (!it->Run || it->Run->Done.load()) {
            if (it->Thread.joinable())
                it->Thread.join();
            it = Retired_.erase(it);
        } else {
            ++it;
        }
    }
}

// Clear retires any earlier thread before Thread_ is reassigned; assigning over a joinable
// std::thread would terminate the program.
void TDiscLookup::Start(const meta::TMetaToc& toc, const QString& devicePath) {
    Clear();
    // A disc with no audio starts nothing: Run_ stays null, so Result is null and TagLater returns
    // true without queuing.
    if (toc.AudioCount() == 0)
        return;
    rip::TRipReport report;
    report.Toc = toc;
    report.Ids = rip::ComputeDiscIds(toc);
    rip::TRipLookup lookup;
    lookup.GnudbEmail =
        Configuration().value(QStringLiteral("Configuration/GnudbEmail")).toString();
    // Lookup=false keeps the lookup off the network; the disc's CD-Text still names it.
    lookup.Offline = !Enabled();
    // The callback is copied into the run, so changing OnEnded after Start affects only later
    // lookups.
    auto run = std::make_shared<TRun>();
    run->OnEnded = OnEnded;
    meta::TLimits limits = Limits;
    limits.Cancel = run->Cancel;
    {
        std::lock_guard lock(RunLock_);
        Run_ = run;
    }
    // Everything is captured by value and the run by shared pointer, so the thread keeps working
    // after this object has forgotten the run.
    Thread_ = std::thread([report, lookup, limits, devicePath, run] {
        rip::TDiscText text;
        if (!run->Cancel->Cancelled()) {
            rip::TDiscReader disc;
            if (disc.Open(devicePath))
                text = disc.ReadText(report.Toc.Tracks.front().Number,
                                     report.Toc.Tracks.back().Number);
        }
        meta::TLookupRequest request = rip::DiscLookupRequest(report, text, lookup);
        request.Placeholders = false; // no made-up names in the tags
        request.Limits = limits;
        auto result = std::make_shared<meta::TLookupResult>(meta::LookupDisc(request));
        rip::TrackArtistsFromAlbum(result->Meta);
        std::vector<TRun::TPending> pending;
        {
            std::lock_guard lock(run->Lock);
            // Tested under Lock: Clear cancels only while holding it and only when nothing is
            // pending, so a run with queued files always publishes and tags them.
            if (run->Cancel->Cancelled()) {
                run->Done.store(true);
                return;
            }
            for (const QString& note : result->Notes)
                std::fprintf(stderr, "tonvale: %s\n", qUtf8Printable(note));
            // The result is published and the queue taken in one locked step. Each TagLater call
            // therefore either queued before this and is tagged below, or sees Result and tags at
            // once; none is lost or tagged twice.
            run->Result = result;
            pending.swap(run->Pending);
            run->Ended.notify_all();
        }
        int tagged = 0;
        QStringList failed;
        // Files are rewritten outside the lock, so Result, TagLater and WaitForResult are not held
        // up by disk work.
        for (const TRun::TPending& file : pending) {
            QString error;
            if (RewriteTags(file.Path, *result, file.Kind, file.Number, error)) {
                ++tagged;
            } else {
                std::fprintf(stderr, "tonvale: %s\n", qUtf8Printable(error));
                failed << QFileInfo(file.Path).fileName();
            }
        }
        {
            std::lock_guard lock(run->Lock);
            // Cleared is read under the same lock Clear sets it under, which is what keeps a
            // callback from running after Clear has returned.
            if (!run->Cleared && run->OnEnded)
                run->OnEnded(result, tagged, failed);
        }
        // Set after the last use of the lock, telling Reap that a join will not block.
        run->Done.store(true);
    });
}

std::shared_ptr<TDiscLookup::TRun> TDiscLookup::CurrentRun() const {
    std::lock_guard lock(RunLock_);
    return Run_;
}

std::shared_ptr<const meta::TLookupResult> TDiscLookup::Result() const {
    const std::shared_ptr<TRun> run = CurrentRun();
    if (!run)
        return nullptr;
    std::lock_guard lock(run->Lock);
    return run->Result;
}

// Returns false when there is no run, when the time runs out, or when a cancelled run never
// published a result.
bool TDiscLookup::WaitForResult(int ms) const {
    const std::shared_ptr<TRun> run = CurrentRun();
    if (!run)
        return false;
    std::unique_lock lock(run->Lock);
    return run->Ended.wait_for(lock, std::chrono::milliseconds(ms),
                               [&run] { return run->Result != nullptr; });
}

// Reads the published result without waiting. Before the lookup answers, for kind None, or for a
// result whose source is "none", nothing is written and true is returned.
bool TDiscLookup::Tag(const std::string& path, meta::TTagKind kind, int number,
                      std::string& error) const {
    const std::shared_ptr<const meta::TLookupResult> result = Result();
    if (!result || kind == meta::TTagKind::None || result->Meta.Source == QLatin1String("none"))
        return true;
    return rip::TagTrackFile(result->Meta, {result->Cover, result->CoverMime}, kind, number, path,
                             error);
}

bool TDiscLookup::TagLater(const QString& path, meta::TTagKind kind, int number, QString& error) {
    if (kind == meta::TTagKind::None)
        return true;
    const std::shared_ptr<TRun> run = CurrentRun();
    if (!run)
        return true;
    std::shared_ptr<const meta::TLookupResult> result;
    {
        std::lock_guard lock(run->Lock);
        // Result is checked and Pending pushed under one lock, matching the thread's publish step,
        // so a file is never queued after the queue has been taken.
        if (!run->Result) {
            run->Pending.push_back({path, kind, number});
            return true;
        }
        result = run->Result;
    }
    // Rewritten outside the lock, on the caller's thread.
    return RewriteTags(path, *result, kind, number, error);
}

bool TDiscLookup::RewriteTags(const QString& path, const meta::TLookupResult& result,
                              meta::TTagKind kind, int number, QString& error) {
    if (kind == meta::TTagKind::None || result.Meta.Source == QLatin1String("none"))
        return true;
    const auto fail = [&](const QString& why) {
        error = QStringLiteral("%1: the tags could not be written: %2").arg(path, why);
        return false;
    };
    QFile source(path);
    if (!source.open(QIODevice::ReadOnly))
        return fail(source.errorString());
    // The copy is tagged under a temporary name beside the file and takes its name only
    // when complete: a failure or a crash leaves the untagged file as it was.
    safeio::TSafeOutput copy;
    if (!copy.Open(FileNameBytes(path).toStdString()))
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (copy.Direct())
        return fail(QStringLiteral("not a regular file"));
    QByteArray block;
    // Copies in blocks of 1 << 20 bytes. An empty read ends the loop both at end of file and on a
    // read error, so the error is checked after the loop.
    while (!(block = source.read(1 << 20)).isEmpty())
        if (!copy.Write(block.constData(), static_cast<size_t>(block.size())))
            return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (source.error() != QFileDevice::NoError)
        return fail(source.errorString());
    source.close();
    QString reason;
    if (!meta::WriteTags(FileNameFromBytes(QByteArray::fromStdString(copy.WritePath())), kind,
                         result.Meta, number, {result.Cover, result.CoverMime}, reason))
        return fail(QStringLiteral("TagLib could not save them"));
    if (!copy.Commit())
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    return true;
}
