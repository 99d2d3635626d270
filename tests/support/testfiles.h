#pragma once

// Whole-file reads and writes of test fixtures and of what the code under
// test wrote, and their checksums.

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QString>

#include <gtest/gtest.h>

// The file's bytes; empty when it cannot be read.
inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The file read as UTF-8 text; empty when it cannot be read.
inline QString readTextFile(const QString &path)
{
    return QString::fromUtf8(readFile(path));
}

// Writes (replaces) the file, creating its directory, and adds the extra
// permissions. A failure is a test failure; the result says whether it
// worked, so that a test can stop there.
[[nodiscard]] inline bool writeFile(const QString &path, const QByteArray &data = QByteArrayLiteral("x"),
                                    QFileDevice::Permissions extra = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    const bool written = file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
    file.close();
    const bool permitted = !extra || file.setPermissions(file.permissions() | extra);
    EXPECT_TRUE(written && permitted) << "cannot write " << path.toStdString();
    return written && permitted;
}

// Lower-case hexadecimal MD5 of the bytes, as checksums of content files are written.
inline QString md5Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// A shell script that the code under test can start like a program.
[[nodiscard]] inline bool writeScript(const QString &path, const QByteArray &body)
{
    return writeFile(path, QByteArrayLiteral("#!/bin/sh\n") + body, QFileDevice::ExeOwner);
}
