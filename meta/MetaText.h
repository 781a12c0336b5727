// The one gate for every text that comes from outside the program: the disc's CD-Text,
// the answers of MusicBrainz, gnudb and the CTDB, and the user's metadata file. What
// passes it can be shown on a terminal, written on one line of the log, a cue sheet or a
// playlist, and stored in a tag, without acting as a command or starting a line of its
// own; the name variant can also become a file name that reads as it will be listed.
//
// The lookup (MetaLookup) runs it over all of its result; the disc reader over the
// CD-Text; the rip's names (rip/RipNames) over every filled-in field.
//
// Pure functions, any thread. Each runs in one pass over its text.
#pragma once

#include "MetaTypes.h"

#include <QString>
#include <QStringView>

namespace meta {

// The longest text kept of one field (UTF-16 units): far beyond any title, small enough
// for a tag, a line of the log or a file name to be made of it at once.
inline constexpr qsizetype kMaxTextChars = 4096;

enum class TTextUse {
    Text, // shown, logged, tagged
    Name, // also made part of a file name
};

// What becomes of one character (a Unicode code point) of an outside text.
enum class TCharFate {
    Keep,
    Drop,  // C0 and C1 controls, DEL, NUL; for a name also the invisible ones
    Blank, // a line break or a tab: one space
};
TCharFate CharFate(char32_t c, TTextUse use);

// The text made safe: C0/C1 controls, DEL and NUL dropped; line breaks (CR, LF, NEL,
// U+2028, U+2029) and tabs become one space (none where a blank stands before); blanks at
// both ends trimmed; cut to kMaxTextChars at a character boundary. For a name, also the
// bidirectional overrides, embeddings, isolates and marks (U+202A-202E, U+2066-2069,
// U+200E/F, U+061C) and the zero-width characters (U+200B-200D, U+2060, U+FEFF) dropped:
// they would make a name read otherwise than it sorts and opens.
QString CleanText(QStringView text, TTextUse use = TTextUse::Text);

// Every text of meta and of its tracks through CleanText.
void CleanMeta(TDiscMeta& meta);

// The length of the longest start of utf8 that has at most maxBytes bytes and does not
// end inside a UTF-8 character.
qsizetype Utf8Cut(const QByteArray& utf8, qsizetype maxBytes);

} // namespace meta
