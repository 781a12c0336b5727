/*
 * Reads and writes the AccurateRip drive offset list and chooses a drive's read offset from it.
 * The list is a run of fixed-size records, each a little-endian signed 16-bit offset followed by a
 * NUL-padded Latin-1 drive name. ChooseReadOffset fetches the list through the metadata HTTP
 * client and matches the drive with FindDriveOffset. Virtual drives skip the fetch. A drive that
 * is not found, whether the list failed or lacks it, keeps TOffsetChoice's default Offset and gets
 * the unknown-offset warning.
 */
#include "RipDriveOffset.h"

#include <QUrl>

namespace rip {
namespace {

// The name field follows the two offset bytes; the rest of each record is padding that
// WriteDriveOffsets fills with zeros.
constexpr int kNameBytes = 33;

// Matching ignores case and the length of whitespace runs.
QString Key(const QString& name) {
    return name.simplified().toUpper();
}

} // namespace

// All or nothing: empty input, a partial record or any record without a name leaves drives empty
// and returns false.
bool ParseDriveOffsets(const QByteArray& bytes, std::vector<TDriveOffset>& drives, QString& error) {
    drives.clear();
    if (bytes.isEmpty() || bytes.size() % kDriveOffsetRecord != 0) {
        error = QStringLiteral("%1 bytes are not a whole number of %2-byte records")
                    .arg(bytes.size())
                    .arg(kDriveOffsetRecord);
        return false;
    }
    for (qsizetype at = 0; at < bytes.size(); at += kDriveOffsetRecord) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData() + at);
        TDriveOffset d;
        // Example: bytes 0x1E 0x00 give 30; bytes 0xE2 0xFF give 0xFFE2, which is -30 as int16_t.
        d.Offset = static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
        const QByteArray name(bytes.constData() + at + 2, kNameBytes);
        const qsizetype end = name.indexOf('\0');
        d.Name = QString::fromLatin1(end < 0 ? name : name.left(end)).trimmed();
        if (d.Name.isEmpty() || d.Name.contains(QLatin1Char('<'))) {
            error =
                QStringLiteral("record %1 holds no drive name").arg(at / kDriveOffsetRecord + 1);
            drives.clear();
            return false;
        }
        drives.push_back(std::move(d));
    }
    return true;
}

QByteArray WriteDriveOffsets(const std::vector<TDriveOffset>& drives) {
    QByteArray out;
    for (const TDriveOffset& d : drives) {
        const auto offset = static_cast<uint16_t>(static_cast<int16_t>(d.Offset));
        out.append(static_cast<char>(offset & 0xFF));
        out.append(static_cast<char>(offset >> 8));
        // Names over 33 Latin-1 bytes are cut and shorter ones padded with NULs, so a full-width
        // name has no terminator, which ParseDriveOffsets allows (end < 0).
        out.append(d.Name.toLatin1().left(kNameBytes).leftJustified(kNameBytes, '\0'));
        out.append(QByteArray(kDriveOffsetRecord - 2 - kNameBytes, '\0'));
    }
    return out;
}

const TDriveOffset* FindDriveOffset(const std::vector<TDriveOffset>& drives, const QString& vendor,
                                    const QString& product) {
    if (product.trimmed().isEmpty())
        return nullptr;
    // The vendor is padded to 8 characters before " - " and the product, but Key collapses that
    // padding, so "ABC" and "XYZ" match a listed "ABC - XYZ". An empty product matches nothing.
    const QString key = Key(vendor.trimmed().leftJustified(8) + QStringLiteral(" - ") + product);
    for (const TDriveOffset& d : drives)
        if (Key(d.Name) == key)
            return &d;
    return nullptr;
}

TOffsetChoice ChooseReadOffset(meta::TMetaHttp& http, const QString& base, bool virtualDrive,
                               const QString& vendor, const QString& product) {
    TOffsetChoice choice;
    if (virtualDrive) {
        choice.Source = QStringLiteral("virtual drive");
        return choice;
    }
    const QUrl url(base + QStringLiteral("/accuraterip/DriveOffsets.bin"));
    // The predicate the HTTP client is given to judge an answer: only an OK answer whose body
    // parses as a drive list passes.
    auto keep = [](const meta::THttpAnswer& a) {
        std::vector<TDriveOffset> drives;
        QString error;
        return a.Ok() && ParseDriveOffsets(a.Body, drives, error);
    };
    const meta::THttpAnswer a = http.Get(url, QStringLiteral("accuraterip ") + url.path(), keep);
    std::vector<TDriveOffset> drives;
    QString error;
    if (a.CacheDamaged)
        choice.Note =
            QStringLiteral("AccurateRip drive list: ") + QLatin1String(meta::kCacheDamaged);
    // A failure note replaces the damaged-cache note when both apply.
    if (!a.Ok())
        choice.Note = QStringLiteral("AccurateRip drive list: ") + a.Describe();
    else if (!ParseDriveOffsets(a.Body, drives, error))
        choice.Note = QStringLiteral("AccurateRip drive list: the answer was refused: ") + error;
    // After a failure drives is empty, so the search finds nothing and the choice falls through to
    // the unknown drive, with the note telling why.
    if (const TDriveOffset* d = FindDriveOffset(drives, vendor, product)) {
        choice.Offset = d->Offset;
        choice.Source = QStringLiteral("AccurateRip drive list (%1)").arg(d->Name.simplified());
        return choice;
    }
    choice.Source = QStringLiteral("unknown drive");
    choice.Warning = QString::fromLatin1(kOffsetUnknown);
    return choice;
}

} // namespace rip
