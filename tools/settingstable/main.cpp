// zqnet-settings-table: prints the README's configuration table from the
// settings schema, checks README.md against it (--check FILE) or writes it
// into README.md between its marks (--write FILE).
#include "settings/settingsschema.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QStringList>

#include <cstdio>

namespace {
// The text between the marks, and where it lies; false when the marks are
// missing.
bool tableIn(const QString& text, int* from, int* to)
{
    const QString begin = QString::fromLatin1(SettingsSchema::TableBegin);
    const int b = text.indexOf(begin);
    const int e = text.indexOf(QString::fromLatin1(SettingsSchema::TableEnd));
    if (b < 0 || e < b)
        return false;
    *from = b + begin.size() + 1;
    *to = e;
    return *from <= *to;
}

// The first line in which the two differ, for the message.
QString firstDifference(const QString& found, const QString& wanted)
{
    const QStringList a = found.split(QLatin1Char('\n'));
    const QStringList b = wanted.split(QLatin1Char('\n'));
    for (int i = 0; i < qMax(a.size(), b.size()); ++i) {
        const QString x = a.value(i), y = b.value(i);
        if (x != y)
            return QStringLiteral("row %1 of the table:\n  README: %2\n  schema: %3").arg(i + 1).arg(x, y);
    }
    return QString();
}
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString table = SettingsSchema::markdownTable();
    if (args.isEmpty()) {
        std::fputs(table.toUtf8().constData(), stdout);
        return 0;
    }
    if (args.size() != 2 || (args[0] != QLatin1String("--check") && args[0] != QLatin1String("--write"))) {
        std::fprintf(stderr, "usage: zqnet-settings-table [--check README.md | --write README.md]\n");
        return 2;
    }
    QFile file(args[1]);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "zqnet-settings-table: cannot read %s: %s\n", qPrintable(args[1]),
                     qPrintable(file.errorString()));
        return 2;
    }
    QString text = QString::fromUtf8(file.readAll());
    file.close();
    int from = 0, to = 0;
    if (!tableIn(text, &from, &to)) {
        std::fprintf(stderr, "zqnet-settings-table: %s has no configuration table between the lines\n%s\n%s\n",
                     qPrintable(args[1]), SettingsSchema::TableBegin, SettingsSchema::TableEnd);
        return 1;
    }
    const QString found = text.mid(from, to - from);
    if (args[0] == QLatin1String("--check")) {
        if (found == table)
            return 0;
        std::fprintf(stderr,
                     "zqnet-settings-table: the configuration table of %s differs from the settings schema at %s\n"
                     "Run zqnet-settings-table --write %s after changing src/settings/settingsschema.cpp.\n",
                     qPrintable(args[1]), qPrintable(firstDifference(found, table)), qPrintable(args[1]));
        return 1;
    }
    text.replace(from, to - from, table);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0) {
        std::fprintf(stderr, "zqnet-settings-table: cannot write %s\n", qPrintable(args[1]));
        return 2;
    }
    return 0;
}
