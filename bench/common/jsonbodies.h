#pragma once

#include <QtCore/QByteArray>

// Message bodies of a chosen size, for the benches of the body decoder and
// writer: the same bytes in each of them.
namespace bench {

// `body` (an object) with a string member "pad" that brings it to `size`
// bytes, or with an empty one when it is already that long.
QByteArray padBody(QByteArray body, int size);

// An object of `size` bytes holding an array of small records, as a host's
// bulk status message might be. With `duplicateTags` every record gives its
// "tags" key twice.
QByteArray recordsBody(int size, bool duplicateTags = false);

}
