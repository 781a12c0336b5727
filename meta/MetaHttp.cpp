#include "MetaHttp.h"

#include "FileNames.h"
#include "SafeOutput.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace meta {

namespace {

constexpr qint64 kCacheSeconds = 30 * 24 * 3600;
// A release with hundreds of tracks is a few hundred kilobytes, a cover a few megabytes.
constexpr qint64 kMaxAnswerBytes = 32 << 20;
// A service's header is a few hundred bytes; a cache entry's head line is its key.
constexpr qint64 kMaxHeaderBytes = 64 << 10;
constexpr qint64 kMaxHeadBytes = 64 << 10;
constexpr int kMaxRedirects = 5;

QString Seconds(int ms) {
    return ms % 1000 == 0 ? QString::number(ms / 1000) : QString::number(ms / 1000.0, 'f', 1);
}

QString NetworkReason(const QNetworkReply& reply) {
    switch (reply.error()) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("connection refused");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("host %1 not found").arg(reply.url().host());
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("the server closed the connection");
    case QNetworkReply::TooManyRedirectsError:
        return QStringLiteral("too many redirects");
    default:
        return reply.errorString();
    }
}

bool IsLoopback(const QUrl& url) {
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

class TFd {
public:
    explicit TFd(int fd = -1) : Fd_(fd) {}
    ~TFd() { Close(); }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return Fd_; }
    // close's own result: a write of the file may fail only there (a full disk on NFS).
    bool Close() {
        const int fd = Fd_;
        Fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int Fd_;
};

bool ReadAll(int fd, char* data, qint64 size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

QByteArray Sha256Hex(const QByteArray& body) {
    return QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
}

bool IsSha256Hex(const QByteArray& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

} // namespace

QString THttpAnswer::Describe() const {
    switch (Kind) {
    case akHttp:
        return QStringLiteral("the server answered %1").arg(Status);
    case akTimedOut:
        return QStringLiteral("no answer within %1 s").arg(Seconds(LimitMs));
    case akOffline:
        return QStringLiteral("offline and nothing in the cache");
    case akFailed:
        break;
    }
    return Error;
}

QString RedirectRefusal(const QUrl& first, const QUrl& from, const QUrl& to) {
    const QString scheme = to.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return QStringLiteral("a redirect to a %1 address was refused")
            .arg(scheme.isEmpty() ? QStringLiteral("relative") : scheme);
    if (from.scheme().toLower() == QLatin1String("https") && scheme == QLatin1String("http"))
        return QStringLiteral("a redirect from https to http was refused");
    // A test's server or a local mirror must not be able to send the program out.
    if (IsLoopback(first) && !IsLoopback(to))
        return QStringLiteral("a redirect from %1 to %2 was refused").arg(first.host(), to.host());
    return {};
}

// ---- cache --------------------------------------------------------------------------------

TMetaCache::TMetaCache(QString folder)
    : Folder_(folder.isEmpty() ? DefaultFolder() : std::move(folder)) {}

QString TMetaCache::DefaultFolder() {
    QString base = qEnvironmentVariable("XDG_CACHE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.cache");
    return base + QStringLiteral("/tonvale");
}

QString TMetaCache::FileFor(const QString& key) const {
    const QByteArray hash = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1);
    return Folder_ + QLatin1Char('/') + QString::fromLatin1(hash.toHex());
}

void TMetaCache::Remove(const QString& key) const {
    // remove: the name itself, whatever it is (a link, not what it points at; a folder
    // only when it is empty).
    std::remove(FileNameBytes(FileFor(key)).constData());
}

TMetaCache::TLook TMetaCache::Look(const QString& key, int& status, QByteArray& body) const {
    const QByteArray path = FileNameBytes(FileFor(key));
    struct stat st {};
    // Not even opened unless it is a regular file: a FIFO would block, a device could act.
    if (::lstat(path.constData(), &st) != 0)
        return clMiss;
    if (!S_ISREG(st.st_mode)) {
        Remove(key);
        return clMiss;
    }
    TFd fd(::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd.Get() >= 0 || errno == ELOOP) // replaced since the lstat
            Remove(key);
        return clMiss;
    }
    if (st.st_size > kMaxAnswerBytes + kMaxHeadBytes) {
        Remove(key); // unread: this cache never writes one so large
        return clDamaged;
    }
    if (std::time(nullptr) - st.st_mtime > kCacheSeconds)
        return clMiss;
    QByteArray bytes(static_cast<qsizetype>(st.st_size), Qt::Uninitialized);
    // "<status> <sha256> <key>\n" and the body.
    const qsizetype eol = ReadAll(fd.Get(), bytes.data(), st.st_size) ? bytes.indexOf('\n') : -1;
    if (eol < 0) {
        Remove(key);
        return clDamaged;
    }
    const QList<QByteArray> head = bytes.left(eol).split(' ');
    bool ok = false;
    status = head.value(0).toInt(&ok);
    if (head.size() < 3 || !IsSha256Hex(head[1]))
        return clMiss; // an entry of an older layout: replaced when asked again
    const qsizetype keyAt = head[0].size() + head[1].size() + 2;
    if (QString::fromUtf8(bytes.mid(keyAt, eol - keyAt)) != key)
        return clMiss; // another key of the same hash
    body = bytes.mid(eol + 1);
    if (!ok || status < 100 || status > 599 || Sha256Hex(body) != head[1]) {
        body.clear();
        Remove(key);
        return clDamaged;
    }
    return clHit;
}

bool TMetaCache::MakeFolder() const {
    // Each missing folder 0700: what the cache holds tells which discs the user owns.
    const QByteArray folder = FileNameBytes(QDir::cleanPath(Folder_));
    for (qsizetype at = folder.indexOf('/', 1);; at = folder.indexOf('/', at + 1)) {
        const QByteArray part = at < 0 ? folder : folder.left(at);
        if (::mkdir(part.constData(), 0700) != 0 && errno != EEXIST)
            return false;
        if (at < 0)
            break;
    }
    struct stat st {};
    return ::stat(folder.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

void TMetaCache::RemoveStaleTemporaries(const QString& name) const {
    // What a killed writer of this entry left: its own regular files, an hour old or more
    // (a writer at work now renames its file within seconds).
    const QDir folder(Folder_);
    const QStringList left = folder.entryList({QLatin1Char('.') + name + QStringLiteral(".??????")},
                                              QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    for (const QString& file : left) {
        const QByteArray path = FileNameBytes(folder.filePath(file));
        struct stat st {};
        if (::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) &&
            std::time(nullptr) - st.st_mtime >= 3600)
            ::unlink(path.constData());
    }
}

bool TMetaCache::Put(const QString& key, int status, const QByteArray& body) const {
    QByteArray head = QByteArray::number(status) + ' ' + Sha256Hex(body) + ' ' + key.toUtf8();
    head.replace('\n', ' ');
    if (body.size() > kMaxAnswerBytes || head.size() >= kMaxHeadBytes || !MakeFolder())
        return false;
    const QString entry = FileFor(key);
    const QByteArray target = FileNameBytes(entry);
    // A fresh name of the cache's own beside the entry (mkstemp: O_EXCL, so never through
    // a link someone left there), renamed over the entry's name: a link or FIFO there is
    // replaced, never what it leads to.
    const QString name = entry.mid(entry.lastIndexOf(QLatin1Char('/')) + 1);
    RemoveStaleTemporaries(name);
    QByteArray temporary = FileNameBytes(Folder_) + "/." + FileNameBytes(name) + ".XXXXXX";
    TFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.Get() < 0)
        return false;
    // No fsync: an entry that a crash leaves short fails its checksum and is asked again.
    const bool written =
        safeio::WriteAll(fd.Get(), head.constData(), static_cast<size_t>(head.size())) &&
        safeio::WriteAll(fd.Get(), "\n", 1) &&
        safeio::WriteAll(fd.Get(), body.constData(), static_cast<size_t>(body.size())) &&
        fd.Close();
    if (!written || ::rename(temporary.constData(), target.constData()) != 0) {
        ::unlink(temporary.constData());
        // The old entry goes too: it is not the answer that was just given.
        Remove(key);
        return false;
    }
    return true;
}

// ---- cancel ---------------------------------------------------------------------------------

void TCancel::Cancel() {
    std::lock_guard lock(Lock_);
    Cancelled_ = true;
    if (Loop_) // quit is queued to the loop's own thread
        QMetaObject::invokeMethod(Loop_, &QEventLoop::quit, Qt::QueuedConnection);
    Woken_.notify_all();
}

bool TCancel::Cancelled() const {
    std::lock_guard lock(Lock_);
    return Cancelled_;
}

bool TCancel::Enter(QEventLoop* loop) {
    std::lock_guard lock(Lock_);
    Loop_ = Cancelled_ ? nullptr : loop;
    return !Cancelled_;
}

void TCancel::Leave() {
    std::lock_guard lock(Lock_);
    Loop_ = nullptr;
}

bool TCancel::Sleep(int ms) {
    std::unique_lock lock(Lock_);
    return !Woken_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Cancelled_; });
}

// ---- client -------------------------------------------------------------------------------

TMetaHttp::TMetaHttp(const TLimits& limits, QString userAgent, TMetaCache cache, bool offline)
    : Limits_(limits), UserAgent_(std::move(userAgent)), Cache_(std::move(cache)),
      Offline_(offline) {}

TMetaHttp::~TMetaHttp() = default;

void TMetaHttp::StartClock() {
    if (Started_)
        return;
    Started_ = true;
    Deadline_ = QDeadlineTimer(Limits_.LookupMs, Qt::PreciseTimer);
}

int TMetaHttp::RemainingMs() const {
    if (!Started_)
        return std::max(0, Limits_.LookupMs);
    return static_cast<int>(std::max<qint64>(0, Deadline_.remainingTime()));
}

bool TMetaHttp::Wait(int ms) {
    if (ms <= 0)
        return true;
    StartClock();
    if (RemainingMs() <= ms)
        return false;
    if (Limits_.Cancel)
        return Limits_.Cancel->Sleep(ms);
    QThread::msleep(static_cast<unsigned long>(ms));
    return true;
}

THttpAnswer TMetaHttp::Get(const QUrl& url, const QString& cacheKey,
                           const std::function<bool(const THttpAnswer&)>& keep) {
    const auto kept = [&keep](const THttpAnswer& a) {
        return keep ? keep(a) : a.Status == 200 || a.Status == 404;
    };
    THttpAnswer answer;
    if (Limits_.Cancel && Limits_.Cancel->Cancelled()) {
        answer.Error = QStringLiteral("stopped");
        return answer;
    }
    bool damaged = false;
    if (!cacheKey.isEmpty()) {
        const TMetaCache::TLook look = Cache_.Look(cacheKey, answer.Status, answer.Body);
        if (look == TMetaCache::clHit) {
            answer.Kind = THttpAnswer::akHttp;
            answer.Cached = true;
            if (kept(answer))
                return answer;
            Cache_.Remove(cacheKey);
        }
        damaged = look != TMetaCache::clMiss;
        answer = {};
    }
    if (Offline_) {
        answer.Kind = THttpAnswer::akOffline;
        return answer;
    }
    answer = Fetch(url);
    answer.CacheDamaged = damaged;
    if (!cacheKey.isEmpty() && answer.Kind == THttpAnswer::akHttp && kept(answer))
        Cache_.Put(cacheKey, answer.Status, answer.Body);
    return answer;
}

THttpAnswer TMetaHttp::Fetch(const QUrl& url) {
    THttpAnswer answer;
    StartClock();
    const int remaining = RemainingMs();
    if (remaining <= 0) {
        answer.Kind = THttpAnswer::akTimedOut;
        answer.LimitMs = Limits_.LookupMs;
        return answer;
    }
    // The limit this request runs out on: its own when that comes first. It holds for all
    // of its redirects together.
    const bool ownLimit = Limits_.RequestMs > 0 && Limits_.RequestMs < remaining;
    const QDeadlineTimer deadline(ownLimit ? Limits_.RequestMs : remaining, Qt::PreciseTimer);
    const int limitMs = ownLimit ? Limits_.RequestMs : Limits_.LookupMs;
    if (!Network_)
        Network_ = std::make_unique<QNetworkAccessManager>();
    // Each redirect is checked before its request is sent. (Qt's user-verified redirects
    // would do the same, but Qt 6.4 sends a verified redirect's request more than once from
    // the third redirect on; its other policies connect before they tell.)
    QUrl at = url;
    for (int hops = 0;; ++hops) {
        QUrl next;
        answer = FetchOnce(at, deadline, limitMs, next);
        if (next.isEmpty())
            return answer;
        const QUrl to = at.resolved(next);
        const QString why = hops == kMaxRedirects ? QStringLiteral("too many redirects")
                                                  : RedirectRefusal(url, at, to);
        if (!why.isEmpty()) {
            answer = {};
            answer.Kind = THttpAnswer::akFailed;
            answer.Error = why;
            return answer;
        }
        at = to;
    }
}

THttpAnswer TMetaHttp::FetchOnce(const QUrl& url, const QDeadlineTimer& deadline, int limitMs,
                                 QUrl& redirect) {
    THttpAnswer answer;
    const int requestMs = static_cast<int>(std::max<qint64>(1, deadline.remainingTime()));
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, UserAgent_);
    request.setRawHeader("Accept", "application/json, text/plain, image/*;q=0.9, */*;q=0.5");
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);

    // Declared before the reply: its handlers below use them until it is deleted.
    QEventLoop loop;
    QTimer connectTimer, requestTimer;
    int timedOut = 0;
    QString refused; // why the reply was ended before its end
    const std::unique_ptr<QNetworkReply> owned(Network_->get(request));
    QNetworkReply* reply = owned.get();
    connectTimer.setSingleShot(true);
    requestTimer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early: the lookup's time would seem to be left
    // over, and the next source would be asked after the limit was said to have run out.
    connectTimer.setTimerType(Qt::PreciseTimer);
    requestTimer.setTimerType(Qt::PreciseTimer);
    const auto refuse = [&](const QString& why) {
        if (refused.isEmpty()) {
            refused = why;
            reply->abort();
        }
    };
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Once the request went out the connection stands; from then on only the request's
    // limit holds (a busy server may take its time to answer).
    QObject::connect(reply, &QNetworkReply::requestSent, &connectTimer, &QTimer::stop);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
        connectTimer.stop();
        qint64 headerBytes = 0;
        for (const auto& [name, value] : reply->rawHeaderPairs())
            headerBytes += name.size() + value.size() + 4;
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (headerBytes > kMaxHeaderBytes)
            refuse(QStringLiteral("the answer's header is larger than %1 KB")
                       .arg(kMaxHeaderBytes >> 10));
        else if (length.isValid() && length.toLongLong() > kMaxAnswerBytes)
            refuse(QStringLiteral("the answer is larger than %1 MB").arg(kMaxAnswerBytes >> 20));
    });
    QObject::connect(&connectTimer, &QTimer::timeout, reply, [&] {
        timedOut = Limits_.ConnectMs;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [&](qint64 received, qint64) {
        if (received > kMaxAnswerBytes)
            refuse(QStringLiteral("the answer is larger than %1 MB").arg(kMaxAnswerBytes >> 20));
    });
    QObject::connect(&requestTimer, &QTimer::timeout, reply, [&] {
        timedOut = limitMs;
        reply->abort();
    });
    connectTimer.start(std::min(Limits_.ConnectMs, requestMs));
    requestTimer.start(requestMs);
    bool stopped = false;
    if (!reply->isFinished()) {
        if (!Limits_.Cancel || Limits_.Cancel->Enter(&loop)) {
            loop.exec();
            if (Limits_.Cancel)
                Limits_.Cancel->Leave();
        }
        if (!reply->isFinished()) { // quit by a cancel, not by the reply
            stopped = true;
            reply->abort();
        }
    }
    connectTimer.stop();
    requestTimer.stop();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    const QNetworkReply::NetworkError error = reply->error();
    // Qt gives an HTTP error status (404, 503 ...) as the reply's error too; any other
    // error is the transfer's own: the connection, the protocol (a bad chunked body), a
    // body that does not decompress.
    const bool statusError =
        status >= 400 && error != QNetworkReply::NoError &&
        error >= QNetworkReply::ContentAccessDenied && error != QNetworkReply::ContentReSendError &&
        error != QNetworkReply::ProtocolUnknownError && error != QNetworkReply::ProtocolFailure;
    if (stopped) {
        answer.Kind = THttpAnswer::akFailed;
        answer.Error = QStringLiteral("stopped");
    } else if (!refused.isEmpty()) {
        answer.Kind = THttpAnswer::akFailed;
        answer.Error = refused;
    } else if (timedOut != 0) {
        answer.Kind = THttpAnswer::akTimedOut;
        answer.LimitMs = timedOut;
    } else if (status <= 0 || (error != QNetworkReply::NoError && !statusError)) {
        answer.Kind = THttpAnswer::akFailed;
        answer.Error = NetworkReason(*reply);
    } else if (reply->rawHeaderPairs().isEmpty()) {
        // Qt reads a header of any size, then drops all of its fields when one is over its
        // limit (8 KB) or there are too many: the answer's length is then unknown. Every
        // server sends some field.
        answer.Kind = THttpAnswer::akFailed;
        answer.Error = QStringLiteral("the answer's header is too large or broken");
    } else if (status / 100 == 3 &&
               reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid()) {
        redirect = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        if (redirect.isEmpty()) { // a Location that is not an address
            answer.Kind = THttpAnswer::akFailed;
            answer.Error = QStringLiteral("the server redirected to no address");
        }
    } else {
        answer.Body = reply->readAll();
        if (length.isValid() && length.toLongLong() != answer.Body.size()) {
            answer.Kind = THttpAnswer::akFailed;
            answer.Error = QStringLiteral("the answer ended after %1 of %2 bytes")
                               .arg(answer.Body.size())
                               .arg(length.toLongLong());
            answer.Body.clear();
        } else {
            answer.Kind = THttpAnswer::akHttp;
            answer.Status = status;
        }
    }
    return answer;
}

QString ServiceBase(const char* variable, const char* fallback) {
    QString base = qEnvironmentVariable(variable);
    if (base.isEmpty())
        base = QString::fromLatin1(fallback);
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}

} // namespace meta
