#include "MetaText.h"

#include <algorithm>

namespace meta {

namespace {

// Characters that show nothing but change how the text around them is read or matched:
// the direction controls and the zero-width ones. Harmless in a tag, misleading in a name.
bool Invisible(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E ||
           c == 0x200F || c == 0x061C || (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF;
}

} // namespace

TCharFate CharFate(char32_t c, TTextUse use) {
    switch (c) {
    case u'\t':
    case u'\n':
    case u'\v':
    case u'\f':
    case u'\r':
    case 0x85:   // NEL
    case 0x2028: // line separator
    case 0x2029: // paragraph separator
        return TCharFate::Blank;
    default:
        break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
        return TCharFate::Drop;
    if (use == TTextUse::Name && Invisible(c))
        return TCharFate::Drop;
    return TCharFate::Keep;
}

QString CleanText(QStringView text, TTextUse use) {
    QString out;
    out.reserve(std::min(text.size(), kMaxTextChars));
    for (qsizetype i = 0; i < text.size();) {
        char32_t c = text[i].unicode();
        qsizetype width = 1;
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            width = 2;
        }
        const TCharFate fate = CharFate(c, use);
        if (fate == TCharFate::Keep && !(out.isEmpty() && QChar::isSpace(c))) {
            // The bound: a longer text is cut before the character that does not fit.
            if (out.size() + width > kMaxTextChars)
                break;
            out.append(text.mid(i, width));
        } else if (fate == TCharFate::Blank && !out.isEmpty() && !out.back().isSpace()) {
            if (out.size() + 1 > kMaxTextChars)
                break;
            out += QLatin1Char(' ');
        }
        i += width;
    }
    qsizetype end = out.size();
    while (end > 0 && out[end - 1].isSpace())
        --end;
    out.truncate(end);
    return out;
}

void CleanMeta(TDiscMeta& meta) {
    meta.Source = CleanText(meta.Source);
    for (const TDiscTextField& text : kDiscTexts)
        meta.*text.Field = CleanText(meta.*text.Field);
    for (TTrackMeta& t : meta.Tracks)
        for (const TTrackTextField& text : kTrackTexts)
            t.*text.Field = CleanText(t.*text.Field);
}

qsizetype Utf8Cut(const QByteArray& utf8, qsizetype maxBytes) {
    if (utf8.size() <= maxBytes)
        return utf8.size();
    const qsizetype end = std::max<qsizetype>(maxBytes, 0);
    // A UTF-8 character is at most four bytes: its lead byte, if the cut splits it, lies at
    // most three bytes before the cut. Bytes that are not UTF-8 are characters of one byte.
    for (qsizetype p = end; p >= 0 && p >= end - 3; --p) {
        const auto byte = static_cast<unsigned char>(utf8[p]);
        if ((byte & 0xC0) == 0x80)
            continue; // a continuation byte: its lead lies before
        const qsizetype length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return p + length > end ? p : end;
    }
    return end;
}

} // namespace meta
