// tonvale-cli offset find: the drive's read offset from a disc that AccurateRip knows. The
// disc's first audio tracks are read once and every offset from -2940 to +2940 samples is
// checked against the disc's AccurateRip chunks (online, or from a saved dBAR file) in one
// pass (rip/RipOffsetFind.h). Exit 0 when an offset matched, 1 when none did, the disc is
// not in the database or the drive cannot be read, 2 bad usage.
#include "Cli.h"

#include "RipAccurateRip.h"
#include "RipOffsetFind.h"
#include "RipOutputs.h"
#include "RipReader.h"

#include "sbUserInterface.h"

#include <QJsonArray>
#include <QJsonObject>

#include <chrono>
#include <memory>

namespace {

// Receives the error texts that the drive session and its open report, and prints each one on
// stderr with the tool's prefix.
class TErrors : public rip::TRipObserver {
public:
    void Error(const QString& text) override { cli::PrintError(text); }
};

// Only a positive offset gets an explicit plus sign: 6 gives "+6", 0 gives "0" and -30 gives
// "-30", which is the form the rip hint below passes to --offset.
QString Signed(int offset) {
    return (offset > 0 ? QStringLiteral("+") : QString()) + QString::number(offset);
}

// Joins the numbers with ", ", so {1, 2, 3} becomes "1, 2, 3". An empty vector gives an empty
// string.
QString Numbers(const std::vector<int>& numbers) {
    QStringList parts;
    for (int n : numbers)
        parts << QString::number(n);
    return parts.join(QStringLiteral(", "));
}

QJsonArray JsonNumbers(const std::vector<int>& numbers) {
    QJsonArray array;
    for (int n : numbers)
        array.append(n);
    return array;
}

// While it lives, a stop signal ends the lookup's request at once (the read looks at the
// stop between its sectors).
class TStopCancels {
public:
    // The wake captures its own shared pointer, so the cancel it calls stays alive even if the
    // watcher thread runs the wake while this object is going away.
    TStopCancels() : Cancel_(std::make_shared<meta::TCancel>()) {
        cli::SetStopWake([cancel = Cancel_] { cancel->Cancel(); });
        // A stop that came before this point found no wake to call. Without this check the lookup
        // would run its whole request.
        if (cli::StopRequested()) // before the wake was set
            Cancel_->Cancel();
    }
    // Clears the wake so that a later stop signal no longer reaches a cancel whose lookup is over.
    ~TStopCancels() { cli::SetStopWake({}); }
    TStopCancels(const TStopCancels&) = delete;
    TStopCancels& operator=(const TStopCancels&) = delete;
    const std::shared_ptr<meta::TCancel>& Cancel() const { return Cancel_; }

private:
    std::shared_ptr<meta::TCancel> Cancel_;
};

// The disc's chunks from the file or the database; false (said, unless a stop ended the
// lookup) when there are none.
bool Chunks(const QString& file, const rip::TDiscIds& ids, std::vector<rip::TDbarEntry>& chunks) {
    // A given dBAR file takes the place of the network. EntriesForDisc keeps only the file's
    // entries for these ids, and may keep none.
    if (!file.isEmpty()) {
        std::vector<rip::TDbarEntry> entries;
        QString error;
        if (!rip::ReadDbarFile(file, entries, error)) {
            cli::PrintError(error);
            return false;
        }
        chunks = rip::EntriesForDisc(entries, ids);
    } else {
        // The cancel reaches the HTTP client through the limits, and the stop object lives only
        // for this request.
        const TStopCancels stop;
        meta::TLimits limits;
        limits.Cancel = stop.Cancel();
        meta::TMetaHttp http(limits,
                             QStringLiteral("Tonvale/%1 ( http://www.brisklane.com/tonvale/ )")
                                 .arg(QStringLiteral(TONVALE_VERSION)),
                             meta::TMetaCache(), false);
        rip::TArLookup lookup = rip::LookUpAccurateRip(http, rip::AccurateRipBase(), ids);
        // A stop returns false without a message. The caller turns it into the signal's exit code.
        if (cli::StopRequested())
            return false;
        // Only a failed lookup is an error here. Any other kind hands on its chunks, and an empty
        // list falls through to the not-in-database message below.
        if (lookup.Kind == rip::TArLookup::alFailed) {
            cli::PrintError(lookup.Note);
            return false;
        }
        chunks = std::move(lookup.Chunks);
    }
    if (chunks.empty())
        cli::PrintError(QStringLiteral("the disc is not in AccurateRip (%1): offset find needs a "
                                       "disc the database knows; use another disc")
                            .arg(ids.DbarName));
    return !chunks.empty();
}

int FindOffset(QStringList args) {
    if (args.value(0) != QLatin1String("find"))
        return cli::UsageError(QStringLiteral("offset needs the action find"));
    args.removeFirst();
    const bool json = cli::TakeFlag(args, QStringLiteral("--json"));
    bool ok = true;
    const QString drive = cli::TakeValue(args, QStringLiteral("--drive"), QString(), ok);
    const QString file = cli::TakeValue(args, QStringLiteral("--accuraterip-db"), QString(), ok);
    // TakeValue has already printed which option lacks a value, so this returns 2 with no further
    // text.
    if (!ok)
        return 2;
    // Anything the option parsers did not take is an error, and only the first leftover is named.
    if (!args.isEmpty())
        return cli::UsageError(args[0].startsWith(QLatin1String("--"))
                                   ? QStringLiteral("unknown option '%1'").arg(args[0])
                                   : QStringLiteral("unexpected argument '%1'").arg(args[0]));

    // The libraries' reports are sent to stderr as well.
    sbdlg::SetReportHandler([](sbdlg::TReportKind, const QString& text) { cli::PrintError(text); });
    TErrors errors;
    rip::TDriveSession session(errors);
    rip::TRipReport report;
    rip::TRipResult result = rip::rrFailed;
    // On failure a stop takes precedence. Otherwise a usage result from the open gives exit code 2
    // and every other failure gives 1.
    if (!session.Open(
            drive, [] { return cli::StopRequested(); }, report, errors, result))
        return cli::StopRequested() ? cli::StopExitCode() : result == rip::rrUsage ? 2 : 1;
    std::vector<rip::TDbarEntry> chunks;
    if (!Chunks(file, report.Ids, chunks))
        return cli::StopRequested() ? cli::StopExitCode() : 1;

    using Clock = std::chrono::steady_clock;
    // The same track list drives the read, the search and the "tracks read" output.
    const std::vector<rip::TOffsetTrack> tracks = rip::OffsetTracks(report);
    rip::TOffsetRegion region;
    QString error;
    const auto readStart = Clock::now();
    bool read = false;
    {
        cli::ProgressBar bar("Reading");
        // The session is locked only for the read. It is released however the read ended, before
        // any of the early returns below.
        session.Lock();
        read = rip::ReadOffsetRegion(
            session, report, tracks, region,
            [&bar](int64_t done, int64_t total) {
                // Returning false from this callback is how a stop ends the read between sectors.
                bar.Update(done, total);
                return !cli::StopRequested();
            },
            error);
        session.Release();
        bar.Finish();
    }
    // The stop is checked before the read result, so a read cut short by a stop exits with the
    // signal's code rather than reporting that the disc cannot be read.
    if (cli::StopRequested())
        return cli::StopExitCode();
    if (!read) {
        cli::PrintError(QStringLiteral("Cannot read the disc: ") + error);
        return 1;
    }
    // readSeconds runs from before the progress bar until after Release. searchSeconds covers
    // FindOffsets alone.
    const auto searchStart = Clock::now();
    const std::vector<rip::TOffsetMatch> matches = rip::FindOffsets(region, tracks, chunks);
    const auto searchEnd = Clock::now();
    const double readSeconds = std::chrono::duration<double>(searchStart - readStart).count();
    const double searchSeconds = std::chrono::duration<double>(searchEnd - searchStart).count();

    std::vector<int> numbers;
    for (const rip::TOffsetTrack& t : tracks)
        numbers.push_back(t.Number);
    if (json) {
        QJsonArray offsets;
        for (const rip::TOffsetMatch& m : matches) {
            // Confidence is widened to qint64, a type QJsonValue takes directly.
            QJsonObject offset{{QStringLiteral("offset"), m.Offset},
                               {QStringLiteral("tracks"), JsonNumbers(m.Tracks)},
                               {QStringLiteral("confidence"), static_cast<qint64>(m.Confidence)},
                               {QStringLiteral("chunks"), JsonNumbers(m.Chunks)}};
            // The key is written only when it is set, so its absence means false.
            if (m.MoreChunks)
                offset[QStringLiteral("moreChunks")] = true;
            offsets.append(offset);
        }
        // simplified() removes the stray space when the vendor or product is empty. For example,
        // vendor "" and product "X" give " X", which becomes "X".
        cli::PrintJson(QJsonDocument(QJsonObject{
            {QStringLiteral("drive"),
             QStringLiteral("%1 %2").arg(report.DriveVendor, report.DriveProduct).simplified()},
            {QStringLiteral("accurateRip"), report.Ids.DbarName},
            {QStringLiteral("chunks"), static_cast<int>(chunks.size())},
            {QStringLiteral("tracksRead"), JsonNumbers(numbers)},
            {QStringLiteral("offsetsChecked"), 2 * rip::kOffsetRange + 1},
            {QStringLiteral("offsets"), offsets},
            {QStringLiteral("readSeconds"), readSeconds},
            {QStringLiteral("searchSeconds"), searchSeconds}}));
    } else {
        std::printf("Drive: %s\nTracks read: %s\nOffsets checked: %d (-%d to +%d samples)\n",
                    QStringLiteral("%1 %2")
                        .arg(report.DriveVendor, report.DriveProduct)
                        .simplified()
                        .toUtf8()
                        .constData(),
                    Numbers(numbers).toUtf8().constData(), 2 * rip::kOffsetRange + 1,
                    rip::kOffsetRange, rip::kOffsetRange);
        for (const rip::TOffsetMatch& m : matches)
            std::printf(
                "Offset %s: tracks %s agree (confidence %u, chunks %s)\n",
                Signed(m.Offset).toUtf8().constData(), Numbers(m.Tracks).toUtf8().constData(),
                m.Confidence,
                (Numbers(m.Chunks) + (m.MoreChunks ? QStringLiteral(" and more") : QString()))
                    .toUtf8()
                    .constData());
        // Only the first match, in the order FindOffsets returns them, is suggested for the rip
        // command.
        if (!matches.empty())
            std::printf("Rip with: tonvale-cli rip --offset %s ...\n",
                        Signed(matches.front().Offset).toUtf8().constData());
        // The report is flushed so that it appears before any stderr text that follows.
        std::fflush(stdout);
    }
    // The no-match message goes to stderr in both modes, which keeps the JSON on stdout whole. The
    // command still exits with 1.
    if (matches.empty())
        cli::PrintError(QStringLiteral("no offset from -%1 to +%1 samples matches the disc's "
                                       "AccurateRip entry: try another disc")
                            .arg(rip::kOffsetRange));
    return matches.empty() ? 1 : 0;
}

} // namespace

// Registers the command under "offset" during static initialization. main handles --help and
// repeated options, then calls FindOffset with the arguments that follow the command name.
TONVALE_CLI_COMMAND("offset", "offset find [--drive N] [--accuraterip-db FILE] [--json]",
                    "find the drive's read offset from a disc that AccurateRip knows", FindOffset);
