// Whether the bytes of a cover are a picture a decoder reads: Qt's image reader, in a
// module (libtonvale-picture.so beside the program, or in the program's library folder
// when installed) loaded the first time a picture is checked.
//
// Any thread; needs a QCoreApplication (the module is found beside the application).
#pragma once

#include <QByteArray>
#include <QString>

namespace meta {

struct TPictureInfo {
    QString Format; // the reader's name: "jpeg", "png", ...
    int Width = 0, Height = 0;
};

// True with info when the reader takes the bytes for a picture of a known size. Without
// the module (a broken installation) the bytes are taken for what their first bytes say
// (JPEG or PNG only), with no size, and ModuleProblem says why.
bool ReadPicture(const QByteArray& bytes, TPictureInfo& info);
QString ModuleProblem();

} // namespace meta
