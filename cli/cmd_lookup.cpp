// tonvale-cli lookup: what the disc is, without ripping it. Reads the disc's table of
// contents and CD-Text as the rip does, looks its metadata up (the user's file,
// MusicBrainz, gnudb with an e-mail address, CD-Text) and prints the disc ids, the TOC,
// the CD-Text, every candidate with the chosen one marked and the metadata a rip would
// use. Exit codes: 0 the disc was read (a lookup that found nothing is not a failure),
// 1 no disc, 2 bad usage. The lookup's notes go to stderr, one line each.
#include "Cli.h"

#include "MetaJson.h"
#include "MetaLookup.h"
#include "MusicBrainz.h"
#include "Gnudb.h"

#include "RipDiscText.h"
#include "RipMetadata.h"
#include "RipReader.h"
#include "RipReport.h"

#include "sbUserInterface.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <cstdio>

namespace {

// Observer that forwards only error texts to stderr; every other notification keeps the base class
// behaviour.
class TErrorsToStderr : public rip::TRipObserver {
public:
    void Error(const QString& text) override { cli::PrintError(text); }
};

// One label per rank, used both for the text listing and for the JSON "match" field; a value
// outside the switch gives an empty label.
const char* RankName(meta::TMatchRank rank) {
    switch (rank) {
    case meta::mrChosen:
        return "chosen release";
    case meta::mrDiscId:
        return "disc id";
    case meta::mrToc:
        return "TOC match";
    case meta::mrStub:
        return "CD stub";
    case meta::mrExact:
        return "exact match";
    case meta::mrInexact:
        return "close match";
    }
    return "";
}

// Starts from the candidate's metadata JSON and then sets source, match, trackCount and chosen, so
// these keys override any with the same name.
QJsonObject CandidateJson(const meta::TCandidate& c, bool chosen) {
    QJsonObject o = meta::MetaToJson(c.Meta);
    o[QStringLiteral("source")] = c.Meta.Source;
    o[QStringLiteral("match")] = QString::fromLatin1(RankName(c.Rank));
    o[QStringLiteral("trackCount")] = c.TrackCount;
    o[QStringLiteral("chosen")] = chosen;
    return o;
}

// Unlike the text output, every track entry is listed here, including tracks whose names are
// empty.
QJsonObject CdTextJson(const rip::TDiscText& text) {
    QJsonArray tracks;
    for (const auto& [number, t] : text.Tracks)
        tracks.append(QJsonObject{{QStringLiteral("number"), number},
                                  {QStringLiteral("title"), t.Title},
                                  {QStringLiteral("performer"), t.Performer},
                                  {QStringLiteral("isrc"), t.Isrc}});
    return QJsonObject{{QStringLiteral("album"), text.AlbumTitle},
                       {QStringLiteral("performer"), text.AlbumPerformer},
                       {QStringLiteral("mcn"), text.Mcn},
                       {QStringLiteral("tracks"), tracks}};
}

// One line on stdout, every byte of it: the texts are made safe by the lookup, but a line is
// never cut short at a NUL as "%s" would.
void Print(const QString& line) {
    // The newline is appended to the bytes, and fwrite writes the whole size, including any
    // embedded NUL.
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
}

// "first - second" (or first, separator, second), or the one of them that is known; empty
// when neither is: a disc without names prints no " - ".
QString Joined(const QString& first, const QString& second,
               const QString& separator = QStringLiteral(" - ")) {
    // Examples: ("Artist", "") gives "Artist", ("", "") gives "", and ("Artist", "Album") gives
    // "Artist - Album".
    if (first.isEmpty() || second.isEmpty())
        return first + second;
    return first + separator + second;
}

QString DiscOf(const meta::TDiscMeta& m) {
    // Nothing when the disc number is 0 or less; with number 2 and total 3 the result is ", disc 2
    // of 3", and with total 0 it is ", disc 2".
    if (m.DiscNumber <= 0)
        return {};
    return m.DiscTotal > 0 ? QStringLiteral(", disc %1 of %2").arg(m.DiscNumber).arg(m.DiscTotal)
                           : QStringLiteral(", disc %1").arg(m.DiscNumber);
}

void PrintText(const rip::TRipReport& report, const rip::TDiscText& text,
               const meta::TLookupResult& result) {
    // The CDDB id is read from the report's JSON form, while the MusicBrainz and AccurateRip ids
    // come straight from the report's fields.
    const QJsonObject ids = rip::RipReportJson(report).value(QStringLiteral("ids")).toObject();
    Print(QStringLiteral("Disc ids"));
    Print(QStringLiteral("  MusicBrainz: %1").arg(report.Ids.MusicBrainz));
    Print(QStringLiteral("  CDDB: %1").arg(ids.value(QStringLiteral("cddb")).toString()));
    Print(QStringLiteral("  AccurateRip: %1").arg(report.Ids.DbarName));
    Print(QStringLiteral("TOC"));
    // Each track line has its number padded to width 2, "audio" or "data " (same width), its start
    // LBA padded to 6, and its length in sectors through rip::Msf.
    for (const rip::TTrackResult& t : report.Tracks)
        Print(QStringLiteral("  %1  %2  start %3  length %4")
                  .arg(t.Number, 2)
                  .arg(t.Audio ? QStringLiteral("audio") : QStringLiteral("data "))
                  .arg(t.StartLba, 6)
                  .arg(rip::Msf(t.Sectors())));
    Print(QStringLiteral("  lead-out %1").arg(report.Toc.LeadOut));
    // The disc reader has an entry for every track, named or not: only names are shown.
    Print(QStringLiteral("CD-Text"));
    // Records whether any CD-Text line was printed, so "none" appears only when neither the album
    // nor any track has a name.
    bool named = false;
    if (const QString album = Joined(text.AlbumPerformer, text.AlbumTitle); !album.isEmpty()) {
        Print(QStringLiteral("  ") + album);
        named = true;
    }
    for (const auto& [number, t] : text.Tracks)
        if (const QString names = Joined(t.Performer, t.Title); !names.isEmpty()) {
            Print(QStringLiteral("  %1. %2").arg(number, 2).arg(names));
            named = true;
        }
    if (!named)
        Print(QStringLiteral("  none"));
    Print(QStringLiteral("Candidates"));
    if (result.Candidates.empty())
        Print(QStringLiteral("  none"));
    // Candidates are numbered from 1, and only the one whose index equals result.Chosen gets the
    // "*" mark.
    for (size_t i = 0; i < result.Candidates.size(); ++i) {
        const meta::TCandidate& c = result.Candidates[i];
        const meta::TDiscMeta& m = c.Meta;
        // One arg() for every text: a later one would take a "%1" in a name for its own.
        Print(QStringLiteral("%1 %2. %3 (%4)%5: %6%7%8, %9 tracks")
                  .arg(static_cast<int>(i) == result.Chosen ? QStringLiteral("*")
                                                            : QStringLiteral(" "),
                       QString::number(i + 1), m.Source, QString::fromLatin1(RankName(c.Rank)),
                       m.ReleaseId.isEmpty() ? QString() : QStringLiteral(" ") + m.ReleaseId,
                       Joined(m.Artist, m.Album),
                       m.Date.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(m.Date),
                       DiscOf(m), QString::number(c.TrackCount)));
    }
    // The metadata a rip would use; the album line and each track line are printed only when they
    // have some text.
    const meta::TDiscMeta& m = result.Meta;
    Print(QStringLiteral("Metadata (names from %1)").arg(m.Source));
    const QString album = Joined(m.Artist, m.Album) +
                          (m.Date.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(m.Date)) +
                          DiscOf(m);
    if (!album.isEmpty())
        Print(QStringLiteral("  ") + album);
    if (!m.Genre.isEmpty())
        Print(QStringLiteral("  genre: %1").arg(m.Genre));
    // Label and catalog number are joined by a space, or whichever of the two is known is shown
    // alone.
    if (!m.Label.isEmpty() || !m.CatalogNumber.isEmpty())
        Print(QStringLiteral("  label: ") + Joined(m.Label, m.CatalogNumber, QStringLiteral(" ")));
    if (!m.Barcode.isEmpty())
        Print(QStringLiteral("  barcode: %1").arg(m.Barcode));
    for (const meta::TTrackMeta& t : m.Tracks)
        if (const QString names = Joined(t.Artist, t.Title); !names.isEmpty())
            Print(QStringLiteral("  %1. %2").arg(t.Number, 2).arg(names));
}

// Options are taken out of args first, so anything left over is an unknown option or a stray
// argument.
int RunLookup(QStringList args) {
    const bool json = cli::TakeFlag(args, QStringLiteral("--json"));
    bool ok = true;
    const QString drive = cli::TakeValue(args, QStringLiteral("--drive"), QString(), ok);
    cli::TLookupOptions options;
    // A missing option value or a failed lookup option check ends with usage status 2.
    if (!ok || !cli::TakeLookupOptions(args, false, options))
        return 2;
    // The loop returns on its first pass, so only the first leftover argument is reported.
    for (const QString& arg : args)
        return cli::UsageError(arg.startsWith(QLatin1String("--"))
                                   ? QStringLiteral("unknown option '%1'").arg(arg)
                                   : QStringLiteral("unexpected argument '%1'").arg(arg));

    // Reports raised through the dialog layer go to stderr, because this command has no window.
    sbdlg::SetReportHandler([](sbdlg::TReportKind, const QString& text) { cli::PrintError(text); });
    TErrorsToStderr observer;
    rip::TRipReport report;
    rip::TDiscText text;
    {
        rip::TDriveSession session(observer);
        rip::TRipResult result = rip::rrFailed;
        // A stop, or a stop request seen after the failure, gives the stop exit code; a usage
        // failure gives 2; any other failure gives 1.
        if (!session.Open(
                drive, [] { return cli::StopRequested(); }, report, observer, result))
            return result == rip::rrStopped || cli::StopRequested() ? cli::StopExitCode()
                   : result == rip::rrUsage                         ? 2
                                                                    : 1;
        rip::TDiscReader disc;
        // CD-Text is read from the first to the last track number in the report; if the disc
        // cannot be opened, text stays empty and the lookup goes on without it.
        if (disc.Open(session.Path()))
            text = disc.ReadText(report.Tracks.front().Number, report.Tracks.back().Number);
    }
    rip::TRipLookup lookup;
    lookup.Offline = options.Offline;
    lookup.ReleaseId = options.ReleaseId;
    lookup.MetadataFile = options.MetadataFile;
    lookup.GnudbEmail = options.GnudbEmail;
    lookup.Cover = false; // nothing here would show it
    meta::TLookupRequest request = rip::DiscLookupRequest(report, text, lookup);
    request.Version = QStringLiteral(TONVALE_VERSION);
    auto cancel = std::make_shared<meta::TCancel>(); // a stop signal ends the lookup at once
    request.Limits.Cancel = cancel;
    // The wake cancels a lookup that is already running. The check after it covers a stop that
    // arrived before the wake was installed.
    cli::SetStopWake([cancel] { cancel->Cancel(); });
    if (cli::StopRequested())
        cancel->Cancel();
    const meta::TLookupResult result = meta::LookupDisc(request);
    // The wake is removed once the lookup has returned, so a later stop no longer reaches this
    // cancel object.
    cli::SetStopWake({});
    // Notes are printed before the stop check, so a stopped lookup still shows what it did.
    for (const QString& note : result.Notes)
        cli::PrintError(note);
    // A stopped lookup prints no result and exits with the stop code.
    if (cli::StopRequested())
        return cli::StopExitCode();

    if (!json) {
        PrintText(report, text, result);
        return 0;
    }
    // The ids and TOC are taken from the same report JSON that a rip would produce.
    const QJsonObject rip = rip::RipReportJson(report);
    QJsonArray candidates;
    for (size_t i = 0; i < result.Candidates.size(); ++i)
        candidates.append(
            CandidateJson(result.Candidates[i], static_cast<int>(i) == result.Chosen));
    // The metadata's source is added next to the fields that MetaToJson writes.
    QJsonObject metadata = meta::MetaToJson(result.Meta);
    metadata[QStringLiteral("source")] = result.Meta.Source;
    cli::PrintJson(QJsonDocument(
        QJsonObject{{QStringLiteral("ids"), rip.value(QStringLiteral("ids"))},
                    {QStringLiteral("toc"), rip.value(QStringLiteral("toc"))},
                    {QStringLiteral("cdText"), CdTextJson(text)},
                    {QStringLiteral("candidates"), candidates},
                    {QStringLiteral("chosen"), result.Chosen},
                    {QStringLiteral("metadata"), metadata},
                    {QStringLiteral("notes"), QJsonArray::fromStringList(result.Notes)}}));
    return 0;
}

} // namespace

namespace cli {

// With cover false, --no-cover is left in args, so a command without covers rejects it as an
// unknown option.
bool TakeLookupOptions(QStringList& args, bool cover, TLookupOptions& options) {
    options.Offline = TakeFlag(args, QStringLiteral("--offline"));
    options.NoCover = cover && TakeFlag(args, QStringLiteral("--no-cover"));
    bool ok = true;
    options.ReleaseId = TakeValue(args, QStringLiteral("--release"), QString(), ok);
    options.MetadataFile = TakeValue(args, QStringLiteral("--metadata"), QString(), ok);
    // The e-mail address given on the command line takes precedence; otherwise the address stored
    // in the user's settings under Configuration/GnudbEmail is used.
    options.GnudbEmail = TakeValue(args, QStringLiteral("--gnudb"),
                                   QSettings(QSettings::IniFormat, QSettings::UserScope,
                                             QStringLiteral("Brisklane"), QStringLiteral("Tonvale"))
                                       .value(QStringLiteral("Configuration/GnudbEmail"))
                                       .toString(),
                                   ok);
    // ok turns false if any of the three value options was given without a value.
    if (!ok)
        return false;
    // Each check prints its usage error and then yields false through the comma operator.
    if (!options.ReleaseId.isEmpty() && !meta::ValidMbid(options.ReleaseId))
        return UsageError(QStringLiteral("--release needs a MusicBrainz release id (36 "
                                         "characters: 8-4-4-4-12 lower-case hex digits)")),
               false;
    if (!options.GnudbEmail.isEmpty() && !meta::ValidEmail(options.GnudbEmail))
        return UsageError(QStringLiteral("--gnudb needs your e-mail address (name@host), "
                                         "which gnudb asks of every client")),
               false;
    // The file is read only to check that it parses; its content is dropped here.
    if (!options.MetadataFile.isEmpty()) {
        meta::TDiscMeta file;
        QString error;
        if (!meta::ReadMetadataFile(options.MetadataFile, file, error))
            return UsageError(QStringLiteral("--metadata: ") + error), false;
    }
    return true;
}

} // namespace cli

// Registers the command under "lookup" with its usage line, its one-line description and RunLookup
// as its handler.
TONVALE_CLI_COMMAND("lookup",
                    "lookup [--drive N] [--offline] [--release MBID] [--metadata FILE] "
                    "[--gnudb EMAIL] [--json]",
                    "the disc's ids, TOC, CD-Text and metadata candidates, without ripping",
                    RunLookup);
