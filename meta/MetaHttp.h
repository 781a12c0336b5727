// The one HTTP client of the metadata lookup, over Qt Network, and its cache.
//
// TMetaHttp runs GET requests one at a time on the calling thread (a local event loop
// waits for each answer, so the thread needs no event loop of its own, but a
// QCoreApplication must exist).
//
// Time: the connection must be made within ConnectMs; every request of one client must
// be answered before LookupMs have passed since the client's first request was sent (or
// its first Wait began: a client made early loses no time before it is used); with
// RequestMs set, each request must also be answered within RequestMs of its own sending.
// A request that would start after the lookup's time is not sent.
//
// Redirects: at most 5, to http or https only, never from https to http, and a request to
// a loopback address (a test's or a local mirror's server) never goes on to another host.
//
// An answer is whole when the transfer ended without a network error, its body is as
// long as its Content-Length says and the header and body keep within their limits (a
// header whose fields Qt keeps, 64 KB at most; a body of 32 MB at most); a transfer cut
// short is a failure with the network's reason, never an HTTP answer with part of a body.
// (Qt takes some chunked bodies cut short as whole: the caller's keep refuses what does
// not parse.)
//
// The cache keeps whole answers that the caller accepts, for 30 days, one file each
// with a SHA-256 of its body; offline, only the cache answers.
//
// One client per lookup; not shared between threads.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <QUrl>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class QEventLoop;
class QNetworkAccessManager;

namespace meta {

// Ends a lookup early, from any thread (a stop signal's watcher): the request under way
// ends at once and no other is sent; its answer says "stopped".
class TCancel {
public:
    void Cancel();
    bool Cancelled() const;

private:
    friend class TMetaHttp;
    // The request under way waits in loop; false when the lookup is cancelled already.
    bool Enter(QEventLoop* loop);
    void Leave();
    // Sleeps ms unless cancelled meanwhile; false when cancelled.
    bool Sleep(int ms);

    mutable std::mutex Lock_;
    std::condition_variable Woken_;
    bool Cancelled_ = false;     // guarded by Lock_
    QEventLoop* Loop_ = nullptr; // guarded by Lock_
};

// The time limits of a lookup. The defaults are the program's; tests shorten them.
struct TLimits {
    int ConnectMs = 5000;
    int LookupMs = 20000;             // every request, from the client's first one
    int RequestMs = 0;                // one request, from its sending; 0: only LookupMs bounds it
    int MusicBrainzIntervalMs = 1000; // at most one request a second to MusicBrainz
    int RetryDelayMs = 1000;          // before a 503 is asked again
    std::shared_ptr<TCancel> Cancel;  // empty: the lookup runs to its end
};

struct THttpAnswer {
    enum TKind { akHttp, akTimedOut, akFailed, akOffline };
    TKind Kind = akFailed;
    int Status = 0; // akHttp: the HTTP status
    QByteArray Body;
    QString Error;       // akFailed: the network's reason
    int LimitMs = 0;     // akTimedOut: the limit that ran out
    bool Cached = false; // the answer came from the cache
    // The cache held a damaged answer for the request (its checksum did not match, or the
    // caller refused it): it was removed and this answer was asked again. The caller notes
    // "<service>: " + kCacheDamaged.
    bool CacheDamaged = false;

    bool Ok() const { return Kind == akHttp && Status == 200; }
    // "no answer within 20 s", "the server answered 503", "connection refused", ...
    QString Describe() const;
};

inline constexpr const char* kCacheDamaged = "the cached answer was damaged and was asked again";

// Files under a folder (made 0700), one per answer, named by a hash of the key: a head
// line "<status> <SHA-256 of the body, hex> <key>" and the body. The cache reads and
// writes only regular files of its own inside its folder: a symbolic link, a FIFO or
// anything else at an entry's name is removed as a miss (never what a link points at),
// and an entry is written under a fresh temporary name beside it, then renamed over it.
class TMetaCache {
public:
    // folder empty: $XDG_CACHE_HOME/tonvale (default ~/.cache/tonvale).
    explicit TMetaCache(QString folder = {});
    static QString DefaultFolder();
    const QString& Folder() const { return Folder_; }
    // The entry's file.
    QString FileFor(const QString& key) const;

    enum TLook {
        clMiss,    // none, older than 30 days, or not a regular file (removed)
        clHit,     // status and body set
        clDamaged, // cut short, too large or its checksum does not match: removed
    };
    TLook Look(const QString& key, int& status, QByteArray& body) const;
    // The answer kept for key when it is younger than 30 days and whole.
    bool Get(const QString& key, int& status, QByteArray& body) const {
        return Look(key, status, body) == clHit;
    }
    // Keeps an answer; false when it could not be written whole (a full disk, a body over
    // the answer limit): then no entry is left, the old one included.
    bool Put(const QString& key, int status, const QByteArray& body) const;
    void Remove(const QString& key) const;

private:
    bool MakeFolder() const;
    // Removes the temporary files of the entry called name that a killed writer left.
    void RemoveStaleTemporaries(const QString& name) const;
    QString Folder_;
};

// Why a redirect from `from` (on the way from `first`, the address asked) to `to` is not
// followed; empty when it may be: http and https only, never https to http, and from a
// loopback address ("localhost", 127.0.0.0/8, ::1) to a loopback address only.
QString RedirectRefusal(const QUrl& first, const QUrl& from, const QUrl& to);

class TMetaHttp {
public:
    TMetaHttp(const TLimits& limits, QString userAgent, TMetaCache cache, bool offline);
    ~TMetaHttp();
    TMetaHttp(const TMetaHttp&) = delete;
    TMetaHttp& operator=(const TMetaHttp&) = delete;

    // GET url. cacheKey: where the cache keeps the answer (empty: never cached). keep
    // says which whole HTTP answers are what the caller expects (they parse) and may be
    // kept (default: 200 and 404). It also judges a cached answer before it is used: one
    // it refuses is damaged, removed and asked again (CacheDamaged).
    THttpAnswer Get(const QUrl& url, const QString& cacheKey,
                    const std::function<bool(const THttpAnswer&)>& keep = {});
    // Waits ms, within the lookup's time; false when the lookup's time ran out first.
    bool Wait(int ms);
    bool Offline() const { return Offline_; }
    const TLimits& Limits() const { return Limits_; }
    // Of the lookup's time: all of LookupMs until the first request or wait.
    int RemainingMs() const;

private:
    THttpAnswer Fetch(const QUrl& url);
    // One request of Fetch, without its redirects: redirect set to where it leads.
    THttpAnswer FetchOnce(const QUrl& url, const QDeadlineTimer& deadline, int limitMs,
                          QUrl& redirect);
    void StartClock();

    TLimits Limits_;
    QString UserAgent_;
    TMetaCache Cache_;
    bool Offline_ = false;
    bool Started_ = false;    // the lookup's clock runs
    QDeadlineTimer Deadline_; // valid once Started_
    std::unique_ptr<QNetworkAccessManager> Network_;
};

// The base address of a service: the environment variable's value when set (a mirror,
// a test's server), else the public service's. No trailing "/".
QString ServiceBase(const char* variable, const char* fallback);

} // namespace meta
