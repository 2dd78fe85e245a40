// The pieces of JSON text that both of our writers produce exactly as Qt's
// QJsonDocument writes them: numbers and the inside of strings.
#ifndef JSONTEXT_H
#define JSONTEXT_H

#include <QtCore/qglobal.h>

namespace JsonText {

// Room that numberText() may use.
constexpr int MaxNumberBytes = 32;
// The most bytes one UTF-16 unit of a string becomes (an \u escape).
constexpr int MaxBytesPerUnit = 6;

// Writes `d` at `out` as Qt writes a JSON number (null for what JSON cannot
// hold), in at most MaxNumberBytes bytes; returns the bytes written.
int numberText(double d, char* out);

// Writes the units from `src` up to `sliceEnd` as the inside of a JSON
// string, UTF-8 with Qt's escapes, and advances `src`. A surrogate pair that
// begins before `sliceEnd` is written whole, reading up to `end`, so `out`
// needs room for MaxBytesPerUnit * (sliceEnd - src) + MaxBytesPerUnit bytes.
// Returns the end of what was written.
char* escapeSlice(const ushort*& src, const ushort* sliceEnd, const ushort* end, char* out);

}

#endif // JSONTEXT_H
