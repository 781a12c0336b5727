// The window's disc lookup: once a disc is listed, its names are looked up on a thread of
// its own (the user's sources as the command line's rip sees them: MusicBrainz, gnudb
// with an address from the configuration, the disc's CD-Text), so that the files of the
// window's runs get tags and the front cover. It never delays the listing or a run and
// never shows anything itself. A file finished before the lookup has ended is handed to
// TagLater: it gets its tags when the lookup answers, rewritten under a temporary name and
// renamed over the file, so that a failure never leaves half a file.
//
// Threads. Start, Clear, Reap and the destructor belong to the main thread; Tag is called
// on the conversions' threads, TagLater on any. Each lookup's thread works on a state of
// its own, shared with this object: a lookup that is cleared is never joined while it
// may still wait for the drive (its CD-Text read cannot be cancelled); Reap joins it
// once it has ended.
#pragma once

#include "MetaHttp.h"
#include "MetaLookup.h"
#include "MetaTags.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TDiscLookup {
public:
    // What a lookup ended with: its result, the files TagLater had waiting that it tagged,
    // and those whose tags could not be written. Called on the lookup's thread, never for
    // a lookup that has been cleared, and never after Clear or the destructor has returned.
    using TEnded = std::function<void(const std::shared_ptr<const meta::TLookupResult>& result,
                                      int tagged, const QStringList& failed)>;

    TDiscLookup() = default;
    ~TDiscLookup();
    TDiscLookup(const TDiscLookup&) = delete;
    TDiscLookup& operator=(const TDiscLookup&) = delete;

    // The limits of the next lookups (their time counts from the first request). Main thread.
    meta::TLimits Limits;
    // Set before Start; main thread.
    TEnded OnEnded;

    // Looks up the disc with this table of contents; devicePath (a drive's device or a
    // virtual drive's image) gives its CD-Text. A lookup still running is cleared.
    void Start(const meta::TMetaToc& toc, const QString& devicePath);
    // The disc has gone: what was found is forgotten and a lookup running is cancelled,
    // unless files wait for its names: then it goes on until it has tagged them (within
    // its time limit) but says nothing more. Never waits.
    void Clear();
    // Joins the threads of cleared lookups that have ended. Main thread.
    void Reap();

    // Writes the tags and cover of track number into the finished file at path (its
    // temporary name) when the lookup has ended; true when there was nothing to write.
    // Any thread.
    bool Tag(const std::string& path, meta::TTagKind kind, int number, std::string& error) const;
    // The finished file at path (its final name) was made before the lookup ended: it is
    // tagged when the lookup answers, at once when it has answered meanwhile. False when
    // the tags could not be written now (error says why). Any thread.
    bool TagLater(const QString& path, meta::TTagKind kind, int number, QString& error);

    // What was found, or null while the lookup runs (any thread).
    std::shared_ptr<const meta::TLookupResult> Result() const;
    // Waits up to ms for the lookup to end (tests); true when a result is there.
    bool WaitForResult(int ms) const;

    // The configuration's switch: Lookup=false keeps the lookup to the disc's CD-Text and
    // the local cache (no network).
    static bool Enabled();

    // Rewrites the file at path with these tags: the file is copied under a temporary
    // name beside it, tagged there and renamed over it. False with a reason.
    static bool RewriteTags(const QString& path, const meta::TLookupResult& result,
                            meta::TTagKind kind, int number, QString& error);

private:
    struct TRun;
    struct TRetired {
        std::shared_ptr<TRun> Run;
        std::thread Thread;
    };
    std::shared_ptr<TRun> CurrentRun() const; // Run_, taken under RunLock_
    mutable std::mutex RunLock_;
    std::shared_ptr<TRun> Run_; // the listed disc's lookup, or null; guarded by RunLock_
    std::thread Thread_;
    std::vector<TRetired> Retired_;
};
