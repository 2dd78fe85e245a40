// The library's log lines: the function's name, a line break, then the text.
#ifndef LOGLINE_H
#define LOGLINE_H

#include <QtCore/QDebug>
#include <QtCore/QMessageLogger>

// Each returns a stream of the given level that already holds the name of
// `function` and the line break; the caller streams the text, and the line
// is written when the last copy of the stream goes. The lines stay in the
// default category and carry no file, line or function context, so Qt's
// default message pattern renders them as their bare text.
namespace LogLine {

inline QDebug started(QDebug stream, const char* function)
{
    stream << function << "\n";
    return stream;
}

inline QDebug debug(const char* function)
{
    return started(QMessageLogger().debug(), function);
}

inline QDebug warning(const char* function)
{
    return started(QMessageLogger().warning(), function);
}

inline QDebug critical(const char* function)
{
    return started(QMessageLogger().critical(), function);
}

} // namespace LogLine

#endif // LOGLINE_H
