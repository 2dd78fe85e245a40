/*
 * Picks an event dispatcher by name and puts it in place through an environment variable or
 * QCoreApplication. choose() settles the kind, with fromName() accepting only names this build
 * supports, and install() acts on it. That has to happen before the QCoreApplication is made,
 * because its constructor creates a dispatcher if none is set.
 */
#include "eventdispatcherchoice.h"
#include "epolleventdispatcher.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>

#include <cstdio>
#include <cstring>

namespace {
bool fromName(const QString& text, EventDispatcherChoice::Kind* kind)
{
    const QString name = text.trimmed().toLower();
#ifdef Q_OS_LINUX
    if (name == QLatin1String("epoll")) {
        *kind = EventDispatcherChoice::Epoll;
        return true;
    }
#endif
#if defined(Q_OS_UNIX)
    if (name == QLatin1String("unix")) {
        *kind = EventDispatcherChoice::Unix;
        return true;
    }
#endif
    if (name == QLatin1String("glib")) {
        *kind = EventDispatcherChoice::Glib;
        return true;
    }
    return false;
}
}

EventDispatcherChoice::Kind EventDispatcherChoice::platformDefault()
{
#ifdef Q_OS_LINUX
    return Epoll;
#else
    // Elsewhere "glib" means whatever Qt picks on its own.
    return Glib;
#endif
}

QString EventDispatcherChoice::name(Kind kind)
{
    switch (kind) {
    case Unix:
        return QStringLiteral("unix");
    case Epoll:
        return QStringLiteral("epoll");
    case Glib:
        break;
    }
    return QStringLiteral("glib");
}

QString EventDispatcherChoice::names()
{
#ifdef Q_OS_LINUX
    return QStringLiteral("epoll|unix|glib");
#elif defined(Q_OS_UNIX)
    return QStringLiteral("unix|glib");
#else
    return QStringLiteral("glib");
#endif
}

bool EventDispatcherChoice::choose(int argc, char** argv, Kind* kind, QString* error)
{
    QString given;
    bool fromArguments = false;
    for (int i = 1; i < argc; ++i) {
        // Nothing after a bare "--" is taken as an option.
        if (std::strcmp(argv[i], "--") == 0)
            break;
        if (std::strcmp(argv[i], "--dispatcher") == 0 && i + 1 < argc) {
            // Advancing i keeps the value from being scanned as an option. If the option is
            // repeated, the last one wins.
            given = QString::fromLocal8Bit(argv[++i]);
            fromArguments = true;
        } else if (std::strncmp(argv[i], "--dispatcher=", 13) == 0) {
            // 13 is the length of "--dispatcher=", so "--dispatcher=epoll" leaves "epoll".
            given = QString::fromLocal8Bit(argv[i] + 13);
            fromArguments = true;
        }
    }
    if (!fromArguments) {
        given = QString::fromLocal8Bit(qgetenv("ZQNET_DISPATCHER"));
        // An unset and an empty variable both mean the default, while an empty value on the
        // command line is rejected as an unknown name.
        if (given.isEmpty()) {
            *kind = platformDefault();
            return true;
        }
    }
    if (fromName(given, kind))
        return true;
    if (error)
        *error = QStringLiteral("%1 dispatcher \"%2\" is not one of %3")
                     .arg(fromArguments ? QStringLiteral("--dispatcher:") : QStringLiteral("ZQNET_DISPATCHER:"),
                          given, names());
    return false;
}

void EventDispatcherChoice::install(Kind kind)
{
    switch (kind) {
    case Glib:
        // An inherited QT_NO_GLIB would keep Qt from using GLib.
        qunsetenv("QT_NO_GLIB");
        break;
    case Unix:
        qputenv("QT_NO_GLIB", "1");
        break;
    case Epoll:
#ifdef Q_OS_LINUX
    {
        EpollEventDispatcher* dispatcher = new EpollEventDispatcher;
        if (dispatcher->isValid()) {
            // The application takes it over and deletes it.
            QCoreApplication::setEventDispatcher(dispatcher);
        } else {
            // Without its descriptors the epoll dispatcher cannot run, so Qt is steered to its
            // UNIX one. The caller's kind stays Epoll.
            delete dispatcher;
            qputenv("QT_NO_GLIB", "1");
        }
    }
#endif
        break;
    }
}

bool EventDispatcherChoice::installChosen(int argc, char** argv, Kind* chosen)
{
    Kind kind = platformDefault();
    QString error;
    // On failure nothing is installed and *chosen is left untouched.
    if (!choose(argc, argv, &kind, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return false;
    }
    install(kind);
    if (chosen)
        *chosen = kind;
    return true;
}
