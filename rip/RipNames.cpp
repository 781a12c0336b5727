/*
 * Reads the rip command's track selection, checks a file-name template and fills it in for one
 * track as a relative path without extension. ExpandTemplate walks the template once: its literal
 * characters pass the same character rules as the fields, and each %-field becomes its text made
 * safe by SafeNameText, or "Unknown" or "TrackN" when that is empty. The result is then split at
 * "/" and each part is cut to kMaxNameBytes, less the extension's bytes for the last part.
 * ExpandTemplate drops an unknown field without a word, so CheckTemplate is what rejects one.
 */
#include "RipNames.h"

#include "FileNames.h"
#include "MetaText.h"

namespace rip {

// tracks is cleared first, so it holds only this text's numbers; entries are inserted as each one
// is parsed.
bool ParseTrackSelection(const QString& text, std::set<int>& tracks, QString& error) {
    tracks.clear();
    if (text.trimmed().isEmpty())
        return true;
    // Parses one trimmed number; "0", "100" and "x" are refused, with the error naming the trimmed
    // text.
    auto number = [&](const QString& part, int& value) {
        bool ok = false;
        value = part.trimmed().toInt(&ok);
        if (!ok || value < 1 || value > 99) {
            error = QStringLiteral("'%1' is not a track number from 1 to 99").arg(part.trimmed());
            return false;
        }
        return true;
    };
    // Example "1,3-5": "1" gives from = to = 1, and "3-5" gives 3, 4 and 5, so the set is {1, 3,
    // 4, 5}; overlaps such as "1,1-2" merge in the set. "1,,3" and a trailing comma give an empty
    // entry.
    for (const QString& item : text.split(QLatin1Char(','))) {
        const QString entry = item.trimmed();
        if (entry.isEmpty()) {
            error = QStringLiteral("'%1' has an empty entry; list tracks as in 1,3-5")
                        .arg(text.trimmed());
            return false;
        }
        // Only the first dash splits: in "3-5-7" the last part "5-7" fails to parse, and "-5" has
        // an empty first part, so a negative number never gets through.
        const qsizetype dash = entry.indexOf(QLatin1Char('-'));
        int from = 0, to = 0;
        if (dash < 0) {
            if (!number(entry, from))
                return false;
            to = from;
        } else if (entry.left(dash).trimmed().isEmpty() ||
                   entry.mid(dash + 1).trimmed().isEmpty()) {
            error = QStringLiteral("the range '%1' needs a first and a last track, as in 3-5")
                        .arg(entry);
            return false;
        } else if (!number(entry.left(dash), from) || !number(entry.mid(dash + 1), to)) {
            return false;
        }
        // Example "5-3": both numbers parse, but to < from.
        if (to < from) {
            error = QStringLiteral("the range '%1' runs backwards").arg(entry);
            return false;
        }
        for (int n = from; n <= to; ++n)
            tracks.insert(n);
    }
    return true;
}

// Each '%' consumes the next character as its field, so "%%" is one escaped percent and "%%t" is a
// percent followed by a literal t.
bool CheckTemplate(const QString& tmpl, QString& error) {
    for (qsizetype i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] != QLatin1Char('%'))
            continue;
        if (i + 1 >= tmpl.size()) {
            error = QStringLiteral("the template ends in a lone '%'");
            return false;
        }
        const QChar field = tmpl[++i];
        if (!QStringLiteral("AdtnaygD%").contains(field)) {
            error = QStringLiteral("the template has an unknown field '%%1' (known: %A album "
                                   "performer, %d album title, %t track number, %n track "
                                   "title, %a track performer, %y year, %g genre, %D disc "
                                   "number and '-' on a release of several discs, %% a "
                                   "percent sign)")
                        .arg(field);
            return false;
        }
    }
    // A trailing "/" leaves the last part a folder; an all-blank template names nothing.
    if (tmpl.endsWith(QLatin1Char('/')) || tmpl.trimmed().isEmpty()) {
        error = QStringLiteral("the template names no file");
        return false;
    }
    return true;
}

namespace {

QChar Refused(QChar c) {
    return QStringLiteral("/\\:*?\"<>|").contains(c) ? QLatin1Char('_') : c;
}

// One character of the template's own text: controls, line breaks and the characters a
// name may not hide dropped (null), the characters other systems refuse in names replaced.
QChar NameChar(QChar c) {
    if (meta::CharFate(c.unicode(), meta::TTextUse::Name) != meta::TCharFate::Keep)
        return {};
    return Refused(c);
}

} // namespace

// The scan skips the character after each '%', so the escaped "%%t" does not count as %t, and it
// stops before a lone trailing '%'. Example: "%A/%n" gets "add %t", while "%n %t" gets "put %t
// before the titles".
QString NameCollisionText(const QString& tmpl, const QString& fileName) {
    bool number = false;
    for (qsizetype i = 0; i + 1 < tmpl.size(); ++i)
        if (tmpl[i] == QLatin1Char('%'))
            number = number || tmpl[++i] == QLatin1Char('t');
    const QString text = QStringLiteral("The template gives two tracks the file name '%1'; ");
    return (number ? text + QStringLiteral("the track number (%t) was cut off a name too long "
                                           "for a file: put %t before the titles.")
                   : text + QStringLiteral("add %t to it."))
        .arg(fileName);
}

// "/" is among the replaced characters, so a field's text can never add a folder level.
QString SafeNameText(const QString& text) {
    QString out = meta::CleanText(text, meta::TTextUse::Name);
    for (QChar& c : out)
        c = Refused(c);
    return out;
}

namespace {

// Cuts a name part to at most maxBytes bytes of its file-name encoding, at a
// character boundary: the part is encoded once and cut once.
QString CutToBytes(const QString& part, int maxBytes) {
    // The name is encoded only once; Utf8Cut picks the byte count at a character boundary, and the
    // trim drops a space that the cut leaves at the end.
    const QByteArray bytes = FileNameBytes(part);
    if (bytes.size() <= maxBytes)
        return part.trimmed();
    return FileNameFromBytes(bytes.left(meta::Utf8Cut(bytes, maxBytes))).trimmed();
}

// The fallback is taken after cleaning, so a text of only controls or blanks also falls back; the
// fallback itself is not cleaned, which lets %a nest one Or in another.
QString Or(const QString& text, const QString& fallback) {
    const QString safe = SafeNameText(text);
    return safe.isEmpty() ? fallback : safe;
}

} // namespace

QString ExpandTemplate(const QString& tmpl, const TNameFields& fields, const QString& extension) {
    const QString unknown = QStringLiteral("Unknown");
    QString path;
    for (qsizetype i = 0; i < tmpl.size(); ++i) {
        // A lone '%' at the very end falls to this branch and is handled as a literal character.
        if (tmpl[i] != QLatin1Char('%') || i + 1 >= tmpl.size()) {
            // The template's own text follows the rules of the fields; "/" still
            // separates folders.
            const QChar c = tmpl[i] == QLatin1Char('/') ? tmpl[i] : NameChar(tmpl[i]);
            if (!c.isNull())
                path += c;
            continue;
        }
        switch (tmpl[++i].unicode()) {
        case 'A':
            path += Or(fields.AlbumPerformer, unknown);
            break;
        case 'd':
            path += Or(fields.AlbumTitle, unknown);
            break;
        case 'a':
            path += Or(fields.TrackPerformer, Or(fields.AlbumPerformer, unknown));
            break;
        case 'n':
            // The fallback number is not padded: track 5 gives "Track5".
            path += Or(fields.TrackTitle, QStringLiteral("Track%1").arg(fields.Number));
            break;
        case 't':
            // Two digits padded with zero: 7 gives "07", and 12 stays "12".
            path += QStringLiteral("%1").arg(fields.Number, 2, 10, QLatin1Char('0'));
            break;
        case 'y':
            path += Or(fields.Year, unknown);
            break;
        case 'g':
            path += Or(fields.Genre, unknown);
            break;
        case 'D':
            // There is no fallback here: %D is empty on a single disc.
            path += SafeNameText(fields.DiscPrefix);
            break;
        case '%':
            path += QLatin1Char('%');
            break;
        // A field that CheckTemplate would refuse is dropped together with its '%'.
        default:
            break;
        }
    }
    QStringList parts;
    // Empty parts from "//" or a leading "/" are skipped, so the path never starts at the root.
    const QStringList pieces = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype k = 0; k < pieces.size(); ++k) {
        const bool file = k + 1 == pieces.size();
        // Only the last piece is the file: with ".flac" (5 bytes) it gets 240 − 5 = 235 bytes.
        const int room =
            kMaxNameBytes - (file ? static_cast<int>(FileNameBytes(extension).size()) : 0);
        QString part = CutToBytes(pieces[k].trimmed(), room);
        // A part left empty by trimming becomes "_" too, so it never becomes an empty folder name.
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            part = QStringLiteral("_");
        parts << part;
    }
    return parts.join(QLatin1Char('/'));
}

} // namespace rip
