// Every configuration key of the server, with its type, range, default and
// the sentence the README shows: the library's reading (ServerSettings), the
// host program's check and the README's table all come from this table.
#ifndef SETTINGSSCHEMA_H
#define SETTINGSSCHEMA_H

#include "protocol/zqframe.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <limits>

struct ServerSettings;

// The defaults and bounds of the keys, for the classes that apply them.
namespace SettingDefaults {
constexpr qint64 MaxInt = std::numeric_limits<int>::max();
// The bound of the byte counts: far above anything real, and summing two of
// them never overflows.
constexpr qint64 MaxBytes = std::numeric_limits<qint64>::max() / 2;
constexpr int ControlPort = 9090;
// The largest upload one QByteArray can hold on Qt 5: an allocation is at
// most INT_MAX bytes and carries the array header and the terminating NUL.
constexpr int MaxUploadSize = std::numeric_limits<int>::max() - int(sizeof(QByteArrayData)) - 1;
constexpr qint64 UploadBudget = qint64(4) << 30;
constexpr qint64 MinTransferRate = 1024;   // bytes per second
constexpr int TransferRateWindowMs = 30000;
constexpr int TransferDeadlineMs = 3600000;
constexpr int ClaimTimeoutMs = 30000;
constexpr quint32 UnclaimedMaxFrame = 64 * 1024;
constexpr qint64 UnclaimedBufferBudget = 64 * 1024 * 1024;
constexpr qint64 MaxClientBacklog = qint64(64) * 1024 * 1024;
// The protocol's own bound, shared with the client library.
constexpr qint64 MaxBodyMemory = ZqFrame::DefaultMaxDecodedBytes;
constexpr quint16 FirstDataPort = 11025;
constexpr quint16 LastDataPort = 65535;
constexpr int MaxTicketCandidates = 8;
constexpr int DataTicketTimeoutMs = 5000;
constexpr int MaxClaimFailures = 10;
constexpr int ClaimLockoutMs = 60000;
constexpr int MaxClaimFailureSources = 10000;
constexpr int MaxTlsHandshakes = 16;
}

namespace SettingsSchema {

enum class Type {
    NameList,      // an array of non-empty strings
    Address,       // "*" or an IP address literal
    Integer,       // a whole JSON number from min to max
    Boolean,
    SecretTable,   // an object of names and non-empty strings
    Object,        // an object of the keys whose parent it is
    Path           // a non-empty string naming a file
};

// One key. `fallback` is what ServerSettings holds when the key is left out
// or its value cannot be used: the default itself, or, where defaultText
// says that the server works it out when it starts, 0 (or -1).
struct Key
{
    const char* name;
    const char* parent;      // nullptr, or the object key holding this one
    Type type;
    qint64 min;
    qint64 max;
    qint64 fallback;
    const char* defaultText; // the README's default, when not `fallback` itself
    const char* zeroText;    // what 0 means, when 0 is in range and says more than a count
    const char* meaning;
    // Where an integer's value lands; nullptr for the keys read apart.
    void (*store)(ServerSettings& settings, qint64 value);
};

// Every key, in the order of the README's table and of the check.
const Key* keys(int* count);
const Key* find(const char* name, const char* parent = nullptr);

// The full name of a key: "tls.max_handshakes" for a nested one.
QString fullName(const Key& key);

// True when the library takes every key of `text` as written and can start
// with it as far as can be known without listening: the address parses, the
// TLS files can be read and the key belongs to its certificate. Otherwise
// *error names the first key at fault, and why.
bool check(const QByteArray& text, QString* error);
// The top-level keys of `text` that the library does not read at all.
QStringList unknownKeys(const QByteArray& text);

// The README's configuration table, in Markdown, one row per key.
QString markdownTable();
// Marks that enclose the table in the README.
extern const char* const TableBegin;
extern const char* const TableEnd;

}

#endif // SETTINGSSCHEMA_H
