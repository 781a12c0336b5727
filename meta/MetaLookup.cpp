/*
 * Gathers a disc's names from a user's file, MusicBrainz, the CTDB and gnudb through one
 * TMetaHttp, merges them into one TDiscMeta and fetches the front cover. TLookup::Run fixes the
 * order: each source fills its own TDiscMeta and may add candidates and notes; MakeSafe cleans
 * every text; Merge fills the result field by field from the file, MusicBrainz, the CTDB, gnudb,
 * CD-Text and then placeholders; FetchCover uses the merged release id. The CTDB is asked only
 * when neither the file nor MusicBrainz gave names. A failure becomes a note, not an error.
 * MusicBrainz requests from all lookups of the process share one rate clock.
 */
#include "MetaLookup.h"

#include "Ctdb.h"
#include "Gnudb.h"
#include "MetaJson.h"
#include "MetaPicture.h"
#include "MetaText.h"
#include "MusicBrainz.h"

#include <QJsonDocument>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace meta {

namespace {

const char* const kMusicBrainz = "https://musicbrainz.org";
const char* const kCoverArt = "https://coverartarchive.org";
const char* const kGnudb = "https://gnudb.gnudb.org";
// A 503 is asked up to twice more, so one MusicBrainz request is sent at most three times.
constexpr int kRetries503 = 2;

// MusicBrainz allows one request a second from a client: the whole process keeps to it.
std::mutex RateLock;
std::chrono::steady_clock::time_point LastMusicBrainz; // guarded by RateLock

// The lock is held across the wait, so lookups on other threads queue behind it. A zero time point
// means MusicBrainz has not been asked yet. Example: with an interval of 1000 ms and the last
// request 300 ms ago, due - now is 700 and 701 ms are waited; the extra millisecond makes up for
// the cut to whole milliseconds. The function returns false when the wait would outlast the
// lookup's time. The stamp is taken after the wait.
bool WaitForMusicBrainz(TMetaHttp& http) {
    std::lock_guard lock(RateLock);
    const auto now = std::chrono::steady_clock::now();
    const auto due =
        LastMusicBrainz + std::chrono::milliseconds(http.Limits().MusicBrainzIntervalMs);
    if (LastMusicBrainz.time_since_epoch().count() != 0 && due > now &&
        !http.Wait(static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1)))
        return false;
    LastMusicBrainz = std::chrono::steady_clock::now();
    return true;
}

// MusicBrainz answers JSON; a web page sent with 200 (a proxy's, a maintenance notice) is
// not kept.
bool IsJsonAnswer(const THttpAnswer& a) {
    // A 404 is kept as a real "not found". A 200 whose body is not a JSON object is refused, and a
    // cached one of that kind counts as damaged.
    return a.Status == 404 || (a.Status == 200 && QJsonDocument::fromJson(a.Body).isObject());
}

// "image/jpeg" or "image/png" when the body is such a picture whose header a decoder
// reads; empty otherwise.
QString CoverMime(const QByteArray& body) {
    TPictureInfo picture;
    if (!ReadPicture(body, picture))
        return {};
    return picture.Format == QLatin1String("jpeg") || picture.Format == QLatin1String("png")
               ? QStringLiteral("image/") + picture.Format
               : QString();
}

// A MusicBrainz request: the rate kept, a 503 asked again after a second, twice at most.
THttpAnswer AskMusicBrainz(TMetaHttp& http, const QUrl& url, const QString& key) {
    THttpAnswer answer;
    // Attempt 0 is the first sending; each later one first waits RetryDelayMs. When that wait
    // cannot fit in the lookup's time, the loop ends and returns the last answer, the 503. Any
    // answer other than an HTTP 503 ends the loop at once.
    for (int attempt = 0; attempt <= kRetries503; ++attempt) {
        if (attempt > 0 && !http.Wait(http.Limits().RetryDelayMs))
            break;
        if (!WaitForMusicBrainz(http)) {
            // The rate wait ran out of the lookup's time. This is reported as a time-out of the
            // whole lookup, with LookupMs as the limit that ran out.
            answer = {};
            answer.Kind = THttpAnswer::akTimedOut;
            answer.LimitMs = http.Limits().LookupMs;
            return answer;
        }
        answer = http.Get(url, key, IsJsonAnswer);
        if (answer.Kind != THttpAnswer::akHttp || answer.Status != 503)
            break;
    }
    return answer;
}

// The key holds only the service's name, the path and the encoded query, not the host. The same
// request sent to a mirror named in the environment and to the public service therefore shares one
// cache entry.
QString PathKey(const char* service, const QUrl& url) {
    return QLatin1String(service) + QLatin1Char(' ') + url.path() + QLatin1Char('?') +
           url.query(QUrl::FullyEncoded);
}

// The file's tracks without numbers take the disc's audio tracks in order. A track that
// is not one of the disc's audio tracks (numbered beyond them, or one too many) is left
// out: the text returned names them, else it is empty.
QString NumberTracks(TDiscMeta& meta, const TMetaToc& toc) {
    // Example: the audio tracks are 1, 2, 3 and the file's tracks are numbered 0, 5, 0, 0, 0. The
    // first takes 1 and next becomes 1. Track 5 is foreign and leaves next alone. The next two
    // take 2 and 3. The last finds none left, counts as extra and stays 0. The erase drops 5 and
    // the 0, and the text reads "track 5 and 1 unnumbered track are not on the disc, which has 3
    // audio tracks; left out".
    const std::vector<int> numbers = toc.AudioNumbers();
    size_t next = 0;
    int extra = 0;
    QStringList foreign;
    for (TTrackMeta& t : meta.Tracks) {
        if (t.Number == 0 && next >= numbers.size())
            ++extra;
        if (t.Number == 0)
            t.Number = next < numbers.size() ? numbers[next] : 0;
        // A numbered track moves next past its own place, so an unnumbered track that follows the
        // file's track 2 becomes 3.
        const auto at = std::find(numbers.begin(), numbers.end(), t.Number);
        if (at != numbers.end())
            next = static_cast<size_t>(at - numbers.begin()) + 1;
        else if (t.Number != 0)
            foreign << QString::number(t.Number);
    }
    std::erase_if(meta.Tracks, [&numbers](const TTrackMeta& t) {
        return std::find(numbers.begin(), numbers.end(), t.Number) == numbers.end();
    });
    const qsizetype count = foreign.size() + extra;
    if (count == 0)
        return {};
    QStringList left;
    if (!foreign.isEmpty())
        left << (foreign.size() > 1 ? QStringLiteral("tracks ") : QStringLiteral("track ")) +
                    foreign.join(QStringLiteral(", "));
    if (extra > 0)
        left << QStringLiteral("%1 unnumbered track%2")
                    .arg(extra)
                    .arg(extra > 1 ? QStringLiteral("s") : QString());
    return QStringLiteral("%1 %2 not on the disc, which has %3 audio track%4; left out")
        .arg(left.join(QStringLiteral(" and ")),
             count > 1 ? QStringLiteral("are") : QStringLiteral("is"))
        .arg(numbers.size())
        .arg(numbers.size() == 1 ? QString() : QStringLiteral("s"));
}

class TLookup {
public:
    // R_ is a reference, so the request must outlive the lookup. One TMetaHttp serves every
    // service of the lookup, so they all share its time and its cache.
    explicit TLookup(const TLookupRequest& r)
        : R_(r),
          Http_(r.Limits,
                QStringLiteral("Tonvale/%1 ( http://www.brisklane.com/tonvale/ )").arg(r.Version),
                TMetaCache(r.CacheFolder), r.Offline) {}

    TLookupResult Run() {
        FromFile();
        FromMusicBrainz();
        FromCtdb();
        FromGnudb();
        MakeSafe();
        Merge();
        FetchCover();
        return std::move(Result_);
    }

private:
    // With names true, Merge adds to the note where the names came from in the end. Notices about
    // files and damaged caches pass false.
    void Note(const QString& text, bool names = true) { Failed_.push_back({text, names}); }
    void NoteDamaged(const char* service, const THttpAnswer& a) {
        if (a.CacheDamaged)
            Note(QLatin1String(service) + QStringLiteral(": ") + QLatin1String(kCacheDamaged),
                 false);
    }

    void FromFile() {
        if (R_.MetadataFile.isEmpty())
            return;
        QString error;
        if (!ReadMetadataFile(R_.MetadataFile, File_, error)) {
            Note(QStringLiteral("metadata file: ") + error);
            File_ = {};
            return;
        }
        if (const QString left = NumberTracks(File_, R_.Toc); !left.isEmpty())
            Note(QStringLiteral("metadata file: ") + left, false);
    }

    void FromMusicBrainz() {
        const QString base = ServiceBase("TONVALE_MUSICBRAINZ_URL", kMusicBrainz);
        QString error;
        // A given release id is checked before it is used. An invalid one is noted and nothing is
        // asked, and no disc id lookup takes its place.
        if (!R_.ReleaseId.isEmpty() && !ValidMbid(R_.ReleaseId)) {
            Note(QStringLiteral("MusicBrainz: \"%1\" is not a release id").arg(R_.ReleaseId));
        } else if (!R_.ReleaseId.isEmpty()) {
            const QUrl url = ReleaseUrl(base, R_.ReleaseId);
            const THttpAnswer a = AskMusicBrainz(Http_, url, PathKey("musicbrainz", url));
            NoteDamaged("MusicBrainz", a);
            TCandidate c;
            if (a.Kind == THttpAnswer::akHttp && a.Status == 404)
                Note(QStringLiteral("MusicBrainz: release %1 not found").arg(R_.ReleaseId));
            else if (!a.Ok())
                Note(QStringLiteral("MusicBrainz: ") + a.Describe());
            else if (!ParseReleaseAnswer(a.Body, R_.MusicBrainzDiscId, R_.Toc, c, error))
                Note(QStringLiteral("MusicBrainz: ") + error);
            else
                Result_.Candidates.push_back(std::move(c));
        } else {
            const QUrl url = DiscIdUrl(base, R_.MusicBrainzDiscId, R_.Toc);
            const THttpAnswer a = AskMusicBrainz(Http_, url, PathKey("musicbrainz", url));
            NoteDamaged("MusicBrainz", a);
            std::vector<TCandidate> found;
            if (a.Kind == THttpAnswer::akHttp && a.Status == 404)
                Note(QStringLiteral("MusicBrainz: disc not found"));
            else if (!a.Ok())
                Note(QStringLiteral("MusicBrainz: ") + a.Describe());
            else if (!ParseDiscIdAnswer(a.Body, R_.MusicBrainzDiscId, R_.Toc, found, error))
                Note(QStringLiteral("MusicBrainz: ") + error);
            else if (found.empty())
                Note(QStringLiteral("MusicBrainz: disc not found"));
            for (TCandidate& c : found)
                Result_.Candidates.push_back(std::move(c));
        }
        // The candidates of either path are compared with the disc's CD-Text album as a hint. When
        // the result is negative, Chosen and MusicBrainz_ are left as they were.
        const int best = ChooseCandidate(Result_.Candidates, R_.CdText.Album);
        if (best >= 0) {
            Result_.Chosen = best;
            MusicBrainz_ = Result_.Candidates[static_cast<size_t>(best)].Meta;
        }
    }

    // The CTDB's metadata (its own sources' names) when the file and MusicBrainz gave none.
    // Offline, or once the lookup's time has run out (MusicBrainz said so), it is not asked.
    void FromCtdb() {
        if (!File_.Empty() || !MusicBrainz_.Empty() || R_.Offline || Http_.RemainingMs() <= 0)
            return;
        QString note;
        const bool found = LookUpCtdbMetadata(Http_, R_.Toc, Ctdb_, note);
        // The note asks for the "names from" ending only when the CTDB found nothing.
        if (!note.isEmpty())
            Note(note, !found);
        if (!found)
            return;
        // The candidate is ranked mrToc and counts the CTDB's tracks; it becomes the chosen one
        // only when no candidate was chosen before.
        Result_.Candidates.push_back({Ctdb_, mrToc, static_cast<int>(Ctdb_.Tracks.size())});
        if (Result_.Chosen < 0)
            Result_.Chosen = static_cast<int>(Result_.Candidates.size()) - 1;
    }

    void FromGnudb() {
        if (R_.GnudbEmail.isEmpty())
            return;
        const QString base = ServiceBase("TONVALE_GNUDB_URL", kGnudb);
        const QUrl queryUrl =
            GnudbUrl(base, CddbQueryCommand(R_.Toc, R_.CddbId), R_.GnudbEmail, R_.Version);
        auto keep = [](const THttpAnswer& a) {
            // Answers of the protocol, not its errors (a refused handshake, a busy server);
            // a list or a record only with its closing "." line, not one cut short.
            const QByteArray code = a.Body.left(3);
            // A body whose last line is a lone dot followed by a newline counts as whole, since
            // trimmed() drops that newline.
            const bool whole = a.Body.trimmed().endsWith("\n.");
            return a.Ok() &&
                   (code == "200" || code == "202" || ((code == "210" || code == "211") && whole));
        };
        // The cache key is built from a URL with no base, email or version, so changing any of
        // these keeps the same cache entry. The request that is sent still carries all three.
        const THttpAnswer a = Http_.Get(
            queryUrl, PathKey("gnudb", GnudbUrl({}, CddbQueryCommand(R_.Toc, R_.CddbId), {}, {})),
            keep);
        NoteDamaged("gnudb", a);
        TCddbQuery query;
        QString error;
        if (!a.Ok()) {
            Note(QStringLiteral("gnudb: ") + a.Describe());
            return;
        }
        if (!ParseCddbQuery(a.Body, query, error)) {
            Note(QStringLiteral("gnudb: ") + error);
            return;
        }
        // A 202 means no match: it is noted without the "names from" ending, and nothing is read.
        if (query.Code == 202) {
            Note(QStringLiteral("gnudb: no match"), false);
            return;
        }
        // A close match only when nothing better answered.
        if (!query.Exact() && (!File_.Empty() || !MusicBrainz_.Empty() || !Ctdb_.Empty()))
            return;
        // Only the first match is read, however many close matches there are.
        const TCddbMatch& match = query.Matches.front();
        const QString read = CddbReadCommand(match.Category, match.DiscId);
        const THttpAnswer r = Http_.Get(GnudbUrl(base, read, R_.GnudbEmail, R_.Version),
                                        PathKey("gnudb", GnudbUrl({}, read, {}, {})), keep);
        NoteDamaged("gnudb", r);
        TDiscMeta meta;
        if (!r.Ok()) {
            Note(QStringLiteral("gnudb: ") + r.Describe());
            return;
        }
        if (!ParseCddbRead(r.Body, R_.Toc, match.Category, meta, error)) {
            Note(QStringLiteral("gnudb: ") + error);
            return;
        }
        TCandidate c;
        c.Meta = meta;
        // An exact match ranks mrExact and a close one mrInexact; like the CTDB's candidate, it is
        // chosen only when no candidate was chosen before.
        c.Rank = query.Exact() ? mrExact : mrInexact;
        c.TrackCount = static_cast<int>(meta.Tracks.size());
        Result_.Candidates.push_back(c);
        if (Result_.Chosen < 0)
            Result_.Chosen = static_cast<int>(Result_.Candidates.size()) - 1;
        Gnudb_ = std::move(meta);
    }

    // Every text the sources gave made safe and bounded (meta/MetaText) before any is merged,
    // shown or kept: each candidate, each source, the disc's own CD-Text and the notes, which
    // quote what a server answered. Here, once, so that no source's parser can miss it; and
    // before the merge, so that a field of nothing but control characters is filled from
    // the next source as an empty one is.
    void MakeSafe() {
        for (TCandidate& c : Result_.Candidates)
            CleanMeta(c.Meta);
        for (TDiscMeta* source : {&File_, &MusicBrainz_, &Ctdb_, &Gnudb_})
            CleanMeta(*source);
        CdText_ = R_.CdText;
        CleanMeta(CdText_);
        for (auto& [text, names] : Failed_)
            text = CleanText(text);
    }

    void Merge() {
        TDiscMeta& m = Result_.Meta;
        TDiscMeta& text = CdText_;
        text.Source = QStringLiteral("CD-Text");
        // Earlier sources win field by field, because FillMissing fills only fields that are still
        // empty. The file's album beats MusicBrainz's, and CD-Text fills only what every service
        // left empty. Source becomes the name of the first non-empty source.
        for (const TDiscMeta* source : {&File_, &MusicBrainz_, &Ctdb_, &Gnudb_, &text})
            if (!source->Empty()) {
                if (m.Source.isEmpty())
                    m.Source = source->Source;
                FillMissing(m, *source);
            }
        // The fallback gives every audio track in the table of contents an entry, so the result
        // lists each one even when no names were found. Only with Placeholders do the entries get
        // "Unknown" and "Track<n>" (track 4 becomes "Track4"). It is merged after Source is
        // settled, so it never sets the source.
        TDiscMeta fallback;
        if (R_.Placeholders)
            fallback.Album = fallback.Artist = QStringLiteral("Unknown");
        for (const TMetaTocTrack& t : R_.Toc.Tracks)
            if (t.Audio)
                fallback.Tracks.push_back({t.Number, R_.Placeholders
                                                         ? QStringLiteral("Track%1").arg(t.Number)
                                                         : QString()});
        if (m.Source.isEmpty())
            m.Source = QStringLiteral("none");
        FillMissing(m, fallback);
        // When no source gave a disc id, the request's MusicBrainz disc id is used.
        if (m.DiscId.isEmpty())
            m.DiscId = R_.MusicBrainzDiscId;
        const QString used = m.Source == QLatin1String("none")
                                 ? QStringLiteral("no names found")
                                 : QStringLiteral("names from %1").arg(m.Source);
        // A note that missed names ends with the outcome, as in "gnudb: no answer within 20 s;
        // names from MusicBrainz".
        for (const auto& [text, names] : Failed_)
            Result_.Notes << (names ? text + QStringLiteral("; ") + used : text);
    }

    void FetchCover() {
        const QString id = Result_.Meta.ReleaseId;
        // This runs after Merge, so the release id can come from the file as well as from
        // MusicBrainz. An id that is not a valid MBID is never put into a URL.
        if (!R_.Cover || id.isEmpty() || !ValidMbid(id))
            return;
        const QUrl url = CoverUrl(ServiceBase("TONVALE_COVERART_URL", kCoverArt), id);
        // Kept and used only when whole (a decoder takes a JPEG cut in half; Get refuses a
        // transfer cut short) and a picture that decodes.
        const THttpAnswer a =
            Http_.Get(url, PathKey("coverart", url), [](const THttpAnswer& answer) {
                return answer.Status == 404 ||
                       (answer.Status == 200 && !CoverMime(answer.Body).isEmpty());
            });
        if (a.CacheDamaged)
            Result_.Notes << QStringLiteral("Cover Art Archive: ") + QLatin1String(kCacheDamaged);
        if (a.Kind == THttpAnswer::akHttp && a.Status == 404)
            return; // the release has no front cover
        if (!a.Ok()) {
            Result_.Notes << QStringLiteral("Cover Art Archive: %1; no cover").arg(a.Describe());
            return;
        }
        Result_.CoverMime = CoverMime(a.Body);
        if (Result_.CoverMime.isEmpty()) {
            Result_.Notes << QStringLiteral("Cover Art Archive: the answer is not a JPEG or "
                                            "PNG picture; no cover");
            return;
        }
        Result_.Cover = a.Body;
    }

    const TLookupRequest& R_;
    TMetaHttp Http_;
    TDiscMeta File_, MusicBrainz_, Ctdb_, Gnudb_;
    TDiscMeta CdText_;                             // the request's, made safe
    std::vector<std::pair<QString, bool>> Failed_; // a note, and whether names were missed
    TLookupResult Result_;
};

void Fill(QString& target, const QString& from) {
    if (target.isEmpty())
        target = from;
}

} // namespace

void FillMissing(TDiscMeta& t, const TDiscMeta& f) {
    for (auto field :
         {&TDiscMeta::Album, &TDiscMeta::Artist, &TDiscMeta::Date, &TDiscMeta::Genre,
          &TDiscMeta::Label, &TDiscMeta::CatalogNumber, &TDiscMeta::Barcode, &TDiscMeta::ReleaseId,
          &TDiscMeta::ReleaseGroupId, &TDiscMeta::AlbumArtistId, &TDiscMeta::DiscId})
        Fill(t.*field, f.*field);
    // Disc number and total are taken together, and only when the target has no disc number, so
    // one source's number is never paired with another source's total.
    if (t.DiscNumber == 0 && f.DiscNumber > 0) {
        t.DiscNumber = f.DiscNumber;
        t.DiscTotal = f.DiscTotal;
    }
    for (const TTrackMeta& ft : f.Tracks) {
        // Tracks are matched by number. A source track with no match is appended whole; a matched
        // one only gets its empty fields filled. The sort below puts the appended tracks in number
        // order.
        TTrackMeta* tt = t.Track(ft.Number);
        if (!tt) {
            t.Tracks.push_back(ft);
            continue;
        }
        for (auto field : {&TTrackMeta::Title, &TTrackMeta::Artist, &TTrackMeta::Isrc,
                           &TTrackMeta::Songwriter, &TTrackMeta::Composer, &TTrackMeta::RecordingId,
                           &TTrackMeta::ReleaseTrackId, &TTrackMeta::ArtistId})
            Fill(tt->*field, ft.*field);
    }
    std::sort(t.Tracks.begin(), t.Tracks.end(),
              [](const TTrackMeta& a, const TTrackMeta& b) { return a.Number < b.Number; });
}

// Each call makes a new TLookup, and with it a new TMetaHttp, since a client serves only one
// lookup.
TLookupResult LookupDisc(const TLookupRequest& request) {
    return TLookup(request).Run();
}

} // namespace meta
