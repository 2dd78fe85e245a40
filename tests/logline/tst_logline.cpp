// The library's log line helper renders each line exactly as the hand-built
// stream `QMessageLogger().<level>() << "Function" << "\n" << ...` does,
// under Qt's default message pattern.
#include "common/logline.h"
#include "common/peertext.h"
#include "common/repeatlimiter.h"

#include <QtNetwork/QAbstractSocket>
#include <QtTest/QtTest>

namespace {

struct Rendered
{
    QtMsgType type;
    QString category;
    bool hasContext;
    QString line;
};

// Filled by record() and emptied by init() before each row, so indexes count from the first
// message of the current row.
QList<Rendered> g_rendered;

// The context is only lent for the call, so the category is copied and the line rendered at once.
// A null category becomes an empty string.
void record(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    g_rendered.append({type, QString::fromLatin1(context.category),
                       context.file || context.line || context.function,
                       qFormatLogMessage(type, context, text)});
}

enum Level { Debug, Warning, Critical };

// Copies of a QDebug share one stream, and the message is sent when the last copy goes. Returning
// the stream therefore keeps the line open for the caller's items.
QDebug handBuilt(Level level, const char* function)
{
    QDebug stream = level == Debug     ? QMessageLogger().debug()
                    : level == Warning ? QMessageLogger().warning()
                                       : QMessageLogger().critical();
    // QDebug adds a space after each item, so the line begins with the name, a space, the newline
    // and another space.
    stream << function << "\n";
    return stream;
}

QDebug helper(Level level, const char* function)
{
    switch (level) {
    case Debug:
        return LogLine::debug(function);
    case Warning:
        return LogLine::warning(function);
    case Critical:
        break;
    }
    return LogLine::critical(function);
}

// The kinds of items the library streams after the function's name.
enum Items {
    TextAndNumber,     // "Server started. Listening to port " << port
    NumberFirst,       // id << " Disconnected"
    QuotedString,      // << QString
    PeerSupplied,      // << PeerText(...)
    Utf8Bytes,         // << text.toUtf8().constData()
    SocketError,       // << QAbstractSocket::SocketError
    WithHeldRepeats,   // RepeatLimiter::appendHeld
    Nothing,
};

// The stream is taken by value and the caller passes a temporary, so the message has been sent by
// the end of the calling statement.
void streamItems(QDebug line, Items items)
{
    switch (items) {
    case TextAndNumber:
        line << "Server started. Listening to port " << quint16(9090);
        break;
    case NumberFirst:
        line << 17 << " Disconnected";
        break;
    case QuotedString:
        // QDebug quotes and escapes a QString but writes a const char* as it is, so this item
        // shows whether the quoting settings agree.
        line << "Could not start server: " << QStringLiteral("bad \"address\"\n");
        break;
    case PeerSupplied:
        line << "Unknown client with IP:" << PeerText(QString(300, QLatin1Char('x')));
        break;
    case Utf8Bytes:
        // Streamed as const char*, so no quotes are added. The temporary byte array lives until
        // the end of the statement, long enough to be read.
        line << QStringLiteral("closed; its last warning was repeated %1 more times")
                    .arg(3).toUtf8().constData();
        break;
    case SocketError:
        line << "zqClientSession::slotErrorHandle: " << QAbstractSocket::RemoteHostClosedError;
        break;
    case WithHeldRepeats: {
        // Local to the call, so both lines see a limiter with the same history: three admit()
        // calls under the same interval.
        RepeatLimiter limiter;
        limiter.setInterval(60000);
        limiter.admit();
        limiter.admit();
        limiter.admit();
        line << "refused upload of " << qint64(1) << " bytes: " << QStringLiteral("too big");
        limiter.appendHeld(line, QStringLiteral("(repeated %1 times since the last warning)"));
        break;
    }
    case Nothing:
        break;
    }
}

} // namespace

// Needed before Level and Items can be test columns. The macro specialises a Qt template, so it
// stands outside the unnamed namespace.
Q_DECLARE_METATYPE(Level)
Q_DECLARE_METATYPE(Items)

class tst_LogLine : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init() { g_rendered.clear(); }
    void sameAsHandBuilt_data();
    void sameAsHandBuilt();
    void rendersBareText();

private:
    QtMessageHandler m_previous = nullptr;
};

void tst_LogLine::initTestCase()
{
    // Qt's default pattern, whatever QT_MESSAGE_PATTERN says.
    qSetMessagePattern(QStringLiteral("%{if-category}%{category}: %{endif}%{message}"));
    // From here on every message in the process lands in g_rendered, so a stray one would upset
    // the size checks below.
    m_previous = qInstallMessageHandler(&record);
}

void tst_LogLine::cleanupTestCase()
{
    // Puts the earlier handler back, so later messages no longer go to record().
    qInstallMessageHandler(m_previous);
}

void tst_LogLine::sameAsHandBuilt_data()
{
    QTest::addColumn<Level>("level");
    QTest::addColumn<Items>("items");

    const struct { const char* name; Level level; } levels[] = {
        {"debug", Debug}, {"warning", Warning}, {"critical", Critical}};
    const struct { const char* name; Items items; } kinds[] = {
        {"text and number", TextAndNumber}, {"number first", NumberFirst},
        {"quoted string", QuotedString},    {"peer text", PeerSupplied},
        {"utf-8 bytes", Utf8Bytes},         {"socket error", SocketError},
        {"held repeats", WithHeldRepeats},  {"nothing after the name", Nothing}};
    // Crosses 3 levels with 8 kinds into 24 rows, named like "debug, number first".
    for (const auto& level : levels) {
        for (const auto& kind : kinds)
            QTest::addRow("%s, %s", level.name, kind.name) << level.level << kind.items;
    }
}

void tst_LogLine::sameAsHandBuilt()
{
    QFETCH(Level, level);
    QFETCH(Items, items);

    // The hand-built line must go first, as it is read back below as index 0.
    streamItems(handBuilt(level, "QNetTcpServer::slotMsgReceived"), items);
    streamItems(helper(level, "QNetTcpServer::slotMsgReceived"), items);

    // Checked before at() is used, and it also proves that each way sends exactly one message.
    QCOMPARE(g_rendered.size(), 2);
    const Rendered& before = g_rendered.at(0);
    const Rendered& after = g_rendered.at(1);
    QCOMPARE(int(after.type), int(before.type));
    QCOMPARE(after.category, before.category);
    QCOMPARE(after.hasContext, before.hasContext);
    QCOMPARE(after.line, before.line);
    // Stops at the newline because QDebug drops a trailing space when it sends: with Nothing
    // streamed, the line ends right there.
    QVERIFY(after.line.startsWith(QStringLiteral("QNetTcpServer::slotMsgReceived \n")));
}

// The lines stay in the default category with no context, so the default
// pattern adds nothing to them.
void tst_LogLine::rendersBareText()
{
    LogLine::debug("QNetTcpServer::Begin") << "Server started. Listening to port " << quint16(9090);
    LogLine::warning("zqClientSession::disconnect") << 17 << " Disconnected";
    QCOMPARE(g_rendered.size(), 2);
    QCOMPARE(g_rendered.at(0).type, QtDebugMsg);
    // Qt leaves the category of a default logger unset; "default" is its name.
    QVERIFY2(g_rendered.at(0).category.isEmpty() || g_rendered.at(0).category == QLatin1String("default"),
             qPrintable(g_rendered.at(0).category));
    QVERIFY(!g_rendered.at(0).hasContext);
    // Two spaces stand before 9090: one ends the text itself and QDebug adds the other.
    QCOMPARE(g_rendered.at(0).line,
             QStringLiteral("QNetTcpServer::Begin \n Server started. Listening to port  9090"));
    QCOMPARE(g_rendered.at(1).type, QtWarningMsg);
    QCOMPARE(g_rendered.at(1).line, QStringLiteral("zqClientSession::disconnect \n 17  Disconnected"));
}

QTEST_GUILESS_MAIN(tst_LogLine)
#include "tst_logline.moc"
