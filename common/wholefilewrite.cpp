#include "common/wholefilewrite.h"

#include <QFileDevice>

#include <cerrno>
#include <cstring>

#include <unistd.h>

bool writeWholeFile(QFileDevice &file, const QByteArray &bytes, QString *why)
{
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        *why = file.errorString();
        return false;
    }
    // Qt's own sync at commit ignores an I/O error of a failing card.
    if (::fsync(file.handle()) != 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}
