#include "secrettext.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QRandomGenerator>

QByteArray SecretText::digest(const QByteArray& text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Sha256);
}

bool SecretText::equal(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    // Gathers the differing bits of every position; once a bit is set, no later byte can clear it.
    unsigned char difference = 0;
    for (int i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return difference == 0;
}

QByteArray SecretText::newTicket()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    // Four 32-bit words are 16 bytes, which toHex() doubles to TicketLength characters.
    return QByteArray(reinterpret_cast<const char*>(words), int(sizeof words)).toHex();
}

bool SecretText::isTicket(const QByteArray& text)
{
    if (text.size() != TicketLength)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}
