/*
 * Unpacks zip template archives with QuaZip. extractDir() walks the entries, confinedEntryPath()
 * maps each name to a path strictly inside the target directory, and extractFile() writes one
 * entry with its permissions, checking its checksum on close. extractTemplate() extracts into a
 * temporary directory, copies the result into a staging directory beside the destination, and then
 * renames it into place. The old template is kept under a ".previous" name until the swap
 * succeeds. Any failure removes what was written and leaves the current template in use.
 */
#include "serversync/model/templateextractor.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

// Size of the stack buffer that copyData() reads into and writes from.
constexpr qint64 kCopyBlockSize = 4096;

// Suffixes of the directories that stand beside a template directory while
// it is being replaced. Content file names all begin with a digit or with
// "template_", so these never meet another content file.
const char kStagingSuffix[] = ".unpacking";
const char kPreviousSuffix[] = ".previous";

bool pathExists(const QString &path)
{
    const QFileInfo info(path);
    // A dangling link does not exist for QFileInfo but must still count as present, or it would
    // never be removed.
    return info.exists() || info.isSymLink();
}

// Removes a file, a link or a directory tree (links are removed, never
// followed). True when nothing is left.
bool removePath(const QString &path)
{
    const QFileInfo info(path);
    // A link to a directory is not descended into, so the tree it points at is never deleted. The
    // link itself is removed like a file.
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

} // namespace

QString confinedEntryPath(const QString &directory, const QString &name)
{
    // For example, "/etc/x" and "a/../b" are refused before any path is built.
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || QDir::isAbsolutePath(name))
        return QString();
    const QStringList parts = name.split(QLatin1Char('/'));
    if (parts.contains(QStringLiteral("..")))
        return QString();

    // Worked case: directory "t" and name "a/./b" give root ".../t" and path ".../t/a/b".
    const QString root = QDir::cleanPath(QDir(directory).absolutePath());
    const QString path = QDir::cleanPath(root + QLatin1Char('/') + name);
    // "." and "./" clean to the directory itself: not an entry of its own.
    if (!path.startsWith(root + QLatin1Char('/')))
        return QString();
    // cleanPath drops a trailing slash, so it is put back to mark a directory entry for
    // extractFile(): "d/" gives ".../t/d/".
    return name.endsWith(QLatin1Char('/')) ? path + QLatin1Char('/') : path;
}

bool copyData(QIODevice &source, QIODevice &target)
{
    char buffer[kCopyBlockSize];
    // atEnd() ends the loop normally. A read of zero or less before that point is an error, so a
    // truncated stream fails instead of looking complete.
    while (!source.atEnd()) {
        const qint64 read = source.read(buffer, kCopyBlockSize);
        if (read <= 0)
            return false;
        if (target.write(buffer, read) != read)
            return false;
    }
    return true;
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
    // Only an archive opened for unzipping can be read.
    if (!zip || zip->getMode() != QuaZip::mdUnzip)
        return false;

    if (!name.isEmpty())
        zip->setCurrentFile(name);

    QuaZipFile entry(zip);
    if (!entry.open(QIODevice::ReadOnly) || entry.getZipError() != UNZ_OK) {
        qWarning() << "FileExtractingError: Cannot read file in archive" << zip->getZipName();
        return false;
    }

    // A directory entry creates the directory itself. A file entry gets its parent created, so
    // ".../t/a/b.txt" creates ".../t/a".
    const bool isDirectory = target.endsWith(QLatin1Char('/'));
    if (isDirectory) {
        if (!QDir().mkpath(target)) {
            qWarning() << "FileExtractingError: Cannot create directory path. Path: " << target;
            return false;
        }
    } else if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
        qWarning() << "FileExtractingError: Cannot create file path. Path: " << target;
        return false;
    }

    QuaZipFileInfo64 info;
    if (!entry.getFileInfo(&info)) {
        qWarning() << "FileExtractingError: Cannot get file info";
        return false;
    }
    // A zero mask is never applied, so such an entry keeps the permissions it was created with.
    const QFile::Permissions permissions = info.getPermissions();

    // An existing directory entry has no data to copy and is done once its permissions are set.
    if (isDirectory && QFileInfo(target).isDir()) {
        if (permissions != 0)
            QFile::setPermissions(target, permissions);
        return true;
    }

    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qWarning() << "FileExtractingError: Cannot open target file to write in" << target;
        return false;
    }

    // A failed copy closes and deletes the partial file, so no truncated file is left behind.
    if (!copyData(entry, out) || entry.getZipError() != UNZ_OK) {
        out.close();
        qWarning() << "FileExtractingError: Cannot copy into target file at" << target;
        out.remove();
        return false;
    }

    out.close();
    // A damaged entry shows itself here, when its checksum is compared.
    entry.close();
    if (entry.getZipError() != UNZ_OK) {
        qWarning() << "FileExtractingError: Error while closing file in" << target;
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
    // The download may still hold data in its buffer; the archive is read
    // through its name, whatever mode the caller's file is open in.
    if (archive->isOpen() && archive->isWritable())
        archive->flush();

    QuaZip zip(archive->fileName());
    if (!zip.open(QuaZip::mdUnzip)) {
        qWarning() << "Cannot open archive at " << zip.getZipName();
        return QStringList();
    }
    if (!zip.goToFirstFile()) {
        qWarning() << "No files inside archive " << zip.getZipName();
        return QStringList();
    }

    QStringList extracted;
    do {
        const QString name = zip.getCurrentFileName();
        QuaZipFileInfo64 info;
        // continue in this do-while still evaluates goToNextFile(), so a refused entry is skipped
        // and the rest of the archive is still extracted.
        if (zip.getCurrentFileInfo(&info) && info.isSymbolicLink()) {
            qWarning() << "Refused symbolic link" << name << "in archive" << zip.getZipName();
            continue;
        }
        const QString target = confinedEntryPath(directory, name);
        if (target.isEmpty()) {
            qWarning() << "Refused entry" << name << "outside the template directory in archive" << zip.getZipName();
            continue;
        }
        // An empty name makes extractFile() read the entry the walk stands on. One failed entry
        // discards everything written so far.
        if (!extractFile(&zip, QString(), target)) {
            qWarning() << "Cannot extract archive " << zip.getZipName();
            removeFiles(extracted);
            return QStringList();
        }
        extracted.append(target);
    } while (zip.goToNextFile());

    // The walk also ends on a damaged central directory: that is no
    // complete archive.
    const bool walkFailed = zip.getZipError() != UNZ_OK;
    // Closing can also report an error, and an error from either the walk or the close discards
    // the extraction.
    zip.close();
    if (walkFailed || zip.getZipError() != UNZ_OK) {
        removeFiles(extracted);
        qWarning() << "Error while closing archive " << zip.getZipName();
        return QStringList();
    }
    return extracted;
}

bool extractTemplate(QFile *archive, const QString &destination)
{
    // QTemporaryDir deletes the directory and its contents when this function returns, on every
    // path.
    QTemporaryDir temporary;
    if (!temporary.isValid()) {
        qWarning() << "Cannot obtain temporary dir to extract archive: " << temporary.errorString();
        return false;
    }
    // The cleaned absolute form matches the paths extractDir() builds from it, so the prefix test
    // below holds for each of them.
    const QString temporaryRoot = QDir::cleanPath(QDir(temporary.path()).absolutePath());

    // An archive whose entries were all refused also yields an empty list and fails here.
    const QStringList extracted = extractDir(archive, temporaryRoot);
    if (extracted.isEmpty()) {
        qWarning() << "extractTemplate() - No files extracted";
        return false;
    }

    // The new template is assembled beside the old one and then takes its
    // place, so that a failure at any point leaves the old one in use.
    const QString target = QDir::cleanPath(QDir(destination).absolutePath());
    // For example, destination "tpl/5" gives staging ".../tpl/5.unpacking" and previous
    // ".../tpl/5.previous".
    const QString staging = target + QLatin1String(kStagingSuffix);
    const QString previous = target + QLatin1String(kPreviousSuffix);
    // A staging directory left by an earlier failed run is removed first, so mkdir starts from an
    // empty directory.
    if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !removePath(staging) || !QDir().mkdir(staging)) {
        qWarning() << "Cannot create directory for template at " << destination;
        return false;
    }

    const QString prefix = temporaryRoot + QLatin1Char('/');
    for (const QString &path : extracted) {
        if (!path.startsWith(prefix)) {
            // extractDir writes only below the directory it was given.
            discardStaging(staging);
            return false;
        }
        // mid keeps the leading slash: ".../tmp/a/b" with root ".../tmp" gives "/a/b", which is
        // appended to the staging path.
        const QString relative = path.mid(temporaryRoot.size());
        const QString copy = staging + relative;
        if (!QDir().mkpath(QFileInfo(copy).absolutePath())) {
            qWarning() << "Cannot create directory fot template at " << destination;
            discardStaging(staging);
            return false;
        }
        // Directory entries carry no data to copy.
        if (path.endsWith(QLatin1Char('/')))
            continue;
        if (!QFile::exists(path)) {
            qWarning() << "Extrated file does not exists. Template cannot be saved";
            discardStaging(staging);
            return false;
        }
        if (!QFile::copy(path, copy)) {
            qWarning() << "Copy failed: ";
            qWarning() << "\tSource: " << path;
            qWarning() << "\tDestination: " << copy;
            discardStaging(staging);
            return false;
        }
    }

    // The old template is renamed aside rather than deleted, so it can be put back if the new one
    // cannot take its place.
    const bool replacing = pathExists(target);
    if (replacing) {
        if (!removePath(previous) || !QDir().rename(target, previous)) {
            qWarning() << "Cannot move the current template aside at" << target;
            discardStaging(staging);
            return false;
        }
    }
    if (!QDir().rename(staging, target)) {
        qWarning() << "Cannot put the new template in place at" << target;
        // The old template is restored only when it had been moved aside.
        if (replacing && !QDir().rename(previous, target))
            qWarning() << "Cannot restore the previous template at" << target;
        discardStaging(staging);
        return false;
    }
    // A failure to delete the old copy is only logged, since the new template is already in place.
    if (replacing && !removePath(previous))
        qWarning() << "Cannot delete directory " << QFileInfo(previous).absoluteFilePath();

    qDebug() << "Template files successfully extracted and saved in " << target;
    return true;
}
