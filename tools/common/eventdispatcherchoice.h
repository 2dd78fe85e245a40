// Which event dispatcher a program's main thread runs: Qt's GLib one, Qt's
// own UNIX one, or EpollEventDispatcher (Linux only). Chosen by the command
// line's --dispatcher NAME (or --dispatcher=NAME), else by the environment
// variable ZQNET_DISPATCHER, else the platform's default; installed before
// the program makes its QCoreApplication.
#ifndef EVENTDISPATCHERCHOICE_H
#define EVENTDISPATCHERCHOICE_H

#include <QtCore/QString>

class EventDispatcherChoice
{
public:
    enum Kind { Glib, Unix, Epoll };

    // The choice the arguments and the environment make; false, with the
    // reason, for a name that is unknown or not available on this platform.
    static bool choose(int argc, char** argv, Kind* kind, QString* error);
    // Call before the QCoreApplication exists.
    static void install(Kind kind);
    // choose() and install() for a benchmark's main(): false, with the reason
    // on standard error, when the choice is not usable.
    static bool installChosen(int argc, char** argv, Kind* chosen = nullptr);
    static Kind platformDefault();
    static QString name(Kind kind);
    // The names this build accepts, separated by "|".
    static QString names();
};

#endif // EVENTDISPATCHERCHOICE_H
