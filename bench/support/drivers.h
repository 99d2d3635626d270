#pragma once

// What the benchmark drivers share: their common options, their work
// directory, the median of the rounds, the file they serve and the wait of
// their event loop.

#include <QByteArray>
#include <QCommandLineOption>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <cstdint>
#include <memory>
#include <vector>

namespace bench {

// --work-dir: where the driver makes `what` (default: a temporary directory).
inline QCommandLineOption workDirectoryOption(const QString &what)
{
    return QCommandLineOption(QStringLiteral("work-dir"),
                              QStringLiteral("Where %1 made (default: a temporary directory).").arg(what),
                              QStringLiteral("path"));
}

// --rounds: alternating rounds of the measured and its yardstick (default 3).
inline QCommandLineOption roundsOption(const QString &what)
{
    return QCommandLineOption(QStringLiteral("rounds"),
                              QStringLiteral("Alternating rounds of %1 (default 3).").arg(what),
                              QStringLiteral("count"), QStringLiteral("3"));
}

// The driver's own folder `name` below the work directory given, or below
// a temporary one that goes with the object when none was given.
class WorkDirectory
{
public:
    WorkDirectory(const QString &given, const QString &name)
    {
        QString root = given;
        if (root.isEmpty()) {
            // Not named after the application: "Kivara Service" has a blank,
            // which nginx's configuration would take as two words.
            m_temporary = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kivod-bench-XXXXXX"));
            root = m_temporary->path();
        }
        m_path = QDir(root).absoluteFilePath(name);
    }

    QString path() const { return m_path; }

private:
    std::unique_ptr<QTemporaryDir> m_temporary;
    QString m_path;
};

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Writes `size` incompressible bytes (a whole number of MiB) to path, in
// blocks; md5, when given, receives their lower-case hexadecimal MD5.
inline bool writeRandomFile(const QString &path, int64_t size, QString *md5 = nullptr)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QRandomGenerator random(20240607);
    QCryptographicHash hash(QCryptographicHash::Md5);
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (int64_t written = 0; written < size; written += block.size()) {
        random.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        if (file.write(block) != block.size())
            return false;
        if (md5)
            hash.addData(block);
    }
    if (md5)
        *md5 = QString::fromLatin1(hash.result().toHex());
    return file.flush();
}

// A field of a /proc/<pid>/status file in kB ("RssAnon", "VmRSS"); -1 when
// unreadable.
inline long procStatusKb(const std::string &statusFile, const std::string &field)
{
    std::ifstream status(statusFile);
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") != 0)
            continue;
        std::istringstream values(line.substr(field.size() + 1));
        long kb = -1;
        values >> kb;
        return kb;
    }
    return -1;
}

// The same of the driver's own process.
inline long ownStatusKb(const char *field)
{
    return procStatusKb("/proc/self/status", field);
}

// Spins the event loop until the condition holds (true) or the time is up.
template <typename Condition>
bool spinUntil(Condition condition, int timeoutMs = 30000)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.hasExpired(timeoutMs))
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

} // namespace bench
