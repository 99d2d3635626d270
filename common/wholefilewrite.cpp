/*
 * Writes every byte in one write call, then syncs the file to the card; a short write reports the
 * device's error.
 */
#include "common/wholefilewrite.h"

#include "common/cardfile.h"

#include <QFileDevice>

bool writeWholeFile(QFileDevice &file, const QByteArray &bytes, QString *why)
{
    if (file.write(bytes) != bytes.size()) {
        *why = file.errorString();
        return false;
    }
    return CardFile::sync(file, why);
}
