// Content directories, download file names and the device files.

#include "store/datamanagerprivate.h"

#include "common/datahome.h"
#include "common/log/loggedurl.h"
#include "common/platformpaths.h"
#include "common/process/processrunner.h"
#include "common/settings/settingsfile.h"
#include "store/sqlhelpers.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <QUrl>

#include <climits>

#include <unistd.h>

using SqlHelpers::joinPath;

namespace {

const char kContentDirectoryName[] = "Content";
const char kLogosDirectoryName[] = "Logos";
const char kIconsDirectoryName[] = "Icons";

const char kScreenSizesFile[] = "/storage/screen.ini";
const char kGroupShortcutTemplate[] = "/usr/share/kivara/kvgroup.desktop";
const char kGroupShortcutName[] = "kvgroup.desktop";

QString subDirectory(const char *name)
{
    // The directory is made and named by the same clean path: after a link,
    // a ".." of the raw text would make one directory and name another.
    const QString home = QDir::cleanPath(dataHomeDirectory());
    // A directory that cannot be made still has its path; the file operation
    // in it fails and reports for itself.
    QDir(home).mkpath(QLatin1String(name));
    return joinPath(home, QLatin1String(name));
}

// A reader only looks for files in the directory, and one that is missing
// simply has none: it is made at the first use of its path in the process
// (as for a writer) and not looked at again. Writers make it at every use.
QString subDirectoryForReading(const char *name)
{
    static QMutex mutex;
    static QSet<QString> made;
    const QString path = joinPath(QDir::cleanPath(dataHomeDirectory()), QLatin1String(name));
    QMutexLocker locker(&mutex);
    if (!made.contains(path)) {
        subDirectory(name);
        if (QFileInfo(path).isDir())
            made.insert(path);
    }
    return path;
}

// Every download is written under its final name followed by this first.
const char kPartSuffix[] = ".part";

// Whether `name` can be a file of `directory` and be downloaded there: not
// empty, no NUL (the system would cut the name there) and no "/", and short
// enough for the file system with its ".part" suffix.
bool isUsableFileName(const QString &directory, const QString &name)
{
    if (name.isEmpty() || name.contains(QChar(0)) || name.contains(QLatin1Char('/')))
        return false;
    const QByteArray encodedDirectory = QFile::encodeName(directory);
    long maxName = pathconf(encodedDirectory.constData(), _PC_NAME_MAX);
    if (maxName <= 0)
        maxName = NAME_MAX;
    const int partLength = int(sizeof(kPartSuffix)) - 1;
    const QByteArray encoded = QFile::encodeName(name);
    return encoded.size() + partLength <= maxName
        && encodedDirectory.size() + 1 + encoded.size() + partLength < PATH_MAX;
}

// The part after the last "/" of the URL's fully decoded path.
QString lastPathSegment(const QString &url)
{
    const QString path = QUrl(url, QUrl::TolerantMode).path(QUrl::FullyDecoded);
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

// ---- Directories ----------------------------------------------------------

QString DataManagerPrivate::contentDirectory() const
{
    StoreLock lock;
    return subDirectory(kContentDirectoryName);
}

QString DataManagerPrivate::logosDirectory() const
{
    StoreLock lock;
    return subDirectory(kLogosDirectoryName);
}

QString DataManagerPrivate::iconsDirectory() const
{
    StoreLock lock;
    return subDirectory(kIconsDirectoryName);
}

QString DataManagerPrivate::contentDirectoryForReading() const
{
    return subDirectoryForReading(kContentDirectoryName);
}

QString DataManagerPrivate::logosDirectoryForReading() const
{
    return subDirectoryForReading(kLogosDirectoryName);
}

QString DataManagerPrivate::iconsDirectoryForReading() const
{
    return subDirectoryForReading(kIconsDirectoryName);
}

// ---- File names -----------------------------------------------------------

QString DataManagerPrivate::urlFileName(const QString &url)
{
    const QString name = lastPathSegment(url);
    // The name comes from the server: one that would name the directory
    // itself or its parent is refused.
    // A NUL would end the name on disk early.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QChar(0))) {
        qWarning() << "Refused file name of URL" << loggedUrl(url)
                   << "- its path ends in no usable name (empty, \".\", \"..\" or with a NUL)";
        return QString();
    }
    return name;
}

QString DataManagerPrivate::generateContentFileName(const kivara::Content &content) const
{
    StoreLock lock;
    const QString directory = contentDirectory();
    QString name;
    switch (content.type) {
    case kivara::ContentType::VIDEO:
        name = QStringLiteral("%1.m4v").arg(content.id);
        break;
    case kivara::ContentType::UPDATE:
        if (content.links.empty()) {
            qWarning() << "generateContentFileName() - passed update content without links at all";
            name = QString::number(content.id);
        } else {
            const QString segment = lastPathSegment(QString::fromStdString(content.links.back()));
            const QString suffix = segment.split(QLatin1Char('.')).constLast();
            name = QStringLiteral("%1.%2").arg(content.id).arg(suffix);
        }
        break;
    case kivara::ContentType::TEMPLATE:
        name = QStringLiteral("template_%1").arg(content.id);
        break;
    default:
        return QString();
    }
    // The suffix of an update package comes from the server.
    if (!isUsableFileName(directory, name)) {
        qWarning() << "Refused file name of content" << content.id << "- the name holds \"/\" or a NUL, or is too long"
                   << "for" << directory;
        return QString();
    }
    return joinPath(directory, name);
}

QString DataManagerPrivate::generateLogoFileName(const kivara::Logo &logo) const
{
    StoreLock lock;
    const QString name = urlFileName(QString::fromStdString(logo.source));
    const QString directory = logosDirectory();
    if (name.isEmpty())
        return QString();
    if (!isUsableFileName(directory, name)) {
        qWarning() << "Refused file name of logo" << loggedUrl(QString::fromStdString(logo.source))
                   << "- the name holds a NUL or is too long for" << directory;
        return QString();
    }
    return joinPath(directory, name);
}

QString DataManagerPrivate::generateIconFileName(const QString &url) const
{
    StoreLock lock;
    const QString name = urlFileName(url);
    const QString directory = iconsDirectory();
    if (name.isEmpty())
        return QString();
    if (!isUsableFileName(directory, name)) {
        qWarning() << "Refused file name of icon" << loggedUrl(url) << "- the name holds a NUL or is too long for"
                   << directory;
        return QString();
    }
    return joinPath(directory, name);
}

bool DataManagerPrivate::hasIcon(const QString &url) const
{
    StoreLock lock;
    const QString path = generateIconFileName(url);
    return !path.isEmpty() && QFile::exists(path);
}

// ---- Device files ---------------------------------------------------------

void DataManagerPrivate::saveScreenSizes(const std::shared_ptr<kivara::Screen> &screen)
{
    StoreLock lock;
    if (!screen) {
        resetScreenSizes();
        return;
    }
    // The checked save of the settings: a full card keeps the file as it was.
    SettingsFile sizes(PlatformPaths::resolve(QLatin1String(kScreenSizesFile)));
    sizes.save(SettingsChange()
                       .set(SettingKeys::kScreenPhysicalWidth, int(screen->physicalSize.width))
                       .set(SettingKeys::kScreenPhysicalHeight, int(screen->physicalSize.height))
                       .set(SettingKeys::kScreenPhysicalUnit, QString::fromStdString(screen->physicalSize.unit)));
}

void DataManagerPrivate::resetScreenSizes()
{
    StoreLock lock;
    QFile::remove(PlatformPaths::resolve(QLatin1String(kScreenSizesFile)));
}

QString DataManagerPrivate::groupShortcutPath()
{
    const ProcessResult result = ProcessRunner::run(QStringLiteral("xdg-user-dir"), {QStringLiteral("DESKTOP")},
                                                    kDesktopLookupTimeoutMs, ProcessRunner::Output::Captured,
                                                    kDesktopAnswerLimit);
    if (!result.succeeded())
        return QString();
    // A cut-off answer could name another directory than the tool's.
    if (result.outputTruncated) {
        qWarning() << "The desktop directory's name is too long; the group shortcut is left alone";
        return QString();
    }

    QByteArray output = result.standardOutput;
    const int zero = output.indexOf('\0');
    if (zero >= 0)
        output.truncate(zero);
    QString directory = QString::fromUtf8(output);
    // The tool ends its answer with a line end; nothing else is cut off.
    if (directory.endsWith(QLatin1Char('\n')))
        directory.chop(1);
    if (directory.endsWith(QLatin1Char('\r')))
        directory.chop(1);

    // Without a directory the entry would land in (or be removed from) the
    // daemon's working directory.
    if (directory.isEmpty() || QDir::isRelativePath(directory)) {
        qWarning() << "No desktop directory known; the group shortcut is left alone";
        return QString();
    }
    return joinPath(directory, QLatin1String(kGroupShortcutName));
}

// The desktop lookup runs before the lock is taken: it touches nothing the
// store shares, and other threads' operations need not wait for the tool.

void DataManagerPrivate::installGroupShortcut()
{
    const QString path = groupShortcutPath();
    if (path.isEmpty())
        return;
    StoreLock lock;
    // QFile::copy never overwrites: an entry already on the desktop stays.
    QFile::copy(PlatformPaths::resolve(QLatin1String(kGroupShortcutTemplate)), path);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void DataManagerPrivate::removeGroupShortcut()
{
    const QString path = groupShortcutPath();
    if (path.isEmpty())
        return;
    StoreLock lock;
    QFile::remove(path);
}

void DataManagerPrivate::iconsDownloaded()
{
    StoreLock lock;
    notifyFacades(&DataManager::iconsChanged);
}
