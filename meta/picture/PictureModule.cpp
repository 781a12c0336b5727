// The picture check's module: Qt's image reader behind one C function, so that the
// programs that look covers up load Qt Gui only when a cover is checked, never at start.
// Loaded by meta/MetaPicture.cpp.
#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include <cstring>

extern "C" __attribute__((visibility("default"))) int
TonvalePictureFormat(const char* data, long long size, char* format, int formatSize, int* width,
                     int* height) {
    if (!data || size <= 0 || !format || formatSize < 2)
        return 0;
    const QByteArray bytes = QByteArray::fromRawData(data, static_cast<qsizetype>(size));
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return 0;
    QImageReader reader(&buffer);
    const QSize dimensions = reader.size();
    if (!reader.canRead() || !dimensions.isValid())
        return 0;
    const QByteArray name = reader.format();
    if (name.isEmpty() || name.size() >= formatSize)
        return 0;
    std::memcpy(format, name.constData(), static_cast<size_t>(name.size()) + 1);
    *width = dimensions.width();
    *height = dimensions.height();
    return 1;
}
