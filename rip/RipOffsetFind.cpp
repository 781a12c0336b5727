#include "RipOffsetFind.h"

#include "RipReader.h"

#include "sbGrab.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <map>

namespace rip {
namespace {

static_assert(std::endian::native == std::endian::little, "samples are read as host words");

struct TWindow {
    int64_t From = 1, To = 0; // the samples of the track the sums count, from 1
};

TWindow WindowOf(const TOffsetTrack& t) {
    return {t.First ? kAccurateRipSkip : 1, t.Last ? t.Samples - kAccurateRipSkip : t.Samples};
}

// The disc's sample x; silence outside the region.
class TSamples {
public:
    explicit TSamples(const TOffsetRegion& r) : R_(r) {}
    uint32_t operator()(int64_t x) const {
        const int64_t j = x - R_.First;
        return j < 0 || j >= static_cast<int64_t>(R_.Words.size())
                   ? 0
                   : R_.Words[static_cast<size_t>(j)];
    }

private:
    const TOffsetRegion& R_;
};

// The v1 and v2 sums of a track read at offset k, the plain way.
void SumsAt(const TSamples& d, const TOffsetTrack& t, int k, uint32_t& v1, uint32_t& v2) {
    const TWindow w = WindowOf(t);
    v1 = v2 = 0;
    for (int64_t i = w.From; i <= w.To; ++i) {
        const uint64_t product = uint64_t{d(t.Start + k + i - 1)} * static_cast<uint64_t>(i);
        v1 += static_cast<uint32_t>(product);
        v2 += static_cast<uint32_t>(product) + static_cast<uint32_t>(product >> 32);
    }
}

// What the chunks hold for one track: (sum, chunk) sorted, so that the chunks holding a sum
// are one run, found by a binary search.
class THeldSums {
public:
    struct TRun {
        uint32_t Crc = 0;
        uint32_t Confidence = 0; // the highest of the run's chunks
        size_t Begin = 0, End = 0;
    };

    THeldSums(const std::vector<TDbarEntry>& chunks, int position) {
        const auto p = static_cast<size_t>(position);
        for (size_t c = 0; c < chunks.size(); ++c)
            if (p < chunks[c].Tracks.size() && chunks[c].Tracks[p].Confidence > 0)
                Held_.push_back({chunks[c].Tracks[p].Crc, static_cast<int>(c) + 1,
                                 chunks[c].Tracks[p].Confidence});
        std::sort(Held_.begin(), Held_.end(), [](const THeld& a, const THeld& b) {
            return a.Crc != b.Crc ? a.Crc < b.Crc : a.Chunk < b.Chunk;
        });
        for (size_t i = 0; i < Held_.size(); ++i) {
            if (Runs_.empty() || Runs_.back().Crc != Held_[i].Crc)
                Runs_.push_back({Held_[i].Crc, 0, i, i});
            Runs_.back().End = i + 1;
            Runs_.back().Confidence = std::max(Runs_.back().Confidence, Held_[i].Confidence);
        }
    }
    bool Empty() const { return Runs_.empty(); }
    // The run of the chunks holding crc, or null.
    const TRun* Find(uint32_t crc) const {
        const auto it = std::lower_bound(Runs_.begin(), Runs_.end(), crc,
                                         [](const TRun& r, uint32_t v) { return r.Crc < v; });
        return it != Runs_.end() && it->Crc == crc ? &*it : nullptr;
    }
    // The run's chunks, at most n, lowest first.
    void Chunks(const TRun& run, size_t n, std::vector<int>& chunks) const {
        for (size_t i = run.Begin; i < run.End && i < run.Begin + n; ++i)
            chunks.push_back(Held_[i].Chunk);
    }

private:
    struct THeld {
        uint32_t Crc;
        int Chunk;
        uint32_t Confidence;
    };
    std::vector<THeld> Held_;
    std::vector<TRun> Runs_;
};

// One offset's agreements: a track and the run of chunks holding its sum there.
struct TSumAgreement {
    size_t Track; // index into the tracks searched
    const THeldSums::TRun* Run;
};

bool Better(const TOffsetMatch& a, const TOffsetMatch& b) {
    if (a.Tracks.size() != b.Tracks.size())
        return a.Tracks.size() > b.Tracks.size();
    if (a.Confidence != b.Confidence)
        return a.Confidence > b.Confidence;
    return std::abs(a.Offset) < std::abs(b.Offset);
}

// The match at offset k from its agreements; at most kListedChunks chunks named.
TOffsetMatch MatchOf(int k, const std::vector<TSumAgreement>& agreements,
                     const std::vector<TOffsetTrack>& tracks, const std::vector<THeldSums>& held) {
    TOffsetMatch m;
    m.Offset = k;
    for (const TSumAgreement& a : agreements) {
        m.Tracks.push_back(tracks[a.Track].Number);
        m.Confidence = std::max(m.Confidence, a.Run->Confidence);
        // One more than are named: a run that has it shows that more agree.
        held[a.Track].Chunks(*a.Run, kListedChunks + 1, m.Chunks);
    }
    for (std::vector<int>* list : {&m.Tracks, &m.Chunks}) {
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    m.MoreChunks = m.Chunks.size() > kListedChunks;
    m.Chunks.resize(std::min(m.Chunks.size(), kListedChunks));
    return m;
}

} // namespace

std::vector<TOffsetMatch> FindOffsets(const TOffsetRegion& region,
                                      const std::vector<TOffsetTrack>& tracks,
                                      const std::vector<TDbarEntry>& chunks, int range) {
    const TSamples d(region);
    std::vector<THeldSums> held;
    for (const TOffsetTrack& t : tracks)
        held.emplace_back(chunks, t.Position);
    std::map<int, std::vector<TSumAgreement>> found;
    for (size_t n = 0; n < tracks.size(); ++n) {
        const TOffsetTrack& t = tracks[n];
        const TWindow w = WindowOf(t);
        if (w.To < w.From || held[n].Empty())
            continue;
        // The sums at -range, then one step per offset.
        uint32_t s1 = 0, sum = 0;
        for (int64_t i = w.From; i <= w.To; ++i) {
            const uint32_t x = d(t.Start - range + i - 1);
            s1 += x * static_cast<uint32_t>(i);
            sum += x;
        }
        const auto from = static_cast<uint32_t>(w.From), past = static_cast<uint32_t>(w.To + 1);
        for (int k = -range;; ++k) {
            if (const THeldSums::TRun* run = held[n].Find(s1))
                found[k].push_back({n, run});
            if (k == range)
                break;
            const uint32_t out = d(t.Start + k + w.From - 1), in = d(t.Start + k + w.To);
            sum += in - out;
            s1 = s1 - from * out + past * in - sum;
        }
    }
    std::vector<TOffsetMatch> matches;
    for (const auto& [k, agreements] : found)
        matches.push_back(MatchOf(k, agreements, tracks, held));
    std::stable_sort(matches.begin(), matches.end(), Better);
    // v2 does not slide: at the best offsets v1 found, the tracks' v2 sums are computed whole
    // (a silent stretch agrees at every offset; the v2 pass stays bounded all the same).
    const size_t checked = std::min(matches.size(), static_cast<size_t>(kV2Offsets));
    for (size_t i = 0; i < checked; ++i) {
        std::vector<TSumAgreement>& agreements = found[matches[i].Offset];
        for (size_t n = 0; n < tracks.size(); ++n) {
            uint32_t v1 = 0, v2 = 0;
            if (held[n].Empty() || WindowOf(tracks[n]).To < WindowOf(tracks[n]).From)
                continue;
            SumsAt(d, tracks[n], matches[i].Offset, v1, v2);
            if (const THeldSums::TRun* run = held[n].Find(v2))
                agreements.push_back({n, run});
        }
        matches[i] = MatchOf(matches[i].Offset, agreements, tracks, held);
    }
    std::stable_sort(matches.begin(), matches.end(), Better);
    return matches;
}

std::vector<TOffsetTrack> OffsetTracks(const TRipReport& report) {
    std::vector<TOffsetTrack> tracks;
    const int first = report.Toc.FirstAudio(), last = report.Toc.LastAudio();
    int position = 0;
    int32_t end = -1;
    for (const TTrackResult& t : report.Tracks) {
        if (!t.Audio)
            continue;
        if (static_cast<int>(tracks.size()) == kOffsetTracks || (end >= 0 && t.StartLba != end))
            break;
        tracks.push_back({t.Number, position++, int64_t{t.StartLba} * kSamplesPerSector,
                          t.Sectors() * kSamplesPerSector, t.Number == first, t.Number == last});
        end = t.EndLba;
    }
    return tracks;
}

bool ReadOffsetRegion(TDriveSession& session, const TRipReport& report,
                      const std::vector<TOffsetTrack>& tracks, TOffsetRegion& region,
                      const std::function<bool(int64_t, int64_t)>& progress, QString& error) {
    if (tracks.empty()) {
        error = QStringLiteral("the disc has no audio track");
        return false;
    }
    const TOffsetTrack& last = tracks.back();
    const int64_t end = last.Start + last.Samples;
    // The audio that goes on after the last track read (silence beyond it, as the rip reads).
    int64_t audioEnd = end;
    for (const TTrackResult& t : report.Tracks)
        if (t.Audio && int64_t{t.StartLba} * kSamplesPerSector == audioEnd)
            audioEnd = int64_t{t.EndLba} * kSamplesPerSector;
    const int32_t firstSector = static_cast<int32_t>(tracks.front().Start / kSamplesPerSector);
    const int64_t readEnd = std::min(end + kOffsetRange + kSamplesPerSector - 1, audioEnd);
    const auto sectors = static_cast<int32_t>(readEnd / kSamplesPerSector - firstSector);
    region.First = tracks.front().Start - kOffsetRange;
    region.Words.assign(static_cast<size_t>(end + kOffsetRange - region.First), 0);

    TsbBurner& burner = session.Burner();
    TsbGrabAction action;
    TsbGrabTrack& track = action.Tracks.Add();
    track.TrackNumber = tracks.front().Number;
    track.TrackType = ttData;
    track.FirstSector = firstSector;
    track.Sectors = sectors;
    int64_t at = (int64_t{firstSector} * kSamplesPerSector - region.First) * kBytesPerSample;
    const int64_t total = int64_t{sectors} * kBytesPerSector;
    int64_t received = 0;
    auto* bytes = reinterpret_cast<uint8_t*>(region.Words.data());
    const auto size = static_cast<int64_t>(region.Words.size()) * kBytesPerSample;
    track.Sink = [&](const uint8_t* data, size_t n) {
        const int64_t take = std::clamp<int64_t>(size - at, 0, static_cast<int64_t>(n));
        std::copy(data, data + take, bytes + at); // little-endian words, as the host's
        at += static_cast<int64_t>(n);
        received += static_cast<int64_t>(n);
        return !progress || progress(received / kBytesPerSector, total / kBytesPerSector)
                   ? 0
                   : ECANCELED;
    };
    return ExecuteGrab(burner, action, error);
}

} // namespace rip
