#include "platform/systeminfo.h"

#include "common/platformpaths.h"
#include "common/version.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTextStream>

namespace {

const char kFstab[] = "/etc/fstab";
const char kEth0Address[] = "/sys/class/net/eth0/address";
const char kDmiProductName[] = "/sys/devices/virtual/dmi/id/product_name";
const char kDmiSysVendor[] = "/sys/devices/virtual/dmi/id/sys_vendor";
const char kHdmiEdid[] = "/sys/devices/virtual/amhdmitx/amhdmitx0/edid";

// Reads the whole file with ASCII white space trimmed; false when it cannot
// be opened. Sysfs attributes may carry a trailing zero byte.
bool readTrimmed(const char *systemPath, QString *text, bool stopAtZero = false)
{
    QFile file(PlatformPaths::resolve(QLatin1String(systemPath)));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray data = file.readAll();
    if (stopAtZero) {
        const int zero = data.indexOf('\0');
        if (zero >= 0)
            data.truncate(zero);
    }
    *text = QString::fromUtf8(data.trimmed());
    return true;
}

// True when an entry mounted on "/" is named by its UUID.
bool rootUuidFromFstab(QString *uuid)
{
    QFile file(PlatformPaths::resolve(QLatin1String(kFstab)));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;

    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    const QString uuidPrefix = QStringLiteral("UUID=");
    QTextStream stream(&file);
    QString line;
    while (stream.readLineInto(&line)) {
        if (line.startsWith(QLatin1Char('#')))
            continue;
        // Empty parts are kept: an entry indented with blanks has an empty
        // first field and names no root device.
        const QStringList parts = line.split(whiteSpace);
        if (parts.size() >= 2 && parts.at(1) == QLatin1String("/")
                && parts.at(0).startsWith(uuidPrefix)) {
            *uuid = parts.at(0).mid(uuidPrefix.size());
            return true;
        }
    }
    return false;
}

// The DMI file when it exists (even empty), else the labelled line of the
// HDMI transmitter's EDID report.
QString dmiOrEdid(const char *dmiPath, const QString &edidLabel)
{
    QString dmi;
    if (readTrimmed(dmiPath, &dmi))
        return dmi;

    QString report;
    if (!readTrimmed(kHdmiEdid, &report))
        return QString();
    const QRegularExpression label(QLatin1Char('^') + QRegularExpression::escape(edidLabel)
                                           + QStringLiteral("(.*)$"),
                                   QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = label.match(report);
    return match.hasMatch() ? match.captured(1) : QString();
}

} // namespace

SystemInfo::SystemInfo(QObject *parent)
    : QObject(parent)
{
}

QString SystemInfo::vendor() const
{
    return dmiOrEdid(kDmiSysVendor, QStringLiteral("Rx Brand Name: "));
}

QString SystemInfo::deviceName() const
{
    return dmiOrEdid(kDmiProductName, QStringLiteral("Rx Product Name: "));
}

QString SystemInfo::deviceId() const
{
    QString uuid;
    if (rootUuidFromFstab(&uuid))
        return uuid;
    QString address;
    readTrimmed(kEth0Address, &address, true);
    return address;
}

QString SystemInfo::macAddress() const
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        if (!interface.flags().testFlag(QNetworkInterface::IsLoopBack))
            return interface.hardwareAddress();
    }
    return QString();
}

QString SystemInfo::version() const
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral(KIVOD_VERSION_TEXT) : version;
}

QString SystemInfo::osVersion() const
{
    return QSysInfo::prettyProductName();
}

QString SystemInfo::batteryStatus() const
{
    return QStringLiteral("not-implemented");
}
