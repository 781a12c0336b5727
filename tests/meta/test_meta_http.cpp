// The HTTP client and its cache against a server inside the test (127.0.0.1): answers cut
// short or broken are failures and never cached, a damaged or foreign cache entry is never
// trusted (links, FIFOs, a wrong checksum, an entry too large), redirects stay within
// their rules, a stop ends a request in every state, and the lookup's time starts with
// its first request.
#include "FakeServer.h"

#include "MetaHttp.h"
#include "MetaLookup.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

using fakeserver::Json;
using fakeserver::TReply;
using fakeserver::TServer;

namespace {

const QString kDiscId = QStringLiteral("xXnIuG1gbyJoB0mPdrEYkjINwVM-");
const QString kRelease = QStringLiteral("11111111-1111-1111-1111-111111111111");

meta::TLimits Short() {
    meta::TLimits limits;
    limits.ConnectMs = 1000;
    limits.LookupMs = 3000;
    limits.MusicBrainzIntervalMs = 0;
    limits.RetryDelayMs = 100;
    return limits;
}

QByteArray Picture(const char* format) {
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return buffer.data();
}

QByteArray ReleaseJson() {
    QJsonArray tracks;
    for (int i = 1; i <= 3; ++i)
        tracks.append(QJsonObject{{"position", i}, {"title", QStringLiteral("Song %1").arg(i)}});
    const QJsonObject medium{{"position", 1},
                             {"format", "CD"},
                             {"track-count", 3},
                             {"tracks", tracks},
                             {"discs", QJsonArray{QJsonObject{{"id", kDiscId}}}}};
    const QJsonObject release{
        {"id", kRelease}, {"title", "Album One"}, {"media", QJsonArray{medium}}};
    return QJsonDocument(QJsonObject{{"id", kDiscId}, {"releases", QJsonArray{release}}}).toJson();
}

QByteArray RawHttp(const QByteArray& headers, const QByteArray& body) {
    return "HTTP/1.1 200 OK\r\n" + headers + "Connection: close\r\n\r\n" + body;
}

bool IsRegularFile(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Points the lookup's services at servers of the test; the CTDB knows no disc.
class MetaHttp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Cache.isValid());
        qputenv("TONVALE_MUSICBRAINZ_URL", "http://127.0.0.1:1");
        qputenv("TONVALE_COVERART_URL", "http://127.0.0.1:1");
        qputenv("TONVALE_GNUDB_URL", "http://127.0.0.1:1");
        qputenv("TONVALE_CTDB_URL", NoCtdb.Base().toUtf8());
    }
    meta::TLookupRequest Request() const {
        meta::TLookupRequest r;
        r.Toc.Tracks = {{1, 0, true}, {2, 15000, true}, {3, 30000, true}};
        r.Toc.LeadOut = 45000;
        r.MusicBrainzDiscId = kDiscId;
        r.CacheFolder = Cache.path();
        r.Cover = false;
        r.Limits = Short();
        return r;
    }
    meta::TMetaHttp Client(const meta::TLimits& limits = Short()) const {
        return meta::TMetaHttp(limits, "test", meta::TMetaCache(Cache.path()), false);
    }
    QTemporaryDir Cache;
    TServer NoCtdb{[](const QString&) { return TReply{404, "Not Found", {}, false}; }};
};

// ---- answers cut short or broken ---------------------------------------------------------

// (Qt takes some broken chunked bodies as whole: one cut short, a chunk longer than its
// size. Those are for the caller's check of what it expects to refuse.)
TEST_F(MetaHttp, BrokenTransfersAreFailuresAndAreNeverKept) {
    const QByteArray zeros = qCompress(QByteArray(40 << 20, '\0'), 9).mid(4); // zlib stream
    const QByteArray deflated = qCompress(QByteArray("{\"whole\": true}"), 9).mid(4);
    struct TCase {
        const char* Name;
        QByteArray Raw;
        bool Whole; // an answer that is good after all
    } cases[] = {
        {"cut after 5000 of 30000 bytes",
         RawHttp("Content-Length: 30000\r\n", QByteArray(5000, 'c')), false},
        {"bad chunk size", // Qt waits for more: the request's limit ends it
         RawHttp("Transfer-Encoding: chunked\r\n", "10\r\nsixteen bytes...\r\nzz\r\n"), false},
        {"deflate bomb",
         RawHttp("Content-Encoding: deflate\r\nContent-Length: " +
                     QByteArray::number(zeros.size()) + "\r\n",
                 zeros),
         false},
        {"not deflate at all",
         RawHttp("Content-Encoding: deflate\r\nContent-Length: 9\r\n", "not zlib!"), false},
        {"deflated and whole",
         RawHttp("Content-Encoding: deflate\r\nContent-Length: " +
                     QByteArray::number(deflated.size()) + "\r\n",
                 deflated),
         true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TServer server([&](const QString&) { return fakeserver::Raw(c.Raw); });
        QTemporaryDir cache;
        meta::TLimits limits = Short();
        limits.RequestMs = 500;
        meta::TMetaHttp http(limits, "test", meta::TMetaCache(cache.path()), false);
        const QUrl url(server.Base() + "/answer");
        const meta::THttpAnswer a = http.Get(url, "key");
        if (c.Whole) {
            EXPECT_TRUE(a.Ok()) << a.Describe().toStdString();
            EXPECT_EQ(a.Body, "{\"whole\": true}");
            EXPECT_TRUE(http.Get(url, "key").Cached);
            continue;
        }
        EXPECT_NE(a.Kind, meta::THttpAnswer::akHttp) << a.Describe().toStdString();
        EXPECT_TRUE(a.Body.isEmpty());
        EXPECT_FALSE(http.Get(url, "key").Cached);
        EXPECT_EQ(server.Requests().size(), 2u);
    }
}

// An answer the caller refuses (it does not parse) is not kept; a kept one that it refuses
// later (a cache entry that parses no more) is removed and asked again.
TEST_F(MetaHttp, OnlyAnswersTheCallerAcceptsAreKeptAndACachedOneItRefusesIsAskedAgain) {
    QByteArray body = "<html>down for maintenance</html>";
    TServer server([&](const QString&) { return Json(body); });
    meta::TMetaHttp http = Client();
    const QUrl url(server.Base() + "/list");
    const auto json = [](const meta::THttpAnswer& a) {
        return QJsonDocument::fromJson(a.Body).isObject();
    };
    EXPECT_EQ(http.Get(url, "list", json).Body, body);
    body = "{\"mended\": 1}";
    meta::THttpAnswer a = http.Get(url, "list", json);
    EXPECT_FALSE(a.Cached);
    EXPECT_EQ(a.Body, body);
    EXPECT_TRUE(http.Get(url, "list", json).Cached);
    EXPECT_EQ(server.Requests().size(), 2u);

    a = http.Get(url, "list", [](const meta::THttpAnswer& x) { return !x.Cached; });
    EXPECT_FALSE(a.Cached);
    EXPECT_TRUE(a.CacheDamaged);
    EXPECT_EQ(server.Requests().size(), 3u);
}

// A web page sent with 200 in MusicBrainz's place leaves a note and is asked again once the
// service is mended; a damaged entry says so.
TEST_F(MetaHttp, MusicBrainzPageAndDamagedEntryAreAskedAgain) {
    QByteArray body = "<html>down for maintenance</html>";
    TServer mb([&](const QString&) { return Json(body); });
    qputenv("TONVALE_MUSICBRAINZ_URL", mb.Base().toUtf8());
    meta::TLookupResult r = meta::LookupDisc(Request());
    EXPECT_EQ(r.Meta.Source, "none");
    body = ReleaseJson();
    r = meta::LookupDisc(Request());
    EXPECT_EQ(r.Meta.Album, "Album One");
    EXPECT_TRUE(r.Notes.isEmpty()) << r.Notes.join('\n').toStdString();
    EXPECT_EQ(mb.Requests().size(), 2u);

    // One byte of the kept body changed on the disk.
    QString entry;
    for (const QString& name : QDir(Cache.path()).entryList(QDir::Files))
        if (ReadFile(Cache.path() + "/" + name).contains("Album One"))
            entry = Cache.path() + "/" + name;
    QByteArray bytes = ReadFile(entry);
    ASSERT_TRUE(bytes.contains("Album One"));
    bytes[bytes.indexOf("Album One")] = 'X';
    QFile f(entry);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    r = meta::LookupDisc(Request());
    EXPECT_EQ(r.Meta.Album, "Album One");
    EXPECT_EQ(r.Notes,
              QStringList{"MusicBrainz: the cached answer was damaged and was asked again"});
    EXPECT_EQ(mb.Requests().size(), 3u);
}

TEST_F(MetaHttp, CoverIsTakenOnlyWholeAndDecodedAndKeptOnlyThen) {
    const QByteArray jpeg = Picture("JPEG"), png = Picture("PNG");
    ASSERT_FALSE(jpeg.isEmpty());
    const QByteArray half = jpeg.left(jpeg.size() / 2);
    struct TCase {
        const char* Name;
        TReply Reply;
        const char* Mime; // empty: no cover, a note
    } cases[] = {
        {"cut in half",
         fakeserver::Raw(RawHttp("Content-Type: image/jpeg\r\nContent-Length: " +
                                     QByteArray::number(jpeg.size()) + "\r\n",
                                 half)),
         ""},
        {"a web page", TReply{200, "<html>cover</html>", {{"Content-Type", "image/jpeg"}}, false},
         ""},
        {"JPEG magic and no picture", TReply{200, "\xFF\xD8\xFF\xE0 not a picture", {}, false}, ""},
        {"a JPEG", TReply{200, jpeg, {{"Content-Type", "image/jpeg"}}, false}, "image/jpeg"},
        {"a PNG", TReply{200, png, {{"Content-Type", "image/png"}}, false}, "image/png"},
        {"the tests' small JPEG", TReply{200, fakeserver::SmallJpeg(), {}, false}, "image/jpeg"},
    };
    TServer mb([](const QString&) { return Json(ReleaseJson()); });
    qputenv("TONVALE_MUSICBRAINZ_URL", mb.Base().toUtf8());
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TServer art([&](const QString&) { return c.Reply; });
        qputenv("TONVALE_COVERART_URL", art.Base().toUtf8());
        meta::TLookupRequest request = Request();
        request.Cover = true;
        QTemporaryDir cache;
        request.CacheFolder = cache.path();
        for (int i = 0; i < 2; ++i) {
            const meta::TLookupResult r = meta::LookupDisc(request);
            EXPECT_EQ(r.CoverMime, c.Mime);
            if (*c.Mime) {
                EXPECT_EQ(r.Cover, c.Reply.Body);
                EXPECT_TRUE(r.Notes.isEmpty());
            } else {
                EXPECT_TRUE(r.Cover.isEmpty());
                ASSERT_EQ(r.Notes.size(), 1);
                EXPECT_TRUE(r.Notes[0].startsWith("Cover Art Archive: "));
            }
        }
        EXPECT_EQ(art.Requests().size(), *c.Mime ? 1u : 2u); // a good one is kept
    }
}

// ---- the cache's files -----------------------------------------------------------------

// Whatever stands at an entry's name that is not a regular file is removed as a miss,
// never followed, never waited on; the answer is then kept as a regular file of its own.
TEST_F(MetaHttp, CacheEntryThatIsALinkOrAFifoIsReplacedNeverFollowedOrWaitedOn) {
    TServer server([](const QString&) { return Json("{\"fresh\": 1}"); });
    const meta::TMetaCache cache(Cache.path());
    const QString entry = cache.FileFor("key");
    const QString decoy = Cache.path() + "/../decoy-" + QFileInfo(Cache.path()).fileName();
    struct TCase {
        const char* Name;
        std::function<bool()> Make;
    } cases[] = {
        {"link to a file",
         [&] {
             QFile d(decoy);
             return d.open(QIODevice::WriteOnly) && d.write("200 key\nmine") > 0 &&
                    QFile::link(decoy, entry);
         }},
        {"dangling link", [&] { return QFile::link(decoy, entry); }},
        {"FIFO", [&] { return ::mkfifo(QFile::encodeName(entry).constData(), 0600) == 0; }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        QFile::remove(decoy);
        QFile::remove(entry);
        ASSERT_TRUE(c.Make());
        const QByteArray before = ReadFile(decoy);
        // A reader that blocked on the FIFO would wait for ever: unless the request is done
        // within 3 s, a writer comes and goes (again and again until it is done), and the
        // time taken tells.
        std::mutex lock;
        std::condition_variable ended;
        bool done = false; // guarded by lock
        std::thread unblock([&] {
            std::unique_lock held(lock);
            if (ended.wait_for(held, std::chrono::seconds(3), [&] { return done; }))
                return;
            do {
                const int fd = ::open(QFile::encodeName(entry).constData(), O_RDWR | O_NONBLOCK);
                if (fd >= 0)
                    ::close(fd);
            } while (!ended.wait_for(held, std::chrono::milliseconds(10), [&] { return done; }));
        });
        QElapsedTimer clock;
        clock.start();
        meta::TMetaHttp http = Client();
        const meta::THttpAnswer a = http.Get(QUrl(server.Base() + "/x"), "key");
        {
            std::lock_guard held(lock);
            done = true;
        }
        ended.notify_all();
        unblock.join();
        EXPECT_LT(clock.elapsed(), 2000);
        EXPECT_TRUE(a.Ok());
        EXPECT_FALSE(a.Cached);
        EXPECT_EQ(ReadFile(decoy), before); // the link's target untouched
        EXPECT_TRUE(IsRegularFile(entry));
        EXPECT_TRUE(http.Get(QUrl(server.Base() + "/x"), "key").Cached);
    }
    QFile::remove(decoy);
}

TEST_F(MetaHttp, CacheFolderIsPrivateAndAnEntryTooLargeIsRemovedUnread) {
    const QString folder = Cache.path() + "/made/here";
    const meta::TMetaCache cache(folder);
    ASSERT_TRUE(cache.Put("k", 200, "body"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A head that would do and 33 MB of holes: never read into memory.
    const QString entry = cache.FileFor("k");
    QFile f(entry);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("200 k\n");
    ASSERT_TRUE(f.resize(33 << 20));
    f.close();
    int status = 0;
    QByteArray body;
    EXPECT_FALSE(cache.Get("k", status, body));
    EXPECT_TRUE(body.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(entry));
}

// A write cut short (here by the file size limit, as a full disk would) leaves no entry and
// no temporary file.
TEST_F(MetaHttp, CacheWriteCutShortLeavesNothing) {
    const meta::TMetaCache cache(Cache.path());
    ASSERT_TRUE(cache.Put("k", 200, "old answer"));
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool put = cache.Put("k", 200, QByteArray(64 << 10, 'b'));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_FALSE(put);
    EXPECT_TRUE(QDir(Cache.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// What a killed writer left beside an entry goes with the next write of that entry once it
// is an hour old; a younger one (a writer at work) and other files stay.
TEST_F(MetaHttp, TemporariesOfAKilledWriterAreRemovedByTheNextWrite) {
    const meta::TMetaCache cache(Cache.path());
    ASSERT_TRUE(cache.Put("k", 200, "answer"));
    const QString name = QFileInfo(cache.FileFor("k")).fileName();
    const QString old = Cache.path() + "/." + name + ".Ab3dE9";
    const QString young = Cache.path() + "/." + name + ".Zz0000";
    const QString other = Cache.path() + "/.unrelated.Ab3dE9";
    for (const QString& file : {old, young, other}) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("half an ans");
    }
    for (const QString& file : {old, other}) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-7200),
                                  QFileDevice::FileModificationTime));
    }
    ASSERT_TRUE(cache.Put("k", 200, "answer again"));
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_TRUE(QFileInfo::exists(young));
    EXPECT_TRUE(QFileInfo::exists(other));
}

// ---- redirects -------------------------------------------------------------------------

TEST_F(MetaHttp, RedirectsKeepToFiveHopsAndToTheLoopbackServer) {
    TServer server([](const QString& target) {
        if (target == "/loop")
            return TReply{302, {}, {{"Location", "/loop"}}, false};
        if (target.startsWith("/hop/")) { // /hop/N goes on N more times
            const int left = target.mid(5).toInt();
            const QByteArray next = left > 0 ? "/hop/" + QByteArray::number(left - 1) : "/end";
            return TReply{302, {}, {{"Location", next}}, false};
        }
        if (target == "/out")
            return TReply{302, {}, {{"Location", "http://elsewhere.invalid:9/x"}}, false};
        if (target == "/ftp")
            return TReply{302, {}, {{"Location", "ftp://127.0.0.1/x"}}, false};
        return Json("{}");
    });
    struct TCase {
        const char* Path;
        const char* Error; // empty: answered
    } cases[] = {
        {"/hop/4", ""}, // five redirects
        {"/hop/5", "too many redirects"},
        {"/loop", "too many redirects"},
        {"/out", "a redirect from 127.0.0.1 to elsewhere.invalid was refused"},
        {"/ftp", "a redirect to a ftp address was refused"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        meta::TMetaHttp http = Client();
        QElapsedTimer clock;
        clock.start();
        const meta::THttpAnswer a = http.Get(QUrl(server.Base() + c.Path), {});
        EXPECT_LT(clock.elapsed(), 900); // never waited on a connection elsewhere
        if (!*c.Error) {
            EXPECT_TRUE(a.Ok()) << a.Describe().toStdString();
            continue;
        }
        EXPECT_EQ(a.Kind, meta::THttpAnswer::akFailed);
        EXPECT_EQ(a.Describe(), c.Error);
    }
}

TEST(MetaRedirect, RulesForEachHop) {
    struct TCase {
        const char *First, *From, *To;
        bool Allowed;
    } cases[] = {
        {"https://a.invalid/x", "https://a.invalid/x", "https://b.invalid/y", true},
        {"http://a.invalid/x", "http://a.invalid/x", "https://a.invalid/y", true},
        {"https://a.invalid/x", "https://a.invalid/x", "http://a.invalid/y", false},
        {"http://a.invalid/x", "https://b.invalid/x", "http://c.invalid/y", false}, // a later hop
        {"http://a.invalid/x", "http://a.invalid/x", "file:///etc/passwd", false},
        {"http://127.0.0.1:8/x", "http://127.0.0.1:8/x", "http://localhost:9/y", true},
        {"http://127.0.0.1:8/x", "http://127.0.0.1:8/x", "http://[::1]:9/y", true},
        {"http://localhost/x", "http://127.0.0.2/x", "http://c.invalid/y", false},
        {"http://127.0.0.1:8/x", "http://127.0.0.1:8/x", "http://a.invalid/y", false},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(meta::RedirectRefusal(QUrl(c.First), QUrl(c.From), QUrl(c.To)).isEmpty(),
                  c.Allowed)
            << c.From << " -> " << c.To;
}

// ---- time limits and stopping --------------------------------------------------------------

// Qt reads the header whole, however large, and then drops its fields: the answer would
// seem to have no length to check.
TEST_F(MetaHttp, HugeHeaderIsAFailureWithinTheTimeLimit) {
    TServer server([](const QString&) {
        return fakeserver::Raw(RawHttp("X-Filler: " + QByteArray(256 << 10, 'h') + "\r\n", "{}"));
    });
    meta::TMetaHttp http = Client();
    QElapsedTimer clock;
    clock.start();
    const meta::THttpAnswer a = http.Get(QUrl(server.Base() + "/x"), "key");
    EXPECT_LT(clock.elapsed(), Short().LookupMs);
    EXPECT_NE(a.Kind, meta::THttpAnswer::akHttp) << a.Describe().toStdString();
    int status = 0;
    QByteArray body;
    EXPECT_FALSE(meta::TMetaCache(Cache.path()).Get("key", status, body));
}

// A client made long before its first request still has all of its time; a request of its
// own limit ends on it.
TEST_F(MetaHttp, TimeStartsWithTheFirstRequestAndEachRequestMayHaveItsOwnLimit) {
    TServer server([](const QString& target) {
        return target == "/hang" ? TReply{200, {}, {}, true} : Json("{}");
    });
    meta::TLimits limits = Short();
    limits.LookupMs = 300;
    meta::TMetaHttp early = Client(limits);
    // Other work runs meanwhile: a request of another client that takes its whole 400 ms.
    meta::TLimits other = Short();
    other.LookupMs = 400;
    QElapsedTimer waited;
    waited.start();
    EXPECT_EQ(Client(other).Get(QUrl(server.Base() + "/hang"), {}).Kind,
              meta::THttpAnswer::akTimedOut);
    ASSERT_GE(waited.elapsed(), 300);
    EXPECT_TRUE(early.Get(QUrl(server.Base() + "/ok"), {}).Ok());

    limits.LookupMs = 5000;
    limits.RequestMs = 300;
    meta::TMetaHttp http = Client(limits);
    QElapsedTimer clock;
    clock.start();
    const meta::THttpAnswer a = http.Get(QUrl(server.Base() + "/hang"), {});
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_EQ(a.Describe(), "no answer within 0.3 s");
    EXPECT_TRUE(http.Get(QUrl(server.Base() + "/ok"), {}).Ok()); // the next has its own
}

// A stop from another thread ends the request at once, whatever it is waiting for.
TEST_F(MetaHttp, StopEndsTheRequestInEveryState) {
    TServer server([](const QString& target) {
        if (target == "/body") // a header, part of the body, then nothing
            return fakeserver::Raw(RawHttp("Content-Length: 1000\r\n", "part"), true);
        if (target == "/busy")
            return TReply{503, "busy", {}, false};
        return TReply{200, {}, {}, true};
    });
    for (const char* path : {"/header", "/body", "/busy"}) {
        SCOPED_TRACE(path);
        meta::TLimits limits = Short();
        limits.LookupMs = 20000;
        limits.RetryDelayMs = 10000;
        limits.Cancel = std::make_shared<meta::TCancel>();
        meta::TMetaHttp http(limits, "test", meta::TMetaCache(Cache.path()), false);
        const size_t before = server.Requests().size();
        const bool busy = std::string_view(path) == "/busy";
        // Once the server has the request, stop; the 503's wait for its next try is stopped
        // once the 503 has been had.
        auto stop = [&] {
            EXPECT_TRUE(server.WaitForRequests(
                [&](const std::vector<fakeserver::TRequest>& r) { return r.size() > before; },
                5000));
            limits.Cancel->Cancel();
        };
        QElapsedTimer clock;
        clock.start();
        std::thread stopper;
        if (!busy)
            stopper = std::thread(stop);
        meta::THttpAnswer a = http.Get(QUrl(server.Base() + path), {});
        if (busy)
            stopper = std::thread(stop);
        if (a.Kind == meta::THttpAnswer::akHttp && a.Status == 503 && http.Wait(10000))
            a = http.Get(QUrl(server.Base() + path), {});
        stopper.join();
        EXPECT_LT(clock.elapsed(), 1500);
        EXPECT_EQ(a.Describe(), busy ? "the server answered 503" : "stopped");
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
