// The rip's checks against the databases, as pure code and against a server the test
// starts on 127.0.0.1: disc ids and addresses (the CTDB TOC id's vector, an enhanced CD),
// dBAR answers chunk by chunk, the per-track verdicts, CTDB answers and CRC ranges, the
// drive-offset list, the offset search against sums the test computes the plain way, and
// the verifier's lookups beside a slow names lookup (each with its time, a stop ends both).
#include "FakeServer.h"
#include "RipReference.h"

#include "Ctdb.h"
#include "MetaLookup.h"
#include "RipAccurateRip.h"
#include "RipCtdb.h"
#include "RipDriveOffset.h"
#include "RipOffsetFind.h"
#include "RipVerify.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <random>

namespace {

using namespace rip;

// Audio tracks at 0, 11413, 25024, 45713, the audio ending at 55220.
meta::TMetaToc VectorToc() {
    meta::TMetaToc toc;
    toc.Tracks = {{1, 0, true}, {2, 11413, true}, {3, 25024, true}, {4, 45713, true}};
    toc.LeadOut = 55220;
    return toc;
}

// The same audio as an enhanced CD: a data track after the gap between the sessions.
meta::TMetaToc EnhancedToc() {
    meta::TMetaToc toc = VectorToc();
    toc.Tracks.push_back({5, 55220 + meta::kSessionGap, false});
    toc.LeadOut = 80000;
    return toc;
}

// Both TOCs must give the same id. The enhanced disc adds only a data track and a later lead-out,
// so the expectation holds only if the id is built from the audio tracks and the end of the audio
// at 55220.
TEST(DiscIdsTest, TheCtdbTocIdAndTheAddressesOfTheVector) {
    EXPECT_EQ(meta::CtdbTocId(VectorToc()), "VukMWWItblELRM.CEFpXxw0FlME-");
    // The data track and the real lead-out change nothing: the audio ends where it did.
    EXPECT_EQ(meta::CtdbTocId(EnhancedToc()), "VukMWWItblELRM.CEFpXxw0FlME-");
    // The text form keeps what the id leaves out. The data track's start, 55220 + kSessionGap,
    // appears with a minus sign, and the disc's real lead-out 80000 is the last field.
    EXPECT_EQ(meta::CtdbTocText(EnhancedToc()), "0:11413:25024:45713:-66620:80000");
    // Only the URL is built and compared, so nothing listens on port 1. The toc parameter lists
    // the audio starts and ends at the audio's end, 55220.
    EXPECT_EQ(meta::CtdbLookupUrl("http://127.0.0.1:1", VectorToc(), "none").toString(),
              "http://127.0.0.1:1/lookup2.php?version=3&ctdb=1&fuzzy=0&metadata=none&"
              "toc=0:11413:25024:45713:55220");
    // Only the end of the URL is compared, so the base address does not matter. The path is
    // derived from ComputeDiscIds of the four-track TOC.
    const QString url = AccurateRipUrl("http://127.0.0.1:1", ComputeDiscIds(VectorToc()));
    EXPECT_TRUE(url.endsWith("/accuraterip/a/9/8/dBAR-004-0002189a-00087f33-1f02e004.bin"))
        << url.toStdString();
}

// ---- dBAR answers and verdicts ----------------------------------------------------------

TDiscIds ThreeTrackIds() {
    // The id values are arbitrary. What matters is that each chunk built from them repeats them,
    // and that AudioTracks gives each chunk three track records.
    TDiscIds ids;
    ids.AccurateRip1 = 0x111;
    ids.AccurateRip2 = 0x222;
    ids.Cddb = 0x333;
    ids.AudioTracks = 3;
    return ids;
}

// The chunk's header is copied from ids, so ParseDbarAnswer sees it as a chunk for this disc
// unless a caller changes the ids.
TDbarEntry Chunk(const TDiscIds& ids, std::vector<TDbarTrack> tracks) {
    return {ids.AccurateRip1, ids.AccurateRip2, ids.Cddb, std::move(tracks)};
}

TEST(DbarAnswerTest, OnlyWholeChunksOfThisDiscAreTaken) {
    const TDiscIds ids = ThreeTrackIds();
    const TDbarEntry good = Chunk(ids, {{3, 1, 0}, {3, 2, 0}, {3, 3, 0}});
    TDiscIds otherDisc = ids;
    otherDisc.AccurateRip1 = 0x999;
    // Two valid chunks make the base body. The "truncated" case drops 5 bytes from its end, so the
    // last chunk is incomplete.
    const QByteArray two = WriteDbar({good, good});
    // An error page of two chunks' size: refused for what it is, not for its size.
    const QByteArray html =
        QByteArray("<!DOCTYPE html><html><body>Error 500</body></html>").leftJustified(80, ' ');
    // Each case names a body and a piece of the expected error. Every taken body holds exactly two
    // chunks, and the loop relies on that.
    struct Case {
        const char* name;
        QByteArray body;
        const char* says; // empty: taken
    } cases[] = {
        {"two chunks", two, ""},
        {"truncated", two.left(two.size() - 5), "not a whole number of chunks of 40 bytes"},
        {"an HTML page", html, "a web page"},
        {"empty", QByteArray(), "not a whole number"},
        {"another track count",
         WriteDbar({Chunk(ids, {{1, 1, 0}, {1, 2, 0}, {1, 3, 0}, {1, 4, 0}})}),
         "not a whole number"},
        {"another disc", WriteDbar({good, Chunk(otherDisc, good.Tracks)}),
         "chunk 2 is for another disc"},
        {"larger than any real one",
         WriteDbar(std::vector<TDbarEntry>(kMaxDbarBytes / two.size() * 2 + 2, good)),
         "more than any real dBAR file (2 MB)"},
    };
    // In the "larger than any real one" case, kMaxDbarBytes / two.size() counts pairs of chunks
    // that fit the limit. Doubling that gives chunks, and two more push the body past the limit
    // while it stays made of whole, valid chunks.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TDbarEntry> chunks;
        QString error;
        // A four-track chunk has another size than the 40 bytes a three-track chunk takes, so that
        // body fails the size check before any header is compared.
        const bool taken = ParseDbarAnswer(c.body, ids, chunks, error);
        // An empty expectation string marks a body that must be taken. In that case
        // error.contains("") passes for any error text.
        EXPECT_EQ(taken, *c.says == 0);
        EXPECT_TRUE(error.contains(c.says)) << error.toStdString();
        EXPECT_EQ(chunks.size(), taken ? 2u : 0u);
    }
}

// Each track record is written here as {confidence, sum, third field}. The rip's v1 sum 0xA1 and
// v2 sum 0xA2 match only position 0 of the v1 and v2 chunks.
TEST(DbarAnswerTest, EveryChunkIsCheckedWithV1AndV2) {
    const TDiscIds ids = ThreeTrackIds();
    TTrackSums sums;
    sums.ArV1 = 0xA1;
    sums.ArV2 = 0xA2;
    const TDbarEntry v1 = Chunk(ids, {{3, 0xA1, 0}, {0, 0, 0}, {3, 0xB1, 0}});
    const TDbarEntry v2 = Chunk(ids, {{5, 0xA2, 0}, {0, 0, 0}, {5, 0xB2, 0}});
    const TDbarEntry wrong = Chunk(ids, {{2, 0xFF, 0}, {0, 0, 0}, {2, 0xFE, 0}});
    struct Case {
        std::vector<TDbarEntry> chunks;
        int position;
        const char* text;
        const char* matching;
    } cases[] = {
        {{v1, v2, wrong},
         0,
         "accurately ripped (confidence 8, v2)",
         "chunk 1 (v1, confidence 3), chunk 2 (v2, confidence 5)"},
        {{wrong, v1}, 0, "accurately ripped (confidence 3, v1)", "chunk 2 (v1, confidence 3)"},
        {{v1, v2, wrong}, 2, "not accurate (3 entries)", ""},
        {{wrong}, 2, "not accurate (1 entry)", ""},
        {{v1, v2}, 1, "not in database", ""}, // no submission for the track
        {{}, 0, "not in database", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const TArVerdict verdict = VerifyTrack(c.chunks, c.position, sums);
        EXPECT_EQ(VerdictText(verdict), c.text);
        EXPECT_EQ(MatchedChunksText(verdict), c.matching);
    }
}

// All 1000 chunks match by v1 with confidence 2, so the total is 2000. Only kListedMatches of them
// are kept in Matches, and the 992 counted as more means the test expects 8 listed.
TEST(DbarAnswerTest, AVerdictNamesAFewMatchingChunksAndCountsTheRest) {
    const TDiscIds ids = ThreeTrackIds();
    TTrackSums sums;
    sums.ArV1 = 0xA1;
    const std::vector<TDbarEntry> chunks(1000, Chunk(ids, {{2, 0xA1, 0}, {0, 0, 0}, {0, 0, 0}}));
    const TArVerdict verdict = VerifyTrack(chunks, 0, sums);
    EXPECT_EQ(VerdictText(verdict), "accurately ripped (confidence 2000, v1)");
    EXPECT_EQ(verdict.Matches.size(), static_cast<size_t>(kListedMatches));
    EXPECT_TRUE(MatchedChunksText(verdict).endsWith(", and 992 more chunks"))
        << MatchedChunksText(verdict).toStdString();
    const QJsonObject json = VerdictJson(verdict);
    EXPECT_EQ(json["matchingChunks"].toArray().size(), kListedMatches);
    EXPECT_EQ(json["moreMatchingChunks"].toInt(), 992);
}

// ---- CTDB -------------------------------------------------------------------------------

TEST(CtdbTest, TheAnswerGivesEntriesAndReleasesAndGarbageIsRefused) {
    // The first entry's trackcrcs are read as hex words, one per audio track. The second entry has
    // no trackcrcs, which must give an empty list, not an error.
    const QByteArray xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<ctdb xmlns="urn:tonvale-test:ctdb" xmlns:ext="urn:tonvale-test:ctdb-ext">
  <entry id="101" crc32="0badf00d" confidence="7" npar="8" stride="5880" trackcrcs="00000001 00000002 00000003 00000004"/>
  <entry id="102" crc32="12345678" confidence="2" stride="5880"/>
  <musicbrainz source="musicbrainz" artist="The Band" album="The Album" year="1997" discnumber="1" disccount="2">
    <track name="One"/><track name="Two" artist="Guest"/><track name="Three"/><track name="Four"/>
    <label name="Label" catno="CAT-1"/>
  </musicbrainz>
</ctdb>)";
    meta::TCtdbAnswer answer;
    QString error;
    ASSERT_TRUE(meta::ParseCtdbAnswer(xml, VectorToc(), answer, error)) << error.toStdString();
    ASSERT_EQ(answer.Entries.size(), 2u);
    EXPECT_EQ(answer.Entries[0].Crc, 0x0badf00du);
    EXPECT_EQ(answer.Entries[0].Confidence, 7);
    EXPECT_EQ(answer.Entries[0].TrackCrcs, (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_TRUE(answer.Entries[1].TrackCrcs.empty());
    ASSERT_EQ(answer.Releases.size(), 1u);
    const meta::TDiscMeta& m = answer.Releases[0];
    EXPECT_EQ(m.Source, "CTDB");
    EXPECT_EQ(m.Album, "The Album");
    EXPECT_EQ(m.DiscTotal, 2);
    EXPECT_EQ(m.Label, "Label");
    ASSERT_EQ(m.Tracks.size(), 4u);
    EXPECT_EQ(m.Tracks[1].Artist, "Guest");
    EXPECT_EQ(m.Tracks[3].Number, 4);

    // Each body must be refused with an error text: a web page, text that is not XML, a crc32 that
    // is not hex, a track CRC list with a non-hex word, and XML cut off inside a tag.
    for (const QByteArray& bad :
         {QByteArray("<html><body>busy</body></html>"), QByteArray("not xml at all"),
          QByteArray(R"(<ctdb><entry id="1" crc32="xyz" confidence="1"/></ctdb>)"),
          QByteArray(R"(<ctdb><entry id="1" crc32="1" confidence="1" trackcrcs="1 q"/></ctdb>)"),
          QByteArray("<ctdb><entry id=\"1\"")}) {
        EXPECT_FALSE(meta::ParseCtdbAnswer(bad, VectorToc(), answer, error)) << bad.toStdString();
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST(CtdbTest, TheRangesLeaveOutTheFirstAndLastStrideAndTheCrcsCombine) {
    // N = 100 sectors, a whole number of strides; with 5 sectors more the tail takes them too.
    const int64_t n = 100 * 588;
    // The head is skipped only for the disc's first track and the tail only for its last, hence
    // the flags. A track neither first nor last would skip nothing.
    EXPECT_EQ(CtdbSkip(n, 40 * 588, true, false).Head, kCtdbStride);
    EXPECT_EQ(CtdbSkip(n, 40 * 588, true, false).Tail, 0);
    EXPECT_EQ(CtdbSkip(n, 30 * 588, false, true).Tail, kCtdbStride); // 100 sectors: no part stride
    EXPECT_EQ(CtdbSkip(n + 5 * 588, 35 * 588, false, true).Tail, kCtdbStride + 5 * 588);
    // A track of 8 sectors that is both first and last: the head is capped at the track's own
    // length, and the tail gets 0 so no sample is left out twice.
    EXPECT_EQ(CtdbSkip(n, 8 * 588, true, true).Head, 8 * 588); // never more than the track
    EXPECT_EQ(CtdbSkip(n, 8 * 588, true, true).Tail, 0);

    std::vector<uint8_t> bytes(10000);
    std::mt19937 random(7);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(random());
    // The split at byte 1234 leaves 8766 bytes, 10000 in all. Combining the two parts' CRCs with
    // their lengths must equal the CRC of all 10000 bytes.
    const uint32_t whole = Crc32(bytes.data(), bytes.size());
    EXPECT_EQ(
        CombineCrcs({{Crc32(bytes.data(), 1234), 1234}, {Crc32(bytes.data() + 1234, 8766), 8766}}),
        whole);
}

// The confidence vector is an output, one value per ripped track, and is replaced on each call.
TEST(CtdbTest, TheDiscIsVerifiedByItsCrcOrByEveryTrackRipped) {
    const std::vector<meta::TCtdbEntry> entries = {{"1", 0xD15C, 7, {0x11, 0x22, 0x33}},
                                                   {"2", 0xBAD, 2, {0x11, 0x99, 0x98}}};
    std::vector<int64_t> confidence;
    struct Case {
        bool haveDisc;
        uint32_t disc;
        std::vector<TCtdbTrack> tracks;
        const char* text;
        std::vector<int64_t> confidence;
    } cases[] = {
        {true,
         0xD15C,
         {{0, 0x11}, {1, 0x22}, {2, 0x33}},
         "CTDB: verified (confidence 7)",
         {9, 7, 7}},
        {true, 0xD15D, {{0, 0x11}, {1, 0x22}, {2, 0x34}}, "CTDB: differs", {9, 7, 0}},
        {false, 0, {{1, 0x99}}, "CTDB: verified (confidence 2)", {2}},
        {false, 0, {{1, 0x22}, {2, 0x98}}, "CTDB: differs", {7, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const TCtdbResult r = VerifyCtdb(entries, c.haveDisc, c.disc, c.tracks, confidence);
        EXPECT_EQ(CtdbResultText(r), c.text);
        EXPECT_EQ(confidence, c.confidence);
    }
    // With no entries at all the result is "not present", whatever the sums.
    EXPECT_EQ(CtdbResultText(VerifyCtdb({}, true, 1, {{0, 1}}, confidence)), "CTDB: not present");

    // Busy entries: their sum does not overflow into a verdict nobody can read.
    const std::vector<meta::TCtdbEntry> busy = {{"1", 0xD15C, INT64_MAX, {0x11}},
                                                {"2", 0xD15C, INT_MAX, {0x11}}};
    // INT64_MAX plus INT_MAX would overflow an int64_t. The expected text shows the total held at
    // INT64_MAX, and so does the per-track confidence.
    const TCtdbResult r = VerifyCtdb(busy, true, 0xD15C, {{0, 0x11}}, confidence);
    EXPECT_EQ(CtdbResultText(r), "CTDB: verified (confidence 9223372036854775807)");
    EXPECT_EQ(confidence, std::vector<int64_t>{INT64_MAX});
}

// ---- the drive-offset list ------------------------------------------------------------

TEST(DriveOffsetTest, TheListIsReadRecordByRecordAndMatchedByVendorAndProduct) {
    // Each name is vendor, " - ", product, with the vendor padded by blanks. The offsets include a
    // negative one, so the sign must survive the record format.
    const std::vector<TDriveOffset> drives = {{"PLEXTOR  - DVDR   PX-716A", 30},
                                              {"HL-DT-ST - DVDRAM GH24NSD1", 6},
                                              {"ASUS     - DRW-24D5MT", -1164}};
    // Each drive takes one fixed-size record of kDriveOffsetRecord bytes.
    const QByteArray bytes = WriteDriveOffsets(drives);
    ASSERT_EQ(bytes.size(), 3 * kDriveOffsetRecord);
    std::vector<TDriveOffset> read;
    QString error;
    ASSERT_TRUE(ParseDriveOffsets(bytes, read, error)) << error.toStdString();
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[2].Offset, -1164);
    // The cases show the match ignoring trailing blanks and letter case. A product that is only
    // part of the listed one, or empty fields, find nothing.
    struct Case {
        const char* vendor;
        const char* product;
        int offset; // -1: unknown
    } cases[] = {{"PLEXTOR ", "DVDR   PX-716A  ", 30},
                 {"HL-DT-ST", "DVDRAM GH24NSD1", 6},
                 {"asus", "drw-24d5mt", -1164},
                 {"PLEXTOR", "PX-716A", -1},
                 {"", "", -1}};
    for (const Case& c : cases) {
        const TDriveOffset* d = FindDriveOffset(read, c.vendor, c.product);
        EXPECT_EQ(d ? d->Offset : -1, c.offset) << c.vendor << " " << c.product;
    }
    // 100 bytes is not a whole number of records, and 69 zero bytes is refused as well.
    EXPECT_FALSE(ParseDriveOffsets(bytes.left(100), read, error));
    EXPECT_FALSE(ParseDriveOffsets(QByteArray(69, '\0'), read, error));
}

TEST(DriveOffsetTest, TheRipTakesTheOffsetFromTheListOnceAndWarnsForAnUnknownDrive) {
    // The fake server answers only the drive-list path and gives 404 for anything else.
    const QByteArray list = WriteDriveOffsets({{"TONVALE  - Test Drive", 667}});
    fakeserver::TServer server([&](const QString& target) {
        return target == "/accuraterip/DriveOffsets.bin" ? fakeserver::TReply{200, list, {}, false}
                                                         : fakeserver::TReply{404, {}, {}, false};
    });
    // The process id keeps the cache folder apart from other test runs. It is emptied before the
    // cases, so the first lookup must fetch.
    const QString cache = QDir::tempPath() + "/tonvale-rip-verify-cache-" +
                          QString::number(QCoreApplication::applicationPid());
    QDir(cache).removeRecursively();
    struct Case {
        bool virtualDrive;
        const char* product;
        int offset;
        const char* source;
        const char* warning;
    } cases[] = {
        {false, "Test Drive", 667, "AccurateRip drive list (TONVALE - Test Drive)", ""},
        {false, "Other Drive", 0, "unknown drive", kOffsetUnknown},
        {true, "Test Drive", 0, "virtual drive", ""},
    };
    // A new TMetaHttp is made per case over the same cache folder. So the single request counted
    // afterwards shows the list was stored and read back, not kept in one object.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        meta::TMetaHttp http({}, "test", meta::TMetaCache(cache), false);
        // An unknown drive still reads at 0 but gets kOffsetUnknown. A virtual drive reads at 0
        // with no warning, and no case leaves a note.
        const TOffsetChoice choice =
            ChooseReadOffset(http, server.Base(), c.virtualDrive, "TONVALE", c.product);
        EXPECT_EQ(choice.Offset, c.offset);
        EXPECT_EQ(choice.Source, c.source);
        EXPECT_EQ(choice.Warning, c.warning);
        EXPECT_TRUE(choice.Note.isEmpty()) << choice.Note.toStdString();
    }
    // Fetched once, then kept.
    EXPECT_EQ(server.Requests().size(), 1u);
    // The cache is removed so the next lookup cannot fall back on the stored list.
    QDir(cache).removeRecursively();

    // No list to be had: the drive reads at 0, with the warning and why.
    meta::TMetaHttp http({}, "test", meta::TMetaCache(cache), false);
    const TOffsetChoice choice =
        ChooseReadOffset(http, "http://127.0.0.1:1", false, "TONVALE", "Test Drive");
    EXPECT_EQ(choice.Offset, 0);
    EXPECT_EQ(choice.Warning, kOffsetUnknown);
    // The note names the drive list and goes on with the reason the fetch failed.
    EXPECT_TRUE(choice.Note.startsWith("AccurateRip drive list: ")) << choice.Note.toStdString();
    QDir(cache).removeRecursively();
}

// ---- the offset search ----------------------------------------------------------------

// Three tracks of noise, the first starting at disc sample 0.
struct TNoiseDisc {
    // The region's words hold kOffsetRange zero samples, then every disc sample, then kOffsetRange
    // zeros again. First gives the disc position of the first word.
    TOffsetRegion region;
    std::vector<TOffsetTrack> tracks;
    std::vector<uint32_t> disc; // every sample
};

TNoiseDisc NoiseDisc() {
    TNoiseDisc d;
    // Lengths of 20, 13 and 17 sectors of 588 samples place the tracks at samples 0, 11760 and
    // 19404. The first flag is set on track 1 and the last flag on track 3.
    const int64_t lengths[] = {20 * 588, 13 * 588, 17 * 588};
    int64_t start = 0;
    for (int i = 0; i < 3; ++i) {
        d.tracks.push_back({i + 1, i, start, lengths[i], i == 0, i == 2});
        start += lengths[i];
    }
    std::mt19937 random(11);
    d.disc.resize(static_cast<size_t>(start));
    for (uint32_t& s : d.disc)
        s = static_cast<uint32_t>(random());
    // First = -kOffsetRange means word 0 is disc sample -kOffsetRange. The zero padding then
    // stands for the silence SumsAt assumes outside the disc.
    d.region.First = -kOffsetRange;
    d.region.Words.assign(kOffsetRange, 0);
    d.region.Words.insert(d.region.Words.end(), d.disc.begin(), d.disc.end());
    d.region.Words.resize(d.region.Words.size() + kOffsetRange, 0);
    return d;
}

// A track's sums at offset k the plain way (RipReference.h), silence outside the disc.
riptest::Reference SumsAt(const TNoiseDisc& d, const TOffsetTrack& t, int k) {
    // Sample i of track t at offset k is disc sample t.Start + k + i. For track 1 at k = -1,
    // sample 0 is disc sample -1, which is silence. Each 32-bit sample is written as four bytes,
    // lowest first.
    std::vector<uint8_t> pcm;
    for (int64_t i = 0; i < t.Samples; ++i) {
        const int64_t x = t.Start + k + i;
        const uint32_t s =
            x < 0 || x >= static_cast<int64_t>(d.disc.size()) ? 0 : d.disc[static_cast<size_t>(x)];
        for (int b = 0; b < 4; ++b)
            pcm.push_back(static_cast<uint8_t>(s >> (8 * b)));
    }
    return riptest::ReferenceSums(pcm, t.First, t.Last);
}

// The offsets tried include both ends of the range, where the shifted track reads into the zero
// padding.
TEST(OffsetFindTest, TheOffsetWhoseSumsTheDatabaseHoldsIsFoundAtEveryPlaceOfTheRange) {
    const TNoiseDisc d = NoiseDisc();
    for (int k : {-kOffsetRange, -667, -1, 0, 6, 1164, kOffsetRange}) {
        SCOPED_TRACE(k);
        // A v1 chunk for the pressing at k, a v2 chunk, and a chunk of other sums.
        TDbarEntry v1, v2, other;
        for (const TOffsetTrack& t : d.tracks) {
            const riptest::Reference r = SumsAt(d, t, k);
            v1.Tracks.push_back({4, r.v1, 0});
            v2.Tracks.push_back({9, r.v2, 0});
            // XOR with 0x5A5A changes the sum, so this chunk never agrees at k and must not appear
            // among the matching chunks.
            other.Tracks.push_back({2, r.v1 ^ 0x5A5A, 0});
        }
        // Chunks are numbered from 1 in order, so v1 and v2 are 2 and 3. The expected confidence 9
        // is the largest single record here, not the sum of 4 and 9.
        const std::vector<TOffsetMatch> found = FindOffsets(d.region, d.tracks, {other, v1, v2});
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found.front().Offset, k);
        EXPECT_EQ(found.front().Tracks, (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(found.front().Chunks, (std::vector<int>{2, 3}));
        EXPECT_EQ(found.front().Confidence, 9u);
    }
}

// 20000 identical chunks all agree at offset 6. The expected result is one match naming only the
// first ten chunks with MoreChunks set, within two seconds.
TEST(OffsetFindTest, ThousandsOfAgreeingChunksAreNamedAFewAndCostTheirSorting) {
    const TNoiseDisc d = NoiseDisc();
    TDbarEntry v1;
    for (const TOffsetTrack& t : d.tracks)
        v1.Tracks.push_back({7, SumsAt(d, t, 6).v1, 0});
    std::vector<TDbarEntry> chunks(20000, v1);
    // Track 2 of the last chunk carries confidence 9 against 7 everywhere else, and the match
    // reports 9.
    chunks.back().Tracks[1].Confidence = 9;
    const auto start = std::chrono::steady_clock::now();
    const std::vector<TOffsetMatch> found = FindOffsets(d.region, d.tracks, chunks);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Offset, 6);
    EXPECT_EQ(found[0].Tracks, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(found[0].Confidence, 9u);
    EXPECT_EQ(found[0].Chunks, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_TRUE(found[0].MoreChunks);
    EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(OffsetFindTest, AnOffsetThatOnlyOneTrackAgreesWithComesAfterTheWholeMatch) {
    const TNoiseDisc d = NoiseDisc();
    TDbarEntry chunk;
    for (const TOffsetTrack& t : d.tracks)
        chunk.Tracks.push_back({3, SumsAt(d, t, t.Number == 2 ? -30 : 48).v1, 0});
    const std::vector<TOffsetMatch> found = FindOffsets(d.region, d.tracks, {chunk});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].Offset, 48);
    EXPECT_EQ(found[0].Tracks, (std::vector<int>{1, 3}));
    EXPECT_EQ(found[1].Offset, -30);
    EXPECT_EQ(found[1].Tracks, (std::vector<int>{2}));
    EXPECT_TRUE(FindOffsets(d.region, d.tracks, {}).empty());
}

// ---- the verifier's lookups beside the names lookup ------------------------------------

class TNotes : public TRipObserver {
public:
    // Errors and notes go into one list, so a test sees both kinds together in the order given.
    void Error(const QString& text) override { Said << text; }
    void Note(const QString& text) override { Said << text; }
    QStringList Said;
};

// The vector disc ripped: its four tracks read, with sums the services below hold.
TRipReport RippedVectorDisc() {
    // The sums 0x101 to 0x104 and CRCs 0x201 to 0x204 are the values the fake dBAR chunk and CTDB
    // entries hold. So each track can be verified against both services.
    TRipReport report;
    report.Toc = VectorToc();
    report.Ids = ComputeDiscIds(report.Toc);
    report.DriveVendor = "TONVALE";
    report.DriveProduct = "Test Drive";
    for (int n = 1; n <= 4; ++n) {
        TTrackResult t;
        t.Number = n;
        t.Selected = t.HaveSums = true;
        t.Status = tsOk;
        t.Sums.ArV1 = 0x100u + static_cast<uint32_t>(n);
        t.Sums.CtdbCrc = 0x200u + static_cast<uint32_t>(n);
        t.Sums.CtdbBytes = 4 * 588;
        report.Tracks.push_back(t);
    }
    return report;
}

// The services of the disc on 127.0.0.1: a MusicBrainz that never answers, the drive list,
// a dBAR file with one chunk holding the tracks' sums (or an AccurateRip that never
// answers) and two CTDB entries as busy as an int can say, both holding the tracks' CRCs.
class TSlowNamesServices {
public:
    // Each request goes through this handler. The fourth reply field set to true leaves the
    // request unanswered, as for every /ws/2/ request and for dBAR while HangAr is set.
    TSlowNamesServices()
        : Server_([this](const QString& target) {
              const TDiscIds ids = ComputeDiscIds(VectorToc());
              if (target.startsWith("/ws/2/"))
                  return fakeserver::TReply{200, {}, {}, true};
              if (target == "/accuraterip/DriveOffsets.bin")
                  return fakeserver::TReply{
                      200, WriteDriveOffsets({{"TONVALE  - Test Drive", 6}}), {}, false};
              if (target.startsWith("/accuraterip/"))
                  return fakeserver::TReply{
                      200,
                      WriteDbar({Chunk(
                          ids, {{5, 0x101, 0}, {5, 0x102, 0}, {5, 0x103, 0}, {5, 0x104, 0}})}),
                      {},
                      HangAr.load()};
              // Both CTDB entries hold all four track CRCs with confidence INT_MAX, so a verified
              // track's sum of the two would exceed an int.
              if (target.contains("metadata=none"))
                  return fakeserver::TReply{
                      200,
                      R"(<ctdb><entry id="1" crc32="0" confidence="2147483647" trackcrcs="201 202 203 204"/>)"
                      R"(<entry id="2" crc32="1" confidence="2147483647" trackcrcs="201 202 203 204"/></ctdb>)",
                      {},
                      false};
              return fakeserver::TReply{404, {}, {}, false};
          }),
          Cache_(QDir::tempPath() + "/tonvale-verify-lookups-" +
                 QString::number(QCoreApplication::applicationPid())) {
        // The three service variables point at the fake server. They are set in the constructor,
        // before any verifier or lookup in these tests is made.
        for (const char* variable :
             {"TONVALE_MUSICBRAINZ_URL", "TONVALE_ACCURATERIP_URL", "TONVALE_CTDB_URL"})
            qputenv(variable, Server_.Base().toUtf8());
        QDir(Cache_).removeRecursively();
    }
    ~TSlowNamesServices() { QDir(Cache_).removeRecursively(); }

    const QString& Cache() const { return Cache_; }
    // The requests for the disc whose path starts with prefix; at: when the last came.
    size_t Asked(const QString& prefix, std::chrono::steady_clock::time_point& at) const {
        return Count(Server_.Requests(), prefix, at);
    }
    static size_t Count(const std::vector<fakeserver::TRequest>& requests, const QString& prefix,
                        std::chrono::steady_clock::time_point& at) {
        size_t n = 0;
        for (const fakeserver::TRequest& r : requests)
            if (r.Target.startsWith(prefix) && r.Target != "/accuraterip/DriveOffsets.bin") {
                // With requests in order, at ends as the time of the last match. A count of zero
                // leaves at unchanged.
                at = r.At;
                ++n;
            }
        return n;
    }
    // Waits until seen holds for the server's requests (checked at each new one), at most ms.
    bool WaitForRequests(const std::function<bool(const std::vector<fakeserver::TRequest>&)>& seen,
                         int ms) const {
        return Server_.WaitForRequests(seen, ms);
    }
    // A names lookup of report's disc: its MusicBrainz keeps it waiting its whole time.
    void LookUpNames(const TRipReport& report, int ms,
                     const std::shared_ptr<meta::TCancel>& cancel = {}) const {
        meta::TLookupRequest request;
        request.Toc = report.Toc;
        request.MusicBrainzDiscId = report.Ids.MusicBrainz;
        request.CddbId = report.Ids.Cddb;
        request.Cover = false;
        request.CacheFolder = Cache_;
        request.Limits.LookupMs = ms;
        request.Limits.Cancel = cancel;
        meta::LookupDisc(request);
    }

    // It is read with load at each dBAR request, so a test can make AccurateRip hang midway
    // through its run.
    std::atomic<bool> HangAr{false};

private:
    fakeserver::TServer Server_;
    QString Cache_;
};

// The names lookup uses the whole 1.5 s, the verifier's own limit. The verifier's lookups
// afterwards must still succeed without notes, so they get time of their own.
TEST(VerifierTest, ASlowNamesLookupLeavesTheDiscsLookupsTheirOwnTime) {
    const TSlowNamesServices services;
    TRipReport report = RippedVectorDisc();
    meta::TLimits limits;
    limits.LookupMs = 1500;
    TRipVerifier verifier(limits, false, services.Cache());
    TRipSettings settings;
    TNotes notes;
    verifier.ChooseOffset(settings, report, notes);
    // Offset 6 is what the fake drive list gives TONVALE Test Drive.
    EXPECT_EQ(report.Offset, 6);
    services.LookUpNames(report, 1500); // takes its 1.5 s
    verifier.LookUp(settings, report, notes, {});
    EXPECT_TRUE(notes.Said.isEmpty()) << notes.Said.join('\n').toStdString();
    EXPECT_EQ(report.AccurateRipChunks, 1);

    // The second track's v1 sum 0x102 matches the single chunk with confidence 5.
    verifier.Verify(report);
    QStringList lines;
    VerifyTrackLines(report.Tracks[1], lines);
    EXPECT_EQ(lines, (QStringList{"  AccurateRip: accurately ripped (confidence 5, v1); matching "
                                  "chunk 1 (v1, confidence 5)",
                                  // Two entries of 2^31 - 1: the sum is kept as the largest int.
                                  "  CTDB CRC: 00000202, verified (confidence 2147483647)"}));
}

// The offset is marked as given, so this test starts the lookups directly with StartLookUps.
TEST(VerifierTest, TheDiscsLookupsRunBesideTheNamesAndAStopEndsThemAll) {
    using Clock = std::chrono::steady_clock;
    TSlowNamesServices services;
    TRipSettings settings;
    settings.OffsetGiven = true;
    {
        TRipReport report = RippedVectorDisc();
        meta::TLimits limits;
        limits.LookupMs = 1500;
        TRipVerifier verifier(limits, false, services.Cache());
        TNotes notes;
        verifier.StartLookUps(settings, report);
        services.LookUpNames(report, 1500);
        const Clock::time_point namesEnded = Clock::now();
        verifier.LookUp(settings, report, notes, {});
        EXPECT_TRUE(notes.Said.isEmpty()) << notes.Said.join('\n').toStdString();
        EXPECT_EQ(report.AccurateRipChunks, 1);
        // Both the dBAR and CTDB requests must have been made over a second before the names
        // lookup ended. That shows they ran while it waited, not after it.
        for (const char* service : {"/accuraterip/", "/lookup2.php?"}) {
            Clock::time_point asked;
            ASSERT_TRUE(services.Asked(service, asked)) << service;
            EXPECT_LT(asked, namesEnded - std::chrono::milliseconds(1000)) << service;
        }
    }
    // AccurateRip and MusicBrainz hang: a stop ends both requests at once.
    services.HangAr.store(true);
    TRipReport report = RippedVectorDisc();
    auto cancel = std::make_shared<meta::TCancel>();
    // Left at their defaults the limits would hold both lookups far longer than the 5 s allowed
    // below, so only the stop can end them in time.
    meta::TLimits limits; // the program's 20 s
    limits.Cancel = cancel;
    TRipVerifier verifier(limits, false, services.Cache());
    Clock::time_point at;
    // The counts so far are taken first, so the stop thread waits for new requests of this part.
    const size_t names = services.Asked("/ws/2/", at), ar = services.Asked("/accuraterip/", at);
    const Clock::time_point start = Clock::now();
    verifier.StartLookUps(settings, report);
    // The stop fires only once both new requests have reached the server. It ends the names lookup
    // through the shared cancel and the verifier through Cancel.
    std::thread stop([&] { // once both wait for their answers
        Clock::time_point last;
        EXPECT_TRUE(services.WaitForRequests(
            [&](const std::vector<fakeserver::TRequest>& requests) {
                return TSlowNamesServices::Count(requests, "/ws/2/", last) > names &&
                       TSlowNamesServices::Count(requests, "/accuraterip/", last) > ar;
            },
            10000));
        cancel->Cancel();
        verifier.Cancel();
    });
    services.LookUpNames(report, 20000, cancel);
    TNotes notes;
    verifier.LookUp(settings, report, notes, {});
    stop.join();
    // Under 5 s against a 20 s limit means the stop, not the limit, ended both lookups, and the
    // verifier reports AccurateRip as stopped.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(notes.Said.contains("AccurateRip: stopped")) << notes.Said.join('\n').toStdString();
}

} // namespace

// Track 0 is hidden, not audio and selected. Track 3 is not selected, so the summary counts only
// tracks 1 and 2: one accurate of two, the lowest confidence 4.
TEST(VerifySummaryTest, TheHiddenTrackIsNotCountedAmongTheTracksTheDatabaseKnows) {
    TRipReport report;
    TTrackResult hidden;
    hidden.Number = 0;
    hidden.Audio = false;
    hidden.Hidden = true;
    hidden.Selected = true;
    report.Tracks.push_back(hidden);
    for (int n = 1; n <= 3; ++n) {
        TTrackResult t;
        t.Number = n;
        t.Selected = n != 3;
        t.Ar.Kind = n == 1 ? TArVerdict::avAccurate : TArVerdict::avNotAccurate;
        t.Ar.Confidence = 4;
        report.Tracks.push_back(t);
    }
    QStringList lines;
    VerifySummaryLines(report, lines);
    EXPECT_TRUE(lines.contains(
        QStringLiteral("  AccurateRip: 1 of 2 tracks accurately ripped (lowest confidence 4)")))
        << lines.join(QLatin1Char('\n')).toStdString();
}

int main(int argc, char** argv) {
    // Qt objects used by the tests need an application object first, so it is built before the
    // tests run.
    QCoreApplication app(argc, argv); // Qt Network needs one
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
