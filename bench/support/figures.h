#pragma once

// Small pieces the benchmark drivers share: the median of the rounds and
// the file they serve.

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace bench {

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

} // namespace bench
