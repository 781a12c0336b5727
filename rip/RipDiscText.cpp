/*
 * Reads what a disc or image holds besides its audio through libcdio: CD-Text, MCN, ISRCs, INDEX
 * 00 positions and pre-emphasis flags. It also reads the INDEX 00 positions of a real drive
 * through the drive library. TDiscReader keeps one libcdio handle in TImpl; Open closes any
 * earlier handle first, and ReadText returns an empty result until an Open has succeeded. ReadText
 * runs every CD-Text value through ImageText (for images only) and then DiscText, and every code
 * through ValidIsrc or ValidMcn. For a BIN/CUE image it then rereads the cue file itself with
 * CuePregaps. ReadDrivePregaps fills INDEX 00 into an existing TDiscText from the drive's Q
 * sub-channel.
 */
#include "RipDiscText.h"

#include "FileNames.h"
#include "MetaText.h"
#include "RipChecksums.h"
#include "Vantrell.h"

#include <cdio/cdio.h>
#include <cdio/cdtext.h>
#include <cdio/disc.h>
#include <cdio/track.h>

#include <QFile>
#include <QStringDecoder>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace rip {

// The libcdio handle, whether its driver is one of the image drivers, and the path bytes given to
// Open, which ReadText reopens as the cue file.
struct TDiscReader::TImpl {
    CdIo_t* Cdio = nullptr;
    bool Image = false;
    QByteArray Path;
    // Destroying TImpl releases the handle, so a TDiscReader going away closes its disc without a
    // call to Close.
    ~TImpl() {
        if (Cdio)
            cdio_destroy(Cdio);
    }
};

TDiscReader::TDiscReader() : Impl_(std::make_unique<TImpl>()) {}
TDiscReader::~TDiscReader() = default;

namespace {

// Deleter for the strings cdio_get_mcn and cdio_get_track_isrc return, which the caller frees with
// free().
struct TFreeText {
    void operator()(char* p) const { std::free(p); }
};

} // namespace

// Folds libcdio's reading back into the file's bytes. Each code point up to U+00FF came out as one
// ASCII byte or as a two-byte UTF-8 sequence led by 0xC2 or 0xC3. Example: "é" written in UTF-8 is
// C3 A9, which libcdio reads as two characters and re-encodes as C3 83 C2 A9. The loop turns that
// back into C3 A9, which decodes to "é".
QString ImageText(const char* decoded) {
    if (!decoded)
        return {};
    QByteArray original; // one byte per code point of libcdio's ISO 8859-1 reading
    const auto* p = reinterpret_cast<const unsigned char*>(decoded);
    for (; *p; ++p) {
        if (*p < 0x80) {
            original += static_cast<char>(*p);
        } else if ((*p == 0xC2 || *p == 0xC3) && (p[1] & 0xC0) == 0x80) {
            // The lead byte's low two bits are the code point's top two bits: C3 83 gives (3 << 6)
            // | 0x03 = 0xC3.
            original += static_cast<char>(((*p & 0x03) << 6) | (p[1] & 0x3F));
            // Steps over the continuation byte. A terminating NUL after a lead byte fails the
            // (p[1] & 0xC0) test, so the loop never reads past the end.
            ++p;
        } else {
            return QString::fromUtf8(decoded); // not an ISO 8859-1 reading
        }
    }
    // A stateless decoder's error flag tells whether the recovered bytes are valid UTF-8; when
    // they are not, libcdio's own reading is kept.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(original);
    return utf8.hasError() ? QString::fromUtf8(decoded) : text;
}

QString DiscText(const QString& text) {
    return meta::CleanText(text);
}

namespace {

// Empty text passes std::all_of, so the callers' size checks are what refuse empty codes.
bool AllOf(const QString& text, bool (*fits)(char16_t)) {
    return std::all_of(text.begin(), text.end(), [fits](QChar c) { return fits(c.unicode()); });
}

bool IsDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

// ASCII letters only, so letters and digits of other scripts make the code invalid.
bool IsLetterOrDigit(char16_t c) {
    return IsDigit(c) || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

} // namespace

QString ValidIsrc(const QString& text) {
    // Example: " usabc1234567 " becomes "USABC1234567" and is accepted; 11 or 13 characters, or
    // any punctuation, give empty.
    const QString isrc = text.trimmed().toUpper();
    return isrc.size() == 12 && AllOf(isrc, IsLetterOrDigit) ? isrc : QString();
}

QString ValidMcn(const QString& text) {
    const QString mcn = text.trimmed();
    // Example: "0000000000000" has 13 digits but is refused as all zeros.
    const bool zeros = mcn.count(QLatin1Char('0')) == mcn.size();
    return mcn.size() == 13 && AllOf(mcn, IsDigit) && !zeros ? mcn : QString();
}

// Nulls the pointer after destroying it, so Close may be called repeatedly and the destructor does
// not destroy the handle a second time.
void TDiscReader::Close() {
    if (Impl_->Cdio)
        cdio_destroy(Impl_->Cdio);
    Impl_->Cdio = nullptr;
}

bool TDiscReader::Open(const QString& path) {
    Close();
    if (path.isEmpty()) // libcdio would open the machine's default drive
        return false;
    const QByteArray bytes = FileNameBytes(path);
    Impl_->Cdio = cdio_open(bytes.constData(), DRIVER_UNKNOWN);
    // The path is kept even when the open fails.
    Impl_->Path = bytes;
    if (!Impl_->Cdio)
        return false;
    const char* driver = cdio_get_driver_name(Impl_->Cdio);
    // Any other driver name, or none, counts as a drive, whose texts are then taken as UTF-8
    // without ImageText.
    Impl_->Image =
        driver && (std::strcmp(driver, "BIN/CUE") == 0 || std::strcmp(driver, "CDRDAO") == 0 ||
                   std::strcmp(driver, "NRG") == 0);
    return true;
}

// Each track from firstTrack to lastTrack gets an entry even without CD-Text; firstTrack >
// lastTrack gives no track entries.
TDiscText TDiscReader::ReadText(int firstTrack, int lastTrack) const {
    TDiscText text;
    CdIo_t* cdio = Impl_->Cdio;
    if (!cdio)
        return text;
    const bool image = Impl_->Image;
    auto decode = [image](const char* value) {
        return image ? ImageText(value) : QString::fromUtf8(value ? value : "");
    };
    // A null cdtext (no CD-Text) makes every field empty; libcdio's track 0 holds the album's
    // values.
    cdtext_t* cdtext = cdio_get_cdtext(cdio);
    auto field = [&](cdtext_field_t key, int track) {
        return cdtext ? DiscText(decode(cdtext_get_const(cdtext, key, static_cast<track_t>(track))))
                      : QString();
    };
    text.AlbumTitle = field(CDTEXT_FIELD_TITLE, 0);
    text.AlbumPerformer = field(CDTEXT_FIELD_PERFORMER, 0);
    // The MCN read from the sub-channel or image wins; the CD-Text UPC/EAN is asked only when that
    // one is missing or invalid.
    if (std::unique_ptr<char, TFreeText> mcn{cdio_get_mcn(cdio)})
        text.Mcn = ValidMcn(QString::fromLatin1(mcn.get()));
    if (text.Mcn.isEmpty())
        text.Mcn = ValidMcn(field(CDTEXT_FIELD_UPC_EAN, 0));
    for (int n = firstTrack; n <= lastTrack; ++n) {
        TCdTextTrack& t = text.Tracks[n];
        t.Title = field(CDTEXT_FIELD_TITLE, n);
        t.Performer = field(CDTEXT_FIELD_PERFORMER, n);
        t.Songwriter = field(CDTEXT_FIELD_SONGWRITER, n);
        t.Composer = field(CDTEXT_FIELD_COMPOSER, n);
        // As with the MCN: the track's own ISRC first, the CD-Text ISRC only when that is missing
        // or invalid.
        if (std::unique_ptr<char, TFreeText> isrc{
                cdio_get_track_isrc(cdio, static_cast<track_t>(n))})
            t.Isrc = ValidIsrc(QString::fromLatin1(isrc.get()));
        if (t.Isrc.isEmpty())
            t.Isrc = ValidIsrc(field(CDTEXT_FIELD_ISRC, n));
        // libcdio's INDEX 00 of an image; of a drive, what its driver reads of the Q
        // sub-channel.
        const auto track = static_cast<track_t>(n);
        const lsn_t pregap = cdio_get_track_pregap_lsn(cdio, track);
        const lsn_t start = cdio_get_track_lsn(cdio, track);
        // Index00 is set only when both positions are valid and the pregap strictly precedes the
        // start; otherwise it stays -1.
        if (pregap != CDIO_INVALID_LSN && start != CDIO_INVALID_LSN && pregap < start)
            t.Index00 = pregap;
        // Only CDIO_TRACK_FLAG_TRUE counts; false and error both read as no pre-emphasis.
        t.PreEmphasis = cdio_get_track_preemphasis(cdio, track) == CDIO_TRACK_FLAG_TRUE;
    }
    // libcdio passes over a CUE sheet's PREGAP (silence the image does not hold).
    const char* driver = cdio_get_driver_name(cdio);
    QFile cue(FileNameFromBytes(Impl_->Path));
    // Files of 1 MiB or more are not read. A missing file has size 0 and then fails to open.
    if (driver && std::strcmp(driver, "BIN/CUE") == 0 && cue.size() < (1 << 20) &&
        cue.open(QIODevice::ReadOnly))
        for (const auto& [n, sectors] : CuePregaps(cue.readAll()))
            if (text.Tracks.count(n) > 0)
                text.Tracks[n].PregapSilence = sectors;
    return text;
}

bool TDiscReader::IsImage() const {
    return Impl_->Image;
}

// Opens the drive as "dev:" plus its path, reads the index record, and destroys the object before
// the result is checked, so both outcomes release it. On either failure the returned note carries
// the library's reason with its first letter lowered.
QString ReadDrivePregaps(const QString& devicePath, TDiscText& text) {
    char why[VANTRELL_EXCEPTION_TEXT_SIZE] = {};
    // why is filled by the library calls; the note reads it only when built.
    auto note = [&why] {
        QString reason = QString::fromUtf8(why);
        if (!reason.isEmpty())
            reason[0] = reason[0].toLower();
        return QStringLiteral("Pregaps unknown: %1").arg(reason);
    };
    VantrellObject* object = nullptr;
    const QByteArray name = "dev:" + FileNameBytes(devicePath);
    if (Vantrell_CdvdBurnerGrabber_CreateEx(&object, why, sizeof why, nullptr, nullptr, nullptr,
                                            nullptr, name.constData(), 0) != 0)
        return note();
    auto indexes = std::make_unique<VantrellIndexRecord>();
    const uint8_t rc = Vantrell_CdvdBurnerGrabber_GetTrackIndexes(object, why, sizeof why, nullptr,
                                                                  nullptr, indexes.get());
    Vantrell_Destroy(&object);
    if (rc != 0)
        return note();
    QStringList unknown;
    for (int i = 0; i < indexes->EntryCount; ++i) {
        const VantrellTrackIndexes& x = indexes->Entries[i];
        if (!x.AudioTrack)
            continue;
        // A negative INDEX 00 means the Q sub-channel did not settle it; the track keeps whatever
        // Index00 it had, and its number goes into the note.
        if (x.Index00Lba < 0) {
            unknown << QString::number(x.TrackNumber);
            continue;
        }
        // An INDEX 00 not before INDEX 01 writes -1, meaning no pregap; operator[] adds entries
        // for tracks not yet in text.
        text.Tracks[x.TrackNumber].Index00 = x.Index00Lba < x.Index01Lba ? x.Index00Lba : -1;
    }
    if (unknown.isEmpty())
        return {};
    // Example: tracks 3 and 5 unknown give "Pregaps unknown for tracks 3, 5: ...".
    return QStringLiteral("Pregaps unknown for track%1 %2: the drive's Q sub-channel did not "
                          "settle them")
        .arg(unknown.size() > 1 ? QStringLiteral("s") : QString(),
             unknown.join(QStringLiteral(", ")));
}

// Each line is split into words after its whitespace is collapsed, and the first word is matched
// in any case. A TRACK whose number does not parse sets 0, and PREGAP lines are then ignored until
// the next valid TRACK, as they are before the first one.
std::map<int, int32_t> CuePregaps(const QByteArray& cue) {
    std::map<int, int32_t> pregaps;
    int track = 0;
    for (const QByteArray& raw : cue.split('\n')) {
        const QList<QByteArray> words = raw.simplified().split(' ');
        if (words.size() < 2)
            continue;
        const QByteArray word = words[0].toUpper();
        if (word == "TRACK") {
            track = words[1].toInt();
        } else if (word == "PREGAP" && track > 0) {
            const QList<QByteArray> msf = words[1].split(':');
            bool ok[3] = {false, false, false};
            if (msf.size() != 3)
                continue;
            // Minutes:seconds:frames at 75 frames a second: "00:02:00" gives (0 * 60 + 2) * 75 + 0
            // = 150 sectors. A part out of range or not a number drops the command, and a later
            // PREGAP for the same track overwrites an earlier one.
            const int m = msf[0].toInt(&ok[0]), s = msf[1].toInt(&ok[1]), f = msf[2].toInt(&ok[2]);
            if (ok[0] && ok[1] && ok[2] && m >= 0 && m < 100 && s >= 0 && s < 60 && f >= 0 &&
                f < 75)
                pregaps[track] = (m * 60 + s) * 75 + f;
        }
    }
    return pregaps;
}

} // namespace rip
