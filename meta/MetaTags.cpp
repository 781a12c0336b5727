/*
 * Writes one track's tags into an audio file through TagLib, for MP3 (ID3v2.4), FLAC, Ogg Vorbis,
 * Opus, MP4 and WMA. WriteTags copies the disc metadata, cover and cue sheet, and runs FitTags on
 * the copies to shorten over-long texts and to drop a cover or cue sheet that would exceed the
 * container's size fields. TagsOf then gathers the values into a TTrackTags indexed by TTagId, and
 * each container's Save function clears the existing tags and writes the new ones, naming each tag
 * from the kNames table. Helpers format ReplayGain values, convert them to Opus's R128 integers,
 * and map file suffixes to container kinds.
 */
#include "MetaTags.h"

#include "FileNames.h"

#include <taglib/asffile.h>
#include <taglib/asfpicture.h>
#include <taglib/asftag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/uniquefileidentifierframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace meta {

namespace {

// One tag in every container's spelling; empty: the container has no place for it.
struct TTagName {
    const char* Vorbis;
    const char* Id3; // a frame id, or "TXXX:description", or "UFID"
    const char* Mp4; // an atom, or "----:com.apple.iTunes:name"
    const char* Asf; // an attribute; "" for the tag's own title and artist
};

// Indices into kNames and TTrackTags::Values. The order must match the rows of kNames and the
// values array in TagsOf, and tCount sizes all of them.
enum TTagId {
    tTitle,
    tArtist,
    tAlbum,
    tAlbumArtist,
    tDate,
    tGenre,
    tIsrc,
    tSongwriter,
    tComposer,
    tBarcode,
    tLabel,
    tCatalog,
    tAlbumId,
    tGroupId,
    tAlbumArtistId,
    tArtistId,
    tTrackId,
    tReleaseTrackId,
    tDiscId,
    tCount
};

// Strings such as "\xA9" "ART" are split because a hex escape consumes every following hex digit,
// so "\xA9ART" would not end the escape after A9. "\xA9nam" needs no split because n is not a hex
// digit.
const TTagName kNames[tCount] = {
    {"TITLE", "TIT2", "\xA9nam", ""},
    {"ARTIST", "TPE1",
     "\xA9"
     "ART",
     ""},
    {"ALBUM", "TALB",
     "\xA9"
     "alb",
     "WM/AlbumTitle"},
    {"ALBUMARTIST", "TPE2", "aART", "WM/AlbumArtist"},
    {"DATE", "TDRC",
     "\xA9"
     "day",
     "WM/Year"},
    {"GENRE", "TCON", "\xA9gen", "WM/Genre"},
    {"ISRC", "TSRC", "----:com.apple.iTunes:ISRC", "WM/ISRC"},
    {"LYRICIST", "TEXT", "----:com.apple.iTunes:LYRICIST", "WM/Writer"},
    {"COMPOSER", "TCOM", "\xA9wrt", "WM/Composer"},
    {"BARCODE", "TXXX:BARCODE", "----:com.apple.iTunes:BARCODE", "WM/Barcode"},
    {"LABEL", "TPUB", "----:com.apple.iTunes:LABEL", "WM/Publisher"},
    {"CATALOGNUMBER", "TXXX:CATALOGNUMBER", "----:com.apple.iTunes:CATALOGNUMBER", "WM/CatalogNo"},
    {"MUSICBRAINZ_ALBUMID", "TXXX:MusicBrainz Album Id",
     "----:com.apple.iTunes:MusicBrainz Album Id", "MusicBrainz/Album Id"},
    {"MUSICBRAINZ_RELEASEGROUPID", "TXXX:MusicBrainz Release Group Id",
     "----:com.apple.iTunes:MusicBrainz Release Group Id", "MusicBrainz/Release Group Id"},
    {"MUSICBRAINZ_ALBUMARTISTID", "TXXX:MusicBrainz Album Artist Id",
     "----:com.apple.iTunes:MusicBrainz Album Artist Id", "MusicBrainz/Album Artist Id"},
    {"MUSICBRAINZ_ARTISTID", "TXXX:MusicBrainz Artist Id",
     "----:com.apple.iTunes:MusicBrainz Artist Id", "MusicBrainz/Artist Id"},
    {"MUSICBRAINZ_TRACKID", "UFID", "----:com.apple.iTunes:MusicBrainz Track Id",
     "MusicBrainz/Track Id"},
    {"MUSICBRAINZ_RELEASETRACKID", "TXXX:MusicBrainz Release Track Id",
     "----:com.apple.iTunes:MusicBrainz Release Track Id", "MusicBrainz/Release Track Id"},
    {"MUSICBRAINZ_DISCID", "TXXX:MusicBrainz Disc Id", "----:com.apple.iTunes:MusicBrainz Disc Id",
     "MusicBrainz/Disc Id"},
};

// The values of one track; numbers apart (each container writes them its own way).
struct TTrackTags {
    // Indexed by TTagId; an empty value is not written.
    QString Values[tCount];
    int Number = 0, Total = 0, Disc = 0, Discs = 0;
    TReplayGain Gain;
    QString CueSheet;
    // Number equal to kWholeDisc marks a file holding the whole disc, which gets no track number.
    bool HasNumber() const { return Number != kWholeDisc; }
};

// The ReplayGain fields of a track, names in upper case; Opus's R128 pair when r128.
std::vector<std::pair<std::string, QString>> GainFields(const TReplayGain& g, bool r128) {
    std::vector<std::pair<std::string, QString>> fields;
    if (r128) {
        if (g.Track)
            fields.emplace_back("R128_TRACK_GAIN", QString::number(R128Gain(g.TrackGain)));
        if (g.Album)
            fields.emplace_back("R128_ALBUM_GAIN", QString::number(R128Gain(g.AlbumGain)));
        return fields;
    }
    if (g.Track) {
        fields.emplace_back("REPLAYGAIN_TRACK_GAIN", GainText(g.TrackGain));
        fields.emplace_back("REPLAYGAIN_TRACK_PEAK", PeakText(g.TrackPeak));
    }
    if (g.Album) {
        fields.emplace_back("REPLAYGAIN_ALBUM_GAIN", GainText(g.AlbumGain));
        fields.emplace_back("REPLAYGAIN_ALBUM_PEAK", PeakText(g.AlbumPeak));
    }
    if (g.Track || g.Album)
        fields.emplace_back("REPLAYGAIN_REFERENCE_LOUDNESS",
                            QStringLiteral("%1 LUFS").arg(kReplayGainReference, 0, 'f', 2));
    return fields;
}

// A number with no matching track uses an empty TTrackMeta, so the track texts are empty while the
// disc texts remain. Total counts only tracks numbered above zero: tracks numbered 0, 1, 2 and 3
// give Total 3.
TTrackTags TagsOf(const TDiscMeta& d, int number) {
    TTrackTags t;
    const TTrackMeta* track = d.Track(number);
    const TTrackMeta none{};
    const TTrackMeta& tr = track ? *track : none;
    // The order must follow TTagId exactly, because values are copied by index.
    const QString values[tCount] = {
        tr.Title,    tr.Artist,       d.Album,           d.Artist,         d.Date,
        d.Genre,     tr.Isrc,         tr.Songwriter,     tr.Composer,      d.Barcode,
        d.Label,     d.CatalogNumber, d.ReleaseId,       d.ReleaseGroupId, d.AlbumArtistId,
        tr.ArtistId, tr.RecordingId,  tr.ReleaseTrackId, d.DiscId};
    for (int i = 0; i < tCount; ++i)
        t.Values[i] = values[i];
    if (number == kWholeDisc) {
        t.Values[tTitle] = d.Album;
        t.Values[tArtist] = d.Artist;
    }
    t.Number = number;
    t.Total = static_cast<int>(std::count_if(d.Tracks.begin(), d.Tracks.end(),
                                             [](const TTrackMeta& m) { return m.Number > 0; }));
    t.Disc = d.DiscNumber;
    t.Discs = d.DiscTotal;
    return t;
}

TagLib::String Str(const QString& s) {
    // Converts through UTF-8, so characters outside Latin-1 survive.
    return TagLib::String(s.toStdString(), TagLib::String::UTF8);
}

TagLib::ByteVector Bytes(const QByteArray& b) {
    return TagLib::ByteVector(b.constData(), static_cast<unsigned int>(b.size()));
}

QString Pair(int n, int total) {
    // Pair(3, 12) gives "3/12"; Pair(3, 0) gives "3".
    return total > 0 ? QStringLiteral("%1/%2").arg(n).arg(total) : QString::number(n);
}

// ---- what a container holds -----------------------------------------------------------------

constexpr qint64 kXiphBlock = 0xFFFFFF;  // a FLAC metadata block's 24-bit length
constexpr qint64 kId3Tag = 0x0FFFFFFF;   // an ID3v2 tag's 28-bit size
constexpr qint64 kAtom = 0xFFFFFFFFLL;   // an MP4 atom's or an ASF object's 32-bit size
// 64 MiB kept free for the rest of the atom that contains the tags.
constexpr qint64 kAtomMargin = 64 << 20; // what else the atom around the tags holds
constexpr qint64 kFieldBytes = 64;       // a field's or frame's head and name
constexpr qint64 kFixedBytes = 4096;     // numbers, ReplayGain, the vendor string

// The name shown in FitTags' notes; None gives an empty string.
const char* KindName(TTagKind kind) {
    switch (kind) {
    case TTagKind::Mp3:
        return "MP3";
    case TTagKind::Flac:
        return "FLAC";
    case TTagKind::OggVorbis:
        return "Ogg Vorbis";
    case TTagKind::Opus:
        return "Opus";
    case TTagKind::Mp4:
        return "MP4";
    case TTagKind::Wma:
        return "WMA";
    case TTagKind::None:
        break;
    }
    return "";
}

bool IsXiph(TTagKind kind) {
    return kind == TTagKind::Flac || kind == TTagKind::OggVorbis || kind == TTagKind::Opus;
}

// At most the bytes the texts of the largest track's tags take (UTF-8: 3 bytes a code unit).
qint64 TextBytes(const TDiscMeta& d) {
    // Each field costs a 64-byte head plus 3 bytes per UTF-16 code unit, so a 10-unit title counts
    // 94 bytes.
    auto bytes = [](const QString& s) { return kFieldBytes + 3 * qint64{s.size()}; };
    // The album and its artist also stand in a whole disc's tags as its title and artist.
    qint64 disc = kFixedBytes + bytes(d.Album) + bytes(d.Artist);
    for (const TDiscTextField& text : kDiscTexts)
        disc += bytes(d.*text.Field);
    // Only the largest track's texts are added, because each file holds the tags of one track.
    qint64 track = 0;
    for (const TTrackMeta& t : d.Tracks) {
        qint64 n = 0;
        for (const TTrackTextField& text : kTrackTexts)
            n += bytes(t.*text.Field);
        track = std::max(track, n);
    }
    return disc + track;
}

// The largest picture a file of kind holds beside texts of textBytes.
qint64 CoverLimit(TTagKind kind, const TCover& cover, qint64 textBytes) {
    // 32 fixed bytes plus the MIME type's length.
    const qint64 head = 32 + qint64{cover.Mime.size()}; // a FLAC picture's fields
    switch (kind) {
    case TTagKind::Flac: // a block of its own
        // FLAC texts live in a separate block, so only the 24-bit block length minus the picture's
        // own fields limits the cover.
        return kXiphBlock - head;
    case TTagKind::OggVorbis:
    case TTagKind::Opus: // METADATA_BLOCK_PICTURE=<base64 of the block>, among the comments
        // The base64 text shares the comment block with the texts, and every 3 bytes become 4.
        // With textBytes 1,000,000 and "image/jpeg": (16777215 − 1000000 − 64) / 4 = 3944287,
        // times 3 gives 11832861, minus 42 gives 11832819.
        return (kXiphBlock - textBytes - kFieldBytes) / 4 * 3 - head;
    case TTagKind::Mp3:
        // The picture and the texts share one 28-bit tag size.
        return kId3Tag - textBytes - head;
    case TTagKind::Mp4:
    case TTagKind::Wma:
        // The picture's own fields are not subtracted here; the margin covers what else the atom
        // holds.
        return kAtom - kAtomMargin - textBytes;
    case TTagKind::None:
        break;
    }
    return 0;
}

// "the title of track 2", "the album" ...
void CutTexts(TDiscMeta& d, QStringList& cut) {
    // Shortens s with TagText and records its label, but only when s is longer than kMaxTagChars.
    auto fit = [&cut](QString& s, const QString& what) {
        if (s.size() > kMaxTagChars) {
            s = TagText(s);
            cut << what;
        }
    };
    for (const TDiscTextField& text : kDiscTexts)
        fit(d.*text.Field, QString::fromLatin1(text.Name));
    for (TTrackMeta& t : d.Tracks)
        for (const TTrackTextField& text : kTrackTexts)
            fit(t.*text.Field,
                QStringLiteral("%1 of track %2").arg(QLatin1String(text.Name)).arg(t.Number));
}

// ---- Vorbis comments (FLAC, Ogg Vorbis, Opus) ---------------------------------------------

void WriteXiph(TagLib::Ogg::XiphComment& x, const TTrackTags& t, const TCover& cover,
               bool opus = false) {
    // Every existing field and picture is removed first, so the comment holds only what follows.
    x.removeAllFields();
    x.removeAllPictures();
    for (int i = 0; i < tCount; ++i)
        if (!t.Values[i].isEmpty())
            x.addField(kNames[i].Vorbis, Str(t.Values[i]));
    if (t.HasNumber())
        x.addField("TRACKNUMBER", TagLib::String::number(t.Number));
    if (t.Total > 0)
        x.addField("TRACKTOTAL", TagLib::String::number(t.Total));
    if (!t.CueSheet.isEmpty())
        x.addField("CUESHEET", Str(t.CueSheet));
    // DISCTOTAL is written only alongside DISCNUMBER.
    if (t.Disc > 0) {
        x.addField("DISCNUMBER", TagLib::String::number(t.Disc));
        if (t.Discs > 0)
            x.addField("DISCTOTAL", TagLib::String::number(t.Discs));
    }
    for (const auto& [name, value] : GainFields(t.Gain, opus))
        x.addField(name, Str(value));
    if (!cover.Bytes.isEmpty()) {
        auto* picture = new TagLib::FLAC::Picture; // owned by the comment from here
        picture->setType(TagLib::FLAC::Picture::FrontCover);
        picture->setMimeType(Str(cover.Mime));
        picture->setData(Bytes(cover.Bytes));
        x.addPicture(picture);
    }
}

bool SaveFlac(const QByteArray& name, const TTrackTags& t, const TCover& cover) {
    TagLib::FLAC::File file(name.constData());
    if (!file.isValid())
        return false;
    // Passing true creates the comment if the file has none.
    WriteXiph(*file.xiphComment(true), t, cover);
    // A FLAC file's pictures are blocks of their own, not comments.
    TagLib::Ogg::XiphComment* x = file.xiphComment();
    // WriteXiph also added the cover as a comment picture, so that copy is removed here.
    // removePictures drops the file's old picture blocks before the new block is added.
    x->removeAllPictures();
    file.removePictures();
    if (!cover.Bytes.isEmpty()) {
        auto* picture = new TagLib::FLAC::Picture;
        picture->setType(TagLib::FLAC::Picture::FrontCover);
        picture->setMimeType(Str(cover.Mime));
        picture->setData(Bytes(cover.Bytes));
        file.addPicture(picture);
    }
    return file.save();
}

// TFile is the Vorbis or Opus file class; a file without a tag is reported as a failure.
template <class TFile>
bool SaveOgg(const QByteArray& name, const TTrackTags& t, const TCover& cover, bool opus) {
    TFile file(name.constData());
    if (!file.isValid() || !file.tag())
        return false;
    WriteXiph(*file.tag(), t, cover, opus);
    return file.save();
}

// ---- ID3v2.4 -------------------------------------------------------------------------------

void SetId3(TagLib::ID3v2::Tag& tag, const char* name, const QString& value) {
    // Handles three kinds of name. "UFID" becomes an identifier frame with the value's UTF-8
    // bytes. "TXXX:" followed by a description becomes a user text frame, with the description
    // taken after the 5-character prefix. Any other name is used directly as a text frame id. All
    // text is UTF-8.
    const std::string id(name);
    if (id == "UFID") {
        tag.addFrame(new TagLib::ID3v2::UniqueFileIdentifierFrame("http://musicbrainz.org",
                                                                  Bytes(value.toUtf8())));
    } else if (id.rfind("TXXX:", 0) == 0) {
        auto* frame = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::UTF8);
        frame->setDescription(TagLib::String(id.substr(5), TagLib::String::UTF8));
        frame->setText(Str(value));
        tag.addFrame(frame);
    } else {
        auto* frame = new TagLib::ID3v2::TextIdentificationFrame(TagLib::ByteVector(name),
                                                                 TagLib::String::UTF8);
        frame->setText(Str(value));
        tag.addFrame(frame);
    }
}

bool SaveMp3(const QByteArray& name, const TTrackTags& t, const TCover& cover) {
    TagLib::MPEG::File file(name.constData());
    if (!file.isValid())
        return false;
    TagLib::ID3v2::Tag* tag = file.ID3v2Tag(true);
    // The list is re-read on each pass because removing a frame changes it.
    while (!tag->frameList().isEmpty())
        tag->removeFrame(tag->frameList().front());
    for (int i = 0; i < tCount; ++i)
        if (!t.Values[i].isEmpty())
            SetId3(*tag, kNames[i].Id3, t.Values[i]);
    if (t.HasNumber())
        SetId3(*tag, "TRCK", Pair(t.Number, t.Total));
    if (t.Disc > 0)
        SetId3(*tag, "TPOS", Pair(t.Disc, t.Discs));
    for (const auto& [field, value] : GainFields(t.Gain, false))
        SetId3(*tag, ("TXXX:" + field).c_str(), value);
    if (!cover.Bytes.isEmpty()) {
        auto* apic = new TagLib::ID3v2::AttachedPictureFrame;
        apic->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
        apic->setMimeType(Str(cover.Mime));
        apic->setPicture(Bytes(cover.Bytes));
        tag->addFrame(apic);
    }
    // Only an ID3v2.4 tag is saved; StripOthers removes any other tag types from the file.
    return file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4);
}

// ---- MP4 -------------------------------------------------------------------------------------

bool SaveMp4(const QByteArray& name, const TTrackTags& t, const TCover& cover) {
    TagLib::MP4::File file(name.constData());
    if (!file.isValid() || !file.tag())
        return false;
    TagLib::MP4::Tag* tag = file.tag();
    const TagLib::MP4::ItemMap items = tag->itemMap(); // a copy: removing changes the map
    for (const auto& [key, item] : items)
        static_cast<void>(item), tag->removeItem(key);
    for (int i = 0; i < tCount; ++i)
        if (!t.Values[i].isEmpty())
            tag->setItem(kNames[i].Mp4, TagLib::StringList(Str(t.Values[i])));
    if (t.HasNumber())
        tag->setItem("trkn", TagLib::MP4::Item(t.Number, t.Total));
    if (t.Disc > 0)
        tag->setItem("disk", TagLib::MP4::Item(t.Disc, t.Discs));
    for (const auto& [field, value] : GainFields(t.Gain, false))
        tag->setItem(
            Str(QStringLiteral("----:com.apple.iTunes:") + QString::fromStdString(field).toLower()),
            TagLib::StringList(Str(value)));
    if (!cover.Bytes.isEmpty()) {
        TagLib::MP4::CoverArtList covers;
        // Any MIME type other than "image/png" is stored as JPEG.
        covers.append(TagLib::MP4::CoverArt(cover.Mime == QLatin1String("image/png")
                                                ? TagLib::MP4::CoverArt::PNG
                                                : TagLib::MP4::CoverArt::JPEG,
                                            Bytes(cover.Bytes)));
        tag->setItem("covr", TagLib::MP4::Item(covers));
    }
    return file.save();
}

// ---- ASF (WMA) -------------------------------------------------------------------------------

bool SaveWma(const QByteArray& name, const TTrackTags& t, const TCover& cover) {
    TagLib::ASF::File file(name.constData());
    if (!file.isValid() || !file.tag())
        return false;
    TagLib::ASF::Tag* tag = file.tag();
    const TagLib::ASF::AttributeListMap attributes = tag->attributeListMap(); // a copy
    for (const auto& [key, list] : attributes)
        static_cast<void>(list), tag->removeItem(key);
    // Title and artist use the tag's own fields and are always set, even when empty; their kNames
    // rows have an empty attribute name and are skipped below.
    tag->setTitle(Str(t.Values[tTitle]));
    tag->setArtist(Str(t.Values[tArtist]));
    for (int i = 0; i < tCount; ++i)
        if (*kNames[i].Asf && !t.Values[i].isEmpty())
            tag->setAttribute(kNames[i].Asf, TagLib::ASF::Attribute(Str(t.Values[i])));
    if (t.HasNumber())
        tag->setAttribute("WM/TrackNumber",
                          TagLib::ASF::Attribute(TagLib::String::number(t.Number)));
    if (t.Disc > 0)
        tag->setAttribute("WM/PartOfSet", TagLib::ASF::Attribute(Str(Pair(t.Disc, t.Discs))));
    for (const auto& [field, value] : GainFields(t.Gain, false))
        tag->setAttribute(field, TagLib::ASF::Attribute(Str(value)));
    if (!cover.Bytes.isEmpty()) {
        TagLib::ASF::Picture picture;
        picture.setType(TagLib::ASF::Picture::FrontCover);
        picture.setMimeType(Str(cover.Mime));
        picture.setPicture(Bytes(cover.Bytes));
        tag->setAttribute("WM/Picture", TagLib::ASF::Attribute(picture));
    }
    return file.save();
}

} // namespace

// Text is cut to kMaxTagChars UTF-16 units. If the last kept unit would be a high surrogate, one
// unit fewer is kept so a surrogate pair is never split.
QString TagText(const QString& text) {
    if (text.size() <= kMaxTagChars)
        return text;
    const qsizetype n =
        text.at(kMaxTagChars - 1).isHighSurrogate() ? kMaxTagChars - 1 : kMaxTagChars;
    return text.left(n);
}

// Changes disc, cover and *cueSheet in place and returns notes describing what was cut or dropped.
// For None, nothing is changed and no notes are returned. cueSheet may be null.
QStringList FitTags(TTagKind kind, TDiscMeta& disc, TCover& cover, QString* cueSheet) {
    QStringList notes;
    if (kind == TTagKind::None)
        return notes;
    QStringList cut;
    CutTexts(disc, cut);
    if (!cut.isEmpty())
        notes << QStringLiteral("Tags: %1 longer than %2 characters, cut to that length in the "
                                "tags (%3%4)")
                     .arg(cut.size() == 1 ? QStringLiteral("1 text is")
                                          : QStringLiteral("%1 texts are").arg(cut.size()))
                     .arg(kMaxTagChars)
                     .arg(cut.mid(0, 3).join(QStringLiteral(", ")),
                          cut.size() > 3 ? QStringLiteral(" and %1 more").arg(cut.size() - 3)
                                         : QString());
    qint64 textBytes = TextBytes(disc);
    const QString name = QString::fromLatin1(KindName(kind));
    // The cue sheet is embedded only in Vorbis-comment containers; for other kinds it is neither
    // counted nor cleared.
    if (cueSheet && !cueSheet->isEmpty() && IsXiph(kind)) {
        const qint64 cueBytes = kFieldBytes + 3 * qint64{cueSheet->size()};
        // A cue sheet that fits adds its bytes to the texts, which reduces the room left for an
        // Ogg, Vorbis or Opus cover.
        if (textBytes + cueBytes > kXiphBlock) {
            cueSheet->clear();
            notes << QStringLiteral("Tags: the cue sheet is larger than a %1 file's comments "
                                    "hold: it is not embedded")
                         .arg(name);
        } else {
            textBytes += cueBytes;
        }
    }
    const qint64 limit = CoverLimit(kind, cover, textBytes);
    // A cover over the limit is dropped entirely rather than shrunk, and a negative limit is
    // reported as 0.
    if (!cover.Bytes.isEmpty() && cover.Bytes.size() > limit) {
        notes << QStringLiteral("Tags: the cover (%1 bytes) is larger than a %2 file holds "
                                "(%3 bytes): it is not embedded")
                     .arg(cover.Bytes.size())
                     .arg(name)
                     .arg(std::max<qint64>(limit, 0));
        cover = {};
    }
    return notes;
}

TTagKind TagKindForSuffix(const QString& suffix) {
    // Matching is case-insensitive; an unknown suffix gives None, for which WriteTags writes
    // nothing.
    const QString s = suffix.toLower();
    if (s == QLatin1String("mp3"))
        return TTagKind::Mp3;
    if (s == QLatin1String("flac"))
        return TTagKind::Flac;
    if (s == QLatin1String("ogg") || s == QLatin1String("oga"))
        return TTagKind::OggVorbis;
    if (s == QLatin1String("opus"))
        return TTagKind::Opus;
    if (s == QLatin1String("m4a") || s == QLatin1String("mp4") || s == QLatin1String("aac"))
        return TTagKind::Mp4;
    if (s == QLatin1String("wma"))
        return TTagKind::Wma;
    return TTagKind::None;
}

QString GainText(double gain) {
    // -6.5 gives "-6.50 dB".
    return QStringLiteral("%1 dB").arg(gain, 0, 'f', 2);
}

QString PeakText(double peak) {
    // 0.98765432 gives "0.987654".
    return QString::number(peak, 'f', 6);
}

int R128Gain(double replayGain) {
    // R128 gains are Q7.8 fixed point: decibels times 256, rounded, shifted by the difference
    // between the two references, then clamped to the 16-bit range. A shifted gain of -6.5 dB
    // gives -1664.
    const double q78 = std::round((replayGain + kR128Reference - kReplayGainReference) * 256.0);
    return static_cast<int>(std::clamp(q78, -32768.0, 32767.0));
}

bool WriteTags(const QString& path, TTagKind kind, const TDiscMeta& disc, int number,
               const TCover& cover, QString& error, const TReplayGain& gain,
               const QString& cueSheet) {
    // The path is converted to the byte name that TagLib opens.
    const QByteArray name = FileNameBytes(path);
    // The rip fitted them already (and noted it); this guards every other caller.
    TDiscMeta fitted = disc;
    TCover picture = cover;
    QString cue = cueSheet;
    // The work is done on copies, so the caller's disc, cover and cue sheet are unchanged; the
    // notes are discarded here.
    FitTags(kind, fitted, picture, &cue);
    TTrackTags t = TagsOf(fitted, number);
    t.Gain = gain;
    t.CueSheet = cue;
    bool ok = true;
    switch (kind) {
    case TTagKind::None:
        // No tags are written, and the call counts as a success.
        return true;
    case TTagKind::Mp3:
        ok = SaveMp3(name, t, picture);
        break;
    case TTagKind::Flac:
        ok = SaveFlac(name, t, picture);
        break;
    case TTagKind::OggVorbis:
        ok = SaveOgg<TagLib::Ogg::Vorbis::File>(name, t, picture, false);
        break;
    case TTagKind::Opus:
        ok = SaveOgg<TagLib::Ogg::Opus::File>(name, t, picture, true);
        break;
    case TTagKind::Mp4:
        ok = SaveMp4(name, t, picture);
        break;
    case TTagKind::Wma:
        ok = SaveWma(name, t, picture);
        break;
    }
    // error is set only on failure and is left untouched on success.
    if (!ok)
        error = QStringLiteral("%1: the tags could not be written (not a readable file of its "
                               "kind, or it cannot be saved)")
                    .arg(path);
    return ok;
}

} // namespace meta
