#include "common/log/logfilebackend.h"

#include "common/clock.h"
#include "common/log/writeall.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <boost/filesystem/path.hpp>
#include <boost/log/keywords/max_size.hpp>
#include <boost/log/keywords/min_free_space.hpp>
#include <boost/log/keywords/target.hpp>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;

LogFileBackend::LogFileBackend(const Parameters &parameters)
    : m_parameters(parameters)
    , m_pattern(QFile::encodeName(parameters.directory + QLatin1Char('/') + parameters.programName
                                  + QStringLiteral("__%Y%m%d_%2N.log")))
{
    // The collector counts the files it was given, which the current file
    // is never among: room for a whole current file is kept aside, so that
    // all the files together, the current one too, stay within the bound.
    m_collector = sinks::file::make_collector(
            keywords::target = QFile::encodeName(parameters.directory).toStdString(),
            keywords::max_size = static_cast<uintmax_t>(
                    std::max<qint64>(0, parameters.maxTotalSize - parameters.rotationSize)),
            keywords::min_free_space = 0);
    // The files of earlier runs count towards the total size, the oldest
    // of them go first.
    m_collector->scan_for_files(sinks::file::scan_matching, boost::filesystem::path(m_pattern.toStdString()),
                                nullptr);
}

LogFileBackend::~LogFileBackend()
{
    closeFile();
}

QString LogFileBackend::fileName(const QDate &date, int number) const
{
    return QStringLiteral("%1/%2__%3_%4.log")
            .arg(m_parameters.directory, m_parameters.programName, date.toString(QStringLiteral("yyyyMMdd")))
            .arg(number, 2, 10, QLatin1Char('0'));
}

int LogFileBackend::highestNumber() const
{
    // Whatever has a log file's name counts, a directory or a link too: its
    // name cannot be made again.
    const QRegularExpression pattern(QLatin1Char('^') + QRegularExpression::escape(m_parameters.programName)
                                     + QStringLiteral("__\\d{8}_(\\d+)\\.log$"));
    const QStringList names = QDir(m_parameters.directory)
                                      .entryList({m_parameters.programName + QStringLiteral("__*.log")},
                                                 QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    int highest = -1;
    for (const QString &name : names) {
        const QRegularExpressionMatch match = pattern.match(name);
        bool ok = false;
        const int number = match.hasMatch() ? match.captured(1).toInt(&ok) : -1;
        if (ok)
            highest = std::max(highest, number);
    }
    return highest;
}

bool LogFileBackend::openFile(const QDate &today, int &error)
{
    // The directory may have gone since the start; its making fails on a
    // card that takes nothing, and then the open says why.
    QDir().mkpath(m_parameters.directory);
    for (;;) {
        const int number = std::max(m_nextNumber, highestNumber() + 1);
        const QString path = fileName(today, number);
        // Readable by its owner only: what the device logged is nobody
        // else's to read, whatever the umask.
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == EEXIST) {
            // Made by somebody else since the directory was read.
            m_nextNumber = number + 1;
            continue;
        }
        if (fd < 0) {
            error = errno;
            return false;
        }
        m_fd = fd;
        m_path = path;
        m_date = today;
        m_size = 0;
        m_nextNumber = number + 1;
        return true;
    }
}

void LogFileBackend::closeFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void LogFileBackend::leaveFile()
{
    if (m_path.isEmpty())
        return;
    struct stat status {};
    if (::stat(QFile::encodeName(m_path).constData(), &status) == 0 && S_ISREG(status.st_mode)) {
        try {
            m_collector->store_file(boost::filesystem::path(QFile::encodeName(m_path).toStdString()));
        } catch (const std::exception &) {
            // The file stays outside the bound of the total size.
        }
    }
    m_path.clear();
}

void LogFileBackend::failed(int error)
{
    if (!m_failing) {
        m_failing = true;
        m_retryDelay = m_parameters.retryFirstMsecs;
        std::fprintf(stderr,
                     "Log file in \"%s\" cannot be made (%s): lines go to standard output only; tried again "
                     "after %g s, then after waits that double up to %g s\n",
                     QFile::encodeName(m_parameters.directory).constData(), std::strerror(error),
                     double(m_retryDelay) / 1000, double(m_parameters.retryMaxMsecs) / 1000);
    } else {
        m_retryDelay = std::min(2 * m_retryDelay, m_parameters.retryMaxMsecs);
    }
    m_nextTry = Clock::steadyMsecs() + m_retryDelay;
}

void LogFileBackend::consume(const boost::log::record_view &, const string_type &line)
{
    const QDate today = Clock::now().date();
    const qint64 size = qint64(line.size()) + 1;
    if (m_fd >= 0 && m_size > 0 && (m_size + size > m_parameters.rotationSize || m_date != today)) {
        closeFile();
        leaveFile();
    }
    if (m_fd < 0) {
        if (m_failing && Clock::steadyMsecs() < m_nextTry)
            return;
        int error = 0;
        if (!openFile(today, error)) {
            failed(error);
            return;
        }
        m_failing = false;
    }
    const std::string text = line + '\n';
    if (!writeAll(m_fd, text.data(), text.size())) {
        // The file stays the current one, and the next line is tried on
        // it: a write that fails takes no number and no inode. What the
        // write left of its line goes, so that the lines stay whole.
        if (!m_writeFailing)
            std::fprintf(stderr, "Log file \"%s\" cannot be written (%s): lines go to standard output only\n",
                         QFile::encodeName(m_path).constData(), std::strerror(errno));
        m_writeFailing = true;
        (void)::ftruncate(m_fd, m_size);
        return;
    }
    m_size += size;
    m_writeFailing = false;
}
