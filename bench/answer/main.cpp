// The memory the server client of an update run takes to read a screen
// answer: a KivaraApi over the run's KNetworkAccessManager on a thread of
// its own named "updater", as in a run, asks a server on 127.0.0.1 (a
// thread of the driver's) for the screen information; the answer is a
// product whose content list makes it 1 and 15 MiB long. The measure ends
// when the client hands on what it read (fetchedProductInfo), and the
// reply read goes with the manager before the next size.
//
// Prints, per size:
//   answer memory size=<MiB>MiB idle_rss=<MiB> peak_above_idle=<MiB> per_mib=<MiB> peak_anon_above_idle=<MiB>
//
// peak_above_idle is the process's highest resident set (VmHWM, reset
// before each read through /proc/self/clear_refs) above its resident set
// before the read; per_mib is that over the answer's size. The server's
// copy of the answer is made before the idle figure is taken.
// peak_anon_above_idle is the highest RssAnon sampled every millisecond,
// above RssAnon before the read: a cross-check where VmHWM cannot be reset.

#include "bench/support/drivers.h"
#include "bench/support/memorysampler.h"
#include "bench/support/screenanswer.h"
#include "common/settings/settingsfile.h"
#include "serversync/kivaraapi.h"
#include "serversync/knetworkaccessmanager.h"
#include "store/datamanager.h"
#include "store/migrations.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSettings>
#include <QSqlDatabase>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace {

using bench::kScreenCode;

constexpr int kTimeoutMs = 120000;

struct Options
{
    QString workDirectory;
    std::vector<int> sizesMib{1, 15};
};

bool parseOptions(const QCoreApplication &app, Options &options)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Memory of reading a screen answer"));
    parser.addHelpOption();
    const QCommandLineOption workDirectory = bench::workDirectoryOption(QStringLiteral("the store is"));
    const QCommandLineOption sizes(QStringLiteral("sizes-mib"),
                                   QStringLiteral("Sizes of the answer, comma-separated (default 1,15)."),
                                   QStringLiteral("MiB,..."), QStringLiteral("1,15"));
    parser.addOptions({workDirectory, sizes});
    parser.process(app);
    options.workDirectory = parser.value(workDirectory);
    options.sizesMib.clear();
    for (const QString &text : parser.value(sizes).split(QLatin1Char(','))) {
        bool valid = false;
        const int mib = text.toInt(&valid);
        // Below the client's cap of 16 MiB, which would refuse the answer.
        if (!valid || mib < 1 || mib > 15) {
            std::fprintf(stderr, "answer: invalid size %s\n", qPrintable(text));
            return false;
        }
        options.sizesMib.push_back(mib);
    }
    return !options.sizesMib.empty();
}

// A screen answer of about `size` bytes: a product whose content list holds
// as many videos as it takes, each with two links, as a server lists them.
QByteArray screenAnswer(qint64 size)
{
    QJsonArray content;
    qint64 estimate = 0;
    for (int id = 1; estimate < size; ++id) {
        const QString base = QStringLiteral("https://cdn.example.invalid/media/%1/video-%1").arg(id);
        const QJsonObject item{{QStringLiteral("id"), id},
                               {QStringLiteral("links"), QJsonArray{base + QStringLiteral("-a.m4v"),
                                                                    base + QStringLiteral("-b.m4v")}},
                               {QStringLiteral("checksum"), QStringLiteral("0123456789abcdef0123456789abcdef")},
                               {QStringLiteral("type"), 0},
                               {QStringLiteral("playorder"), id},
                               {QStringLiteral("name"), QStringLiteral("Video %1 of the showcase").arg(id)}};
        estimate += QJsonDocument(item).toJson(QJsonDocument::Compact).size() + 1;
        content.append(item);
    }
    return bench::screenAnswer(content);
}

// Answers every request on its connection with the answer it holds, in
// pieces as the socket drains, so the server holds no copy beyond its own.
class AnswerServer : public QObject
{
public:
    explicit AnswerServer(const QByteArray *answer)
        : m_answer(answer)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
    }

    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return m_server.serverPort(); }

private:
    void serve(QTcpSocket *socket)
    {
        auto request = std::make_shared<QByteArray>();
        auto sent = std::make_shared<qint64>(-1);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        auto pump = [this, socket, sent] {
            constexpr int piece = 64 * 1024;
            while (*sent >= 0 && *sent < m_answer->size() && socket->bytesToWrite() < 4 * piece) {
                const qint64 n = qMin<qint64>(piece, m_answer->size() - *sent);
                socket->write(m_answer->constData() + *sent, n);
                *sent += n;
            }
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, pump);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request, sent, pump] {
            *request += socket->readAll();
            const int end = request->indexOf("\r\n\r\n");
            if (end < 0 || *sent >= 0)
                return;
            const QByteArray lengthName("content-length:");
            qint64 length = 0;
            for (const QByteArray &line : request->left(end).split('\n'))
                if (line.trimmed().toLower().startsWith(lengthName))
                    length = line.trimmed().mid(lengthName.size()).trimmed().toLongLong();
            if (request->size() < end + 4 + length)
                return;
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                          "Content-Length: "
                          + QByteArray::number(m_answer->size()) + "\r\n\r\n");
            *sent = 0;
            pump();
        });
    }

    QTcpServer m_server;
    const QByteArray *m_answer;
};

// VmHWM starts again from the present resident set.
bool resetPeak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return bool(clear.flush());
}

// One screen request of a client on a thread named "updater"; whether the
// client read a product from the answer.
bool readOnce()
{
    bool read = false;
    QThread thread;
    thread.setObjectName(QStringLiteral("updater"));
    thread.start();
    QEventLoop loop;
    QObject context;
    context.moveToThread(&thread);
    QMetaObject::invokeMethod(&context, [&] {
        auto *manager = new KNetworkAccessManager;
        auto *api = new KivaraApi(manager);
        auto end = [&, manager](bool ok) {
            read = ok;
            manager->deleteLater();
            QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
        };
        QObject::connect(api, &KivaraApi::fetchedProductInfo, manager, [end] { end(true); });
        QObject::connect(api, &KivaraApi::failedProductInfoFetch, manager, [end] { end(false); });
        api->getScreenInfo(QLatin1String(kScreenCode));
    });
    QTimer::singleShot(kTimeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    thread.quit();
    thread.wait();
    return read;
}

void dropChatter(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "answer: %s\n", qPrintable(text));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(dropChatter);
    // As in the daemon unless "isDebug" is set: debug lines are not even formatted.
    QLoggingCategory::defaultCategory()->setEnabled(QtDebugMsg, false);
    Options options;
    if (!parseOptions(app, options))
        return 2;

    const bench::WorkDirectory work(options.workDirectory, QStringLiteral("answer"));
    const QString root = work.path();
    const QString dataHome = root + QStringLiteral("/data");
    const QString configHome = root + QStringLiteral("/config");
    for (const QString &path : {dataHome, configHome, root + QStringLiteral("/fs"), root + QStringLiteral("/home")})
        QDir().mkpath(path);
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome));
    qputenv("KIVOD_ROOT", QFile::encodeName(root + QStringLiteral("/fs")));
    qputenv("HOME", QFile::encodeName(root + QStringLiteral("/home")));
    qputenv("KIVOD_CONNECTIVITY", "test");
    QCoreApplication::setOrganizationName(QStringLiteral("Halvorn Lab"));
    QCoreApplication::setApplicationName(QStringLiteral("Kivara Service"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configHome);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
        db.setDatabaseName(dataHome + QStringLiteral("/data.sqlite"));
        if (!db.open() || !run_migrations(db)) {
            std::fprintf(stderr, "answer: cannot open the store\n");
            return 1;
        }
    }
    {
        DataManager store;
        store.setProductCode(QStringLiteral("42"));
        store.setShowcaseCode(QStringLiteral("17"));
        store.setScreenCode(QLatin1String(kScreenCode));
        store.setMainComputer(false);
    }

    QByteArray answer;
    QThread serverThread;
    serverThread.start();
    std::unique_ptr<AnswerServer> server;
    QObject serverContext;
    serverContext.moveToThread(&serverThread);
    quint16 port = 0;
    QMetaObject::invokeMethod(
        &serverContext,
        [&] {
            server = std::make_unique<AnswerServer>(&answer);
            if (server->listen())
                port = server->port();
        },
        Qt::BlockingQueuedConnection);
    if (port == 0) {
        std::fprintf(stderr, "answer: cannot listen on 127.0.0.1\n");
        return 1;
    }
    {
        // Through the daemon's own settings, which hold the file in memory.
        SettingsFile().save({{QStringLiteral("apiRoot"), QStringLiteral("http://127.0.0.1:%1/api/v4").arg(port)},
                             {QStringLiteral("apiToken"), QStringLiteral("bench")}});
    }

    // A first small read, so that what every later read shares (the
    // network stack, the store's connection) is in the idle figure.
    answer = screenAnswer(16 * 1024);
    int status = readOnce() ? 0 : 1;
    for (const int mib : options.sizesMib) {
        if (status != 0)
            break;
        answer = screenAnswer(qint64(mib) * 1024 * 1024);
        const double answerMib = answer.size() / (1024.0 * 1024.0);
        const long idleKb = bench::ownStatusKb("VmRSS");
        const long idleAnonKb = bench::ownStatusKb("RssAnon");
        if (!resetPeak()) {
            std::fprintf(stderr, "answer: cannot reset VmHWM\n");
            status = 1;
            break;
        }
        bench::AnonymousMemorySampler sampler;
        if (!readOnce()) {
            std::fprintf(stderr, "answer: the client read no product from the %d MiB answer\n", mib);
            status = 1;
            break;
        }
        const long peakAnonKb = sampler.stop();
        const long peakKb = bench::ownStatusKb("VmHWM");
        const double above = (peakKb - idleKb) / 1024.0;
        std::printf("answer memory size=%.1fMiB idle_rss=%.1fMiB peak_above_idle=%.1fMiB per_mib=%.1fMiB "
                    "peak_anon_above_idle=%.1fMiB\n",
                    answerMib, idleKb / 1024.0, above, above / answerMib,
                    std::max(0L, peakAnonKb - idleAnonKb) / 1024.0);
        std::fflush(stdout);
    }
    QMetaObject::invokeMethod(&serverContext, [&] { server.reset(); }, Qt::BlockingQueuedConnection);
    serverThread.quit();
    serverThread.wait();
    return status;
}
