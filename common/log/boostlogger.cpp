#include "common/log/boostlogger.h"

#include "common/log/logfilebackend.h"
#include "common/log/writeall.h"
#include "common/privatefile.h"
#include "common/settings/settingsfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;
using boost::log::trivial::severity_level;

namespace {

// The built-in rotation, written back for a key that reads 0.
constexpr int kBuiltInMaxFiles = 100;
constexpr int kBuiltInFileSize = 10485760;
constexpr int kBuiltInTotalSize = 146800640;

} // namespace

int BoostLogger::rotation_max_files = kBuiltInMaxFiles;
int BoostLogger::rotation_file_size = kBuiltInFileSize;
int BoostLogger::rotation_max_total_size = kBuiltInTotalSize;
int BoostLogger::file_retry_first_msecs = 4000;
int BoostLogger::file_retry_max_msecs = 300000;

namespace {

const char kLineFormat[] = "[%TimeStamp%]\t%Message%";

struct LogLocation
{
    QString directory;
    QString programName;
};

LogLocation &logLocation()
{
    static LogLocation location;
    return location;
}

QString executableName()
{
    // applicationFilePath() would warn without an application object, and a
    // warning here would re-enter the logger while it is being made.
    if (QCoreApplication::instance())
        return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    return QString::fromLocal8Bit(program_invocation_short_name);
}

// A message that arrives on a thread while that thread is already inside the
// logger (Qt warning about something the logger itself did) cannot go through
// Boost.Log again; it goes to standard error as it is.
thread_local int t_depth = 0;

// The process's logger once boostLoggerMessageHandler has made it.
std::atomic<BoostLogger *> g_logger{nullptr};

struct DepthGuard
{
    DepthGuard() { ++t_depth; }
    ~DepthGuard() { --t_depth; }
};

void writeRaw(const QString &message)
{
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

int readRotationKey(const SettingsFile &settings, const SettingKey<int> &key, int builtIn, SettingsChange *change)
{
    const int value = settings.value(key);
    if (value == 0)
        change->set(key, builtIn);
    return value;
}

} // namespace

class BoostLoggerPrivate
{
public:
    using FileSink = sinks::synchronous_sink<LogFileBackend>;
    using ConsoleSink = sinks::synchronous_sink<sinks::text_ostream_backend>;

    void addFileSink(const QString &directory, const QString &programName);
    void addConsoleSink();
    void write(severity_level level, const char *tag, const QString &message);
    void writeBetweenLines(int descriptor, const QByteArray &lines);

    logging::sources::severity_logger_mt<severity_level> m_logger;
    boost::shared_ptr<FileSink> m_fileSink;
    boost::shared_ptr<ConsoleSink> m_consoleSink;
    QString m_setupProblem;
    QStringList m_notices;
};

void BoostLoggerPrivate::addFileSink(const QString &directory, const QString &programName)
{
    if (!QDir().mkpath(directory)) {
        m_setupProblem = QStringLiteral("Could not create log directory \"%1\", logging to standard output only")
                                 .arg(directory);
        return;
    }

    try {
        LogFileBackend::Parameters parameters;
        parameters.directory = directory;
        parameters.programName = programName;
        parameters.rotationSize = BoostLogger::rotation_file_size;
        parameters.maxTotalSize = BoostLogger::rotation_max_total_size;
        parameters.retryFirstMsecs = BoostLogger::file_retry_first_msecs;
        parameters.retryMaxMsecs = BoostLogger::file_retry_max_msecs;
        auto backend = boost::make_shared<LogFileBackend>(parameters);

        // What the device logged is nobody else's to read, whatever the
        // umask: the files of earlier runs are restricted once (a new file
        // is made so).
        const QString nameFilter = programName + QStringLiteral("_*.log");
        for (const QFileInfo &earlier : QDir(directory).entryInfoList({nameFilter}, QDir::Files | QDir::Hidden)) {
            QString notice;
            tightenPrivateFile(earlier.absoluteFilePath(), &notice);
            if (!notice.isEmpty())
                m_notices.append(notice);
        }

        auto sink = boost::make_shared<FileSink>(backend);
        sink->set_formatter(logging::parse_formatter(kLineFormat));
        // Nothing the file backend runs into (the collector's removals) may
        // take the console down with it or throw into the caller of
        // qDebug(); it is told once on standard error.
        sink->set_exception_handler([where = QFile::encodeName(directory)] {
            static std::atomic_bool told{false};
            try {
                throw;
            } catch (const std::exception &e) {
                if (!told.exchange(true))
                    std::fprintf(stderr,
                                 "Log file cannot be written: %s (log directory \"%s\"); the lines it misses go to "
                                 "standard output only\n",
                                 e.what(), where.constData());
            } catch (...) {
            }
        });
        logging::core::get()->add_sink(sink);
        m_fileSink = sink;
    } catch (const std::exception &e) {
        m_setupProblem = QStringLiteral("Could not set up the log file in \"%1\" (%2), logging to standard output only")
                                 .arg(directory, QString::fromLocal8Bit(e.what()));
    }
}

void BoostLoggerPrivate::addConsoleSink()
{
    auto backend = boost::make_shared<sinks::text_ostream_backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::cout, boost::null_deleter()));
    backend->auto_flush(false);
    auto sink = boost::make_shared<ConsoleSink>(backend);
    sink->set_formatter(logging::parse_formatter(kLineFormat));
    logging::core::get()->add_sink(sink);
    m_consoleSink = sink;
}

void BoostLoggerPrivate::write(severity_level level, const char *tag, const QString &message)
{
    logging::record record = m_logger.open_record(keywords::severity = level);
    if (!record)
        return;
    logging::record_ostream stream(record);
    stream << tag << message.toLocal8Bit().constData();
    stream.flush();
    m_logger.push_record(boost::move(record));
}

void BoostLoggerPrivate::writeBetweenLines(int descriptor, const QByteArray &lines)
{
    // The sink's own lock, which every record written to standard output
    // takes: its buffer ends at a line's end whenever the lock is free.
    auto backend = m_consoleSink->locked_backend();
    backend->flush();
    // A failing output loses what it was given, as the program's own
    // writes would have.
    (void)writeAll(descriptor, lines.constData(), std::size_t(lines.size()));
}

void BoostLogger::setFileRotationParams(int maxFiles, int fileSize, int maxTotalSize)
{
    if (maxFiles > 0)
        rotation_max_files = maxFiles;
    if (fileSize > 0)
        rotation_file_size = fileSize;
    if (maxTotalSize > 0)
        rotation_max_total_size = maxTotalSize;
}

void BoostLogger::setLogLocation(const QString &directory, const QString &programName)
{
    logLocation().directory = directory;
    logLocation().programName = programName;
}

void BoostLogger::applyRotationSettings()
{
    SettingsFile settings;
    SettingsChange builtIn;
    const int maxFiles = readRotationKey(settings, SettingKeys::kMaxLogFilesNum, kBuiltInMaxFiles, &builtIn);
    const int fileSize = readRotationKey(settings, SettingKeys::kMaxLogFileSize, kBuiltInFileSize, &builtIn);
    const int totalSize = readRotationKey(settings, SettingKeys::kMaxLogsSize, kBuiltInTotalSize, &builtIn);
    if (!builtIn.isEmpty())
        settings.save(builtIn, SettingsFile::Keep);
    // The values as read: the logger keeps its built-in ones for a 0.
    setFileRotationParams(maxFiles, fileSize, totalSize);
}

void BoostLogger::install(const QString &logDirectory, const QString &programName)
{
    applyRotationSettings();
    setLogLocation(logDirectory, programName);
    qInstallMessageHandler(boostLoggerMessageHandler);
}

BoostLogger::BoostLogger()
    : d(new BoostLoggerPrivate)
{
    const LogLocation &location = logLocation();
    const QString directory = location.directory.isEmpty()
            ? QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
            : location.directory;
    const QString programName = location.programName.isEmpty() ? executableName()
                                                                : location.programName;

    auto core = logging::core::get();
    // Nothing the logging library runs into may escape through a Qt message
    // call on some worker thread.
    core->set_exception_handler(logging::make_exception_suppressor());

    d->addFileSink(directory, programName);
    d->addConsoleSink();
    logging::add_common_attributes();

    if (!SettingsFile().value(SettingKeys::kIsDebug)) {
        core->set_filter(logging::trivial::severity >= logging::trivial::info);
        // Lines logged through qCDebug are then not even formatted.
        QLoggingCategory::defaultCategory()->setEnabled(QtDebugMsg, false);
    }

    if (!d->m_setupProblem.isEmpty())
        d->write(logging::trivial::warning, "[WARNING]\t", d->m_setupProblem);
    for (const QString &notice : qAsConst(d->m_notices))
        d->write(logging::trivial::info, "[INFO]\t", notice);
}

BoostLogger::~BoostLogger() = default;

void BoostLogger::writeBetweenLogLines(int descriptor, const QByteArray &lines)
{
    BoostLogger *const logger = g_logger.load();
    if (logger)
        logger->d->writeBetweenLines(descriptor, lines);
    else
        // A failing output loses what it was given, as the program's own
    // writes would have.
    (void)writeAll(descriptor, lines.constData(), std::size_t(lines.size()));
}

void BoostLogger::messageHandler(QtMsgType type, const QMessageLogContext &context,
                                 const QString &message)
{
    Q_UNUSED(context)

    severity_level level;
    const char *tag;
    switch (type) {
    case QtDebugMsg:
        level = logging::trivial::debug;
        tag = "[DEBUG]\t";
        break;
    case QtInfoMsg:
        level = logging::trivial::info;
        tag = "[INFO]\t";
        break;
    case QtWarningMsg:
        // Qt warns this way about timers touched from the RPC worker threads;
        // the warning is noise for the log and must not stop the daemon.
        if (message.contains(QLatin1String("startTimer")))
            return;
        level = logging::trivial::warning;
        tag = "[WARNING]\t";
        break;
    case QtCriticalMsg:
        level = logging::trivial::error;
        tag = "[ERROR]\t";
        break;
    case QtFatalMsg:
        level = logging::trivial::fatal;
        tag = "[FATAL]\t";
        break;
    default:
        return;
    }

    d->write(level, tag, message);

    if (type == QtFatalMsg) {
        // The file sink has flushed already; standard output is buffered.
        d->m_consoleSink->flush();
        std::fflush(stdout);
        std::abort();
    }
}

void boostLoggerMessageHandler(QtMsgType type, const QMessageLogContext &context,
                               const QString &message)
{
    if (t_depth > 0) {
        writeRaw(message);
        if (type == QtFatalMsg)
            std::abort();
        return;
    }
    DepthGuard guard;
    // Made once, thread-safely, by the first message; never destroyed, so
    // that messages during the process's own shutdown still have sinks.
    static BoostLogger *const logger = [] {
        auto *made = new BoostLogger;
        g_logger = made;
        return made;
    }();
    logger->messageHandler(type, context, message);
}
