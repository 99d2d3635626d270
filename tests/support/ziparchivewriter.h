#pragma once

// Writes zip archives for tests with QuaZip itself, entry names taken as
// they are given (also hostile ones such as "../evil").

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

struct ZipEntry
{
    QString name;          // ends with "/" for a directory entry
    QByteArray data;       // a symbolic link's target for a link entry
    quint32 unixMode = 0;  // file type and permission bits (e.g. 0100644); 0 leaves them unset
    bool stored = false;   // written uncompressed (its bytes can then be found and damaged)
};

inline ZipEntry fileEntry(const QString &name, const QByteArray &data, quint32 unixMode = 0100644)
{
    return ZipEntry{name, data, unixMode, false};
}

inline ZipEntry directoryEntry(const QString &name, quint32 unixMode = 040755)
{
    return ZipEntry{name, QByteArray(), unixMode, false};
}

inline ZipEntry symlinkEntry(const QString &name, const QByteArray &target)
{
    return ZipEntry{name, target, 0120777, false};
}

inline bool writeZip(const QString &path, const QList<ZipEntry> &entries)
{
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    for (const ZipEntry &entry : entries) {
        QuaZipNewInfo info(entry.name);
        info.externalAttr = entry.unixMode << 16;
        QuaZipFile file(&zip);
        const int method = entry.stored ? 0 : 8; // Z_STORED : Z_DEFLATED
        if (!file.open(QIODevice::WriteOnly, info, nullptr, 0, method))
            return false;
        if (!entry.data.isEmpty() && file.write(entry.data) != entry.data.size())
            return false;
        file.close();
        if (file.getZipError() != UNZ_OK)
            return false;
    }
    zip.close();
    return zip.getZipError() == UNZ_OK;
}

// The entry names of an archive as it stores them.
inline QStringList zipEntryNames(const QString &path)
{
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdUnzip))
        return QStringList();
    return zip.getFileNameList();
}

// Flips one byte of the first occurrence of `marker` in the file: damages
// the data of a stored entry so that its checksum no longer matches.
inline bool damageZip(const QString &path, const QByteArray &marker)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray bytes = file.readAll();
    const int at = bytes.indexOf(marker);
    if (at < 0)
        return false;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
    file.seek(0);
    return file.write(bytes) == bytes.size();
}
