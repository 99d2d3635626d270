#include "syncmodel/templateextractor.h"

#include "common/cardfile.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <limits>

namespace {

constexpr qint64 kCopyBlockSize = 4096;

// A template is QML, images and fonts: it deflates to a fraction, rarely
// to less than a tenth. An archive that inflates far beyond that is a
// bomb, not a template; the floor leaves room for tiny archives of text.
constexpr qint64 kInflationFactor = 64;
constexpr qint64 kMinimumUnpackAllowance = qint64(1) << 20;

std::atomic<qint64> g_freeSpaceMargin{kUnpackFreeSpaceMargin};

// Suffixes of the directories that stand beside a template directory while
// it is being replaced. Content file names all begin with a digit or with
// "template_", so these never meet another content file.
const char kStagingSuffix[] = ".unpacking";
const char kPreviousSuffix[] = ".previous";

bool pathExists(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Removes a file, a link or a directory tree (links are removed, never
// followed). True when nothing is left.
bool removePath(const QString &path)
{
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        return QDir(path).removeRecursively();
    if (pathExists(path))
        return QFile::remove(path);
    return true;
}

// Gives up a staging directory after a failure; the template in place stays.
void discardStaging(const QString &staging)
{
    if (!removePath(staging))
        qWarning() << "Cannot delete directory " << QFileInfo(staging).absoluteFilePath();
}

// The entries of every directory of the unpacked tree on the card, its
// own directories' included, before the tree takes its name.
bool syncTree(const QString &root)
{
    QStringList directories{root};
    QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!it.fileInfo().isSymLink())
            directories.append(path);
    }
    for (const QString &directory : directories) {
        QString why;
        if (!CardFile::syncDirectory(directory, &why)) {
            qWarning() << "Cannot bring the unpacked template to the card:" << why;
            return false;
        }
    }
    return true;
}

} // namespace

QString confinedEntryPath(const QString &directory, const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || QDir::isAbsolutePath(name))
        return QString();
    const QStringList parts = name.split(QLatin1Char('/'));
    if (parts.contains(QStringLiteral("..")))
        return QString();

    const QString root = QDir::cleanPath(QDir(directory).absolutePath());
    const QString path = QDir::cleanPath(root + QLatin1Char('/') + name);
    // "." and "./" clean to the directory itself: not an entry of its own.
    if (!path.startsWith(root + QLatin1Char('/')))
        return QString();
    return name.endsWith(QLatin1Char('/')) ? path + QLatin1Char('/') : path;
}

bool copyData(QIODevice &source, QIODevice &target)
{
    return copyData(source, target, nullptr);
}

bool copyData(QIODevice &source, QIODevice &target, qint64 *remaining)
{
    char buffer[kCopyBlockSize];
    while (!source.atEnd()) {
        const qint64 read = source.read(buffer, kCopyBlockSize);
        if (read <= 0)
            return false;
        // Counted from what the source really gives, before it is written:
        // an archive's declared sizes may lie.
        if (remaining) {
            *remaining -= read;
            if (*remaining < 0)
                return false;
        }
        if (target.write(buffer, read) != read)
            return false;
    }
    return true;
}

void setUnpackFreeSpaceMargin(qint64 bytes)
{
    g_freeSpaceMargin = bytes < 0 ? kUnpackFreeSpaceMargin : bytes;
}

qint64 unpackAllowance(qint64 archiveSize, const QString &directory)
{
    qint64 allowance = std::numeric_limits<qint64>::max();
    if (archiveSize >= 0 && archiveSize <= allowance / kInflationFactor)
        allowance = std::max(archiveSize * kInflationFactor, kMinimumUnpackAllowance);

    // The nearest directory that exists tells the file system written to.
    QString existing = QDir::cleanPath(QDir(directory).absolutePath());
    while (!QFileInfo(existing).isDir() && existing != QDir::rootPath())
        existing = QFileInfo(existing).absolutePath();
    const QStorageInfo storage(existing);
    if (storage.isValid() && storage.bytesAvailable() >= 0)
        allowance = std::min(allowance, std::max<qint64>(storage.bytesAvailable() - g_freeSpaceMargin, 0));
    return allowance;
}

bool removeFiles(const QStringList &paths)
{
    for (const QString &path : paths) {
        if (!QFile::remove(path))
            return false;
    }
    return true;
}

bool extractFile(QuaZip *zip, const QString &name, const QString &target)
{
    return extractFile(zip, name, target, nullptr);
}

bool extractFile(QuaZip *zip, const QString &name, const QString &target, qint64 *remaining)
{
    if (!zip || zip->getMode() != QuaZip::mdUnzip)
        return false;

    if (!name.isEmpty())
        zip->setCurrentFile(name);

    QuaZipFile entry(zip);
    if (!entry.open(QIODevice::ReadOnly) || entry.getZipError() != UNZ_OK) {
        qWarning() << "FileExtractingError: Cannot read file in archive" << zip->getZipName() << "- entry"
                   << zip->getCurrentFileName() << ", zip error" << entry.getZipError();
        return false;
    }

    const bool isDirectory = target.endsWith(QLatin1Char('/'));
    if (isDirectory) {
        if (!QDir().mkpath(target)) {
            qWarning() << "FileExtractingError: Cannot create directory path. Path: " << target << "-"
                       << qt_error_string(errno);
            return false;
        }
    } else if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
        qWarning() << "FileExtractingError: Cannot create file path. Path: " << target << "-" << qt_error_string(errno);
        return false;
    }

    QuaZipFileInfo64 info;
    if (!entry.getFileInfo(&info)) {
        qWarning() << "FileExtractingError: Cannot get file info" << "of entry" << zip->getCurrentFileName()
                   << "in archive" << zip->getZipName() << ", zip error" << entry.getZipError();
        return false;
    }
    const QFile::Permissions permissions = info.getPermissions();

    if (isDirectory && QFileInfo(target).isDir()) {
        if (permissions != 0)
            QFile::setPermissions(target, permissions);
        return true;
    }

    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qWarning() << "FileExtractingError: Cannot open target file to write in" << target << ":"
                   << out.errorString();
        return false;
    }

    if (!copyData(entry, out, remaining) || entry.getZipError() != UNZ_OK) {
        // What failed: the write (a full card) or the read of the entry.
        const QString why = out.error() != QFileDevice::NoError
                ? out.errorString()
                : QStringLiteral("the entry cannot be read, zip error %1").arg(entry.getZipError());
        out.close();
        if (remaining && *remaining < 0)
            qWarning() << "FileExtractingError: Entry unpacks to more than the archive may hold at" << target;
        else
            qWarning() << "FileExtractingError: Cannot copy into target file at" << target << ":" << why;
        out.remove();
        return false;
    }

    // On the card before the template takes its name (extractTemplate).
    QString why;
    if (!CardFile::sync(out, &why)) {
        out.close();
        qWarning() << "FileExtractingError: Cannot bring the file" << target << "to the card:" << why;
        out.remove();
        return false;
    }
    out.close();
    // A damaged entry shows itself here, when its checksum is compared.
    entry.close();
    if (entry.getZipError() != UNZ_OK) {
        qWarning() << "FileExtractingError: Error while closing file in" << target
                   << "- the entry is damaged (its checksum or length does not match), zip error"
                   << entry.getZipError();
        out.remove();
        return false;
    }

    if (permissions != 0)
        out.setPermissions(permissions);
    return true;
}

QStringList extractDir(QFile *archive, const QString &directory)
{
    if (!archive)
        return QStringList();
    return extractDir(archive, directory, unpackAllowance(QFileInfo(archive->fileName()).size(), directory));
}

QStringList extractDir(QFile *archive, const QString &directory, qint64 allowance)
{
    if (!archive)
        return QStringList();
    // The download may still hold data in its buffer; the archive is read
    // through its name, whatever mode the caller's file is open in.
    if (archive->isOpen() && archive->isWritable())
        archive->flush();

    QuaZip zip(archive->fileName());
    if (!zip.open(QuaZip::mdUnzip)) {
        qWarning() << "Cannot open archive at " << zip.getZipName() << "- not a readable zip archive, zip error"
                   << zip.getZipError();
        return QStringList();
    }
    if (!zip.goToFirstFile()) {
        qWarning() << "No files inside archive " << zip.getZipName();
        return QStringList();
    }

    // What the central directory declares is refused before anything is
    // written; the copy counts again what the entries really inflate to.
    quint64 declared = 0;
    const QList<QuaZipFileInfo64> infos = zip.getFileInfoList64();
    for (const QuaZipFileInfo64 &info : infos) {
        if (info.uncompressedSize > quint64(std::numeric_limits<qint64>::max()) - declared) {
            declared = quint64(std::numeric_limits<qint64>::max());
            break;
        }
        declared += info.uncompressedSize;
    }
    if (allowance < 0 || declared > quint64(allowance)) {
        qWarning() << "Refused archive" << zip.getZipName() << "- its entries declare" << declared
                   << "bytes, more than the" << allowance << "bytes it may unpack to";
        return QStringList();
    }

    qint64 remaining = allowance;
    QStringList extracted;
    do {
        const QString name = zip.getCurrentFileName();
        QuaZipFileInfo64 info;
        if (zip.getCurrentFileInfo(&info) && info.isSymbolicLink()) {
            qWarning() << "Refused symbolic link" << name << "in archive" << zip.getZipName();
            continue;
        }
        const QString target = confinedEntryPath(directory, name);
        if (target.isEmpty()) {
            qWarning() << "Refused entry" << name << "outside the template directory in archive" << zip.getZipName();
            continue;
        }
        if (!extractFile(&zip, QString(), target, &remaining)) {
            if (remaining < 0)
                qWarning() << "Refused archive" << zip.getZipName() << "- its entries unpack to more than"
                           << allowance << "bytes";
            qWarning() << "Cannot extract archive " << zip.getZipName();
            removeFiles(extracted);
            return QStringList();
        }
        extracted.append(target);
    } while (zip.goToNextFile());

    // The walk also ends on a damaged central directory: that is no
    // complete archive.
    const int walkError = zip.getZipError();
    zip.close();
    if (walkError != UNZ_OK || zip.getZipError() != UNZ_OK) {
        removeFiles(extracted);
        qWarning() << "Error while closing archive " << zip.getZipName() << "- the archive is damaged, zip error"
                   << (walkError != UNZ_OK ? walkError : zip.getZipError());
        return QStringList();
    }
    return extracted;
}


bool extractTemplate(QFile *archive, const QString &destination)
{
    // The new template is unpacked beside the old one, on the same file
    // system (never in the temporary directory, which may be memory), and
    // then takes its place, so that a failure at any point leaves the old
    // one in use. What a crash leaves beside it goes at the next start
    // (removeUnpackingLeftovers).
    const QString target = QDir::cleanPath(QDir(destination).absolutePath());
    const QString staging = target + QLatin1String(kStagingSuffix);
    const QString previous = target + QLatin1String(kPreviousSuffix);
    if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !removePath(staging) || !QDir().mkdir(staging)) {
        qWarning() << "Cannot create directory for template at " << destination;
        return false;
    }

    const QStringList extracted = extractDir(archive, staging);
    if (extracted.isEmpty()) {
        qWarning() << "extractTemplate() - No files extracted";
        discardStaging(staging);
        return false;
    }

    if (!syncTree(staging)) {
        discardStaging(staging);
        return false;
    }

    const bool replacing = pathExists(target);
    if (replacing) {
        if (!removePath(previous) || !QDir().rename(target, previous)) {
            qWarning() << "Cannot move the current template aside at" << target << "- it stays in use";
            discardStaging(staging);
            return false;
        }
    }
    if (!QDir().rename(staging, target)) {
        qWarning() << "Cannot put the new template in place at" << target
                   << (replacing ? "- the previous one is put back" : "- there was none before");
        if (replacing && !QDir().rename(previous, target))
            qWarning() << "Cannot restore the previous template at" << target;
        discardStaging(staging);
        return false;
    }
    // The new name on the card before the row that names the template is
    // committed; the old tree goes only then.
    QString why;
    if (!CardFile::syncDirectory(QFileInfo(target).absolutePath(), &why)) {
        qWarning() << "Cannot bring the new template's name to the card:" << why
                   << (replacing ? "- the previous one is put back" : "- there was none before");
        if (!QDir().rename(target, staging) || (replacing && !QDir().rename(previous, target)))
            qWarning() << "Cannot restore the previous template at" << target;
        discardStaging(staging);
        return false;
    }
    if (replacing && !removePath(previous))
        qWarning() << "Cannot delete directory " << QFileInfo(previous).absoluteFilePath();

    qDebug() << "Template files successfully extracted and saved in " << target;
    return true;
}

bool removeUnpackingLeftovers(const QString &directory)
{
    const QString prefix = QStringLiteral("template_");
    bool clean = true;
    const QFileInfoList entries =
        QDir(directory).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        if (!name.startsWith(prefix) || entry.isSymLink())
            continue;
        const QString path = entry.absoluteFilePath();
        if (name.endsWith(QLatin1String(kStagingSuffix))) {
            qInfo() << "Removing the unfinished template unpacking" << path;
        } else if (name.endsWith(QLatin1String(kPreviousSuffix))) {
            // Left between the two renames: the old template is the only
            // one there is.
            const QString original = path.left(path.size() - int(sizeof(kPreviousSuffix)) + 1);
            if (!pathExists(original)) {
                if (QDir().rename(path, original)) {
                    qInfo() << "Restored the template left aside at" << original;
                    continue;
                }
                qWarning() << "Cannot restore the template left aside at" << original;
            }
            qInfo() << "Removing the template left aside at" << path;
        } else {
            continue;
        }
        if (!removePath(path)) {
            qWarning() << "Cannot delete directory " << path;
            clean = false;
        }
    }
    return clean;
}
