#include "hostconfig.h"

#include "settings/settingsschema.h"

// The keys, their ranges and the check itself are the library's own.
namespace HostConfig {

bool check(const QByteArray& text, QString* error)
{
    return SettingsSchema::check(text, error);
}

QStringList unknownKeys(const QByteArray& text)
{
    return SettingsSchema::unknownKeys(text);
}

}
