// Client secrets and data tickets: making them and comparing them without
// a timing that tells how much of a guess was right.
#ifndef SECRETTEXT_H
#define SECRETTEXT_H

#include <QtCore/QByteArray>

namespace SecretText {
// Length of a data ticket: 16 random bytes as lowercase hex.
constexpr int TicketLength = 32;

// SHA-256 of `text`: secrets are kept and compared as digests, so the
// comparison takes the same time whatever the lengths of the two texts.
QByteArray digest(const QByteArray& text);
// True when both hold the same bytes; every byte of equal-length arrays is
// looked at whatever the first difference. Arrays of different lengths are
// never equal; only the lengths, not the contents, show in the time.
bool equal(const QByteArray& a, const QByteArray& b);
// A new data ticket from the system's random source.
QByteArray newTicket();
// True when `text` has the form of a ticket (32 lowercase hex characters).
bool isTicket(const QByteArray& text);
}

#endif // SECRETTEXT_H
