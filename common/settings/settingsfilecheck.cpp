#include "common/settings/settingsfilecheck.h"

#include "common/settings/inisettingstext.h"

#include <QFile>
#include <QFileInfo>

namespace {

QString withConsequence(const QString &path, const QString &finding)
{
    return QStringLiteral("The settings file \"%1\" %2: the stored settings (the server's address and token, the"
                          " screen code) are not there, and the start goes on without them as a first start")
            .arg(path, finding);
}

} // namespace

QString settingsFileProblem(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return QString();
    if (!info.isFile())
        return withConsequence(path, QStringLiteral("cannot be read: it is not a file"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return withConsequence(path, QStringLiteral("cannot be read (%1)").arg(file.errorString()));
    const QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return withConsequence(path, QStringLiteral("cannot be read (%1)").arg(file.errorString()));
    if (text.isEmpty())
        return withConsequence(path, QStringLiteral("is empty"));
    const IniSettingsText::Parsed parsed = IniSettingsText::parse(text);
    if (parsed.values.isEmpty())
        return withConsequence(path, QStringLiteral("holds %1 bytes but no setting that can be read").arg(text.size()));
    if (parsed.unreadableLines > 0)
        return QStringLiteral("The settings file \"%1\" has %2 lines that cannot be read: they are passed over, the"
                              " %3 settings that can be read are used")
                .arg(path)
                .arg(parsed.unreadableLines)
                .arg(parsed.values.size());
    return QString();
}
