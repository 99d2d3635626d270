// The regular and special playlists and the active template.
//
// Both playlists hold only videos whose files exist and hand them out as
// local file URLs. Each is rebuilt from the store when it is empty and at
// the end of every pass, so content that becomes active or inactive is
// picked up at the latest when the current pass ends.

#include "kivod/kivoserviceasynchandler.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>

namespace {

const char kTemplateEntryFile[] = "states/Connected.qml";

} // namespace

void KivoServiceAsyncHandler::nextVideo(kivara::Content &result)
{
    getNextVideo(result, DataManager::SelfUsed, m_playlist, m_index);
}

void KivoServiceAsyncHandler::nextSpecialVideo(kivara::Content &result)
{
    getNextVideo(result, DataManager::Special, m_specialPlaylist, m_specialIndex);
}

void KivoServiceAsyncHandler::nextSpecialVideoName(std::string &result)
{
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    if (m_specialPlaylist.isEmpty()
        && !reloadContent(DataManager::Special, m_specialPlaylist, m_specialIndex)) {
        result.clear();
        return;
    }
    m_specialIndex = (m_specialIndex + 1) % m_specialPlaylist.size();
    result = m_specialPlaylist.at(m_specialIndex).second.name;
}

void KivoServiceAsyncHandler::activeTemplate(std::string &result)
{
    reloadContent();
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    const QString source = QString::fromStdString(m_activeTemplate.source);
    qDebug() << "Active template requested. Returning " << source;
    result = m_activeTemplate.source;
}

void KivoServiceAsyncHandler::activeContent(std::vector<kivara::Content> &result)
{
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    result.clear();
    const QList<kivara::Content> rows = m_dataManager->activeContent(DataManager::SelfUsed);
    for (const kivara::Content &row : rows) {
        if (row.type == kivara::ContentType::VIDEO)
            result.push_back(row);
    }
}

void KivoServiceAsyncHandler::getNextVideo(kivara::Content &result,
                                           DataManager::ContentCollection collection,
                                           Playlist &playlist, int &index)
{
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    if (playlist.isEmpty() && !reloadContent(collection, playlist, index))
        return;

    int next = (index + 1) % playlist.size();
    if (next == 0) {
        qDebug() << "Current playlist is over - reloading content";
        if (!reloadContent(collection, playlist, index))
            return;
        next = (index + 1) % playlist.size();
    }
    index = next;

    const PlaylistEntry &entry = playlist.at(index);
    result = entry.second;
    result.source = entry.first;
}

bool KivoServiceAsyncHandler::reloadContent()
{
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    const bool regular = reloadContent(DataManager::SelfUsed, m_playlist, m_index);
    const bool special = reloadContent(DataManager::Special, m_specialPlaylist, m_specialIndex);
    return regular || special;
}

bool KivoServiceAsyncHandler::reloadContent(DataManager::ContentCollection collection,
                                            Playlist &playlist, int &index)
{
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    index = -1;

    // The template with the latest start wins; among equal starts the first
    // in play order.
    kivara::Content candidate;
    const QList<kivara::Content> rows = m_dataManager->activeContent(collection);
    PlaylistBuilder rebuilt(rows, playlist);
    for (int i = 0; i < rows.size(); ++i) {
        const kivara::Content &row = rows.at(i);
        switch (row.type) {
        case kivara::ContentType::VIDEO:
            rebuilt.appendVideoContent(i);
            break;
        case kivara::ContentType::TEMPLATE:
            if (candidate.id == 0) {
                candidate = row;
            } else {
                const QDateTime candidateStart =
                        QDateTime::fromString(QString::fromStdString(candidate.start), Qt::ISODate);
                const QDateTime rowStart = QDateTime::fromString(QString::fromStdString(row.start), Qt::ISODate);
                if (candidateStart < rowStart)
                    candidate = row;
            }
            break;
        default:
            break;
        }
    }
    playlist = rebuilt.playlist();

    if (collection == DataManager::SelfUsed)
        setActiveTemplate(candidate);
    return !playlist.isEmpty();
}

bool KivoServiceAsyncHandler::setActiveTemplate(const kivara::Content &row)
{
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    if (row.id < 1) {
        qDebug() << "Invalid content passed - using default template";
        m_activeTemplate.id = 0;
        m_activeTemplate.source.clear();
        return true;
    }

    const QString path = QString::fromStdString(row.source);
    const QDir directory(path);
    if (path.isEmpty() || !directory.exists()) {
        qWarning() << "Template dir " << path << " does not exists" << "- the active template stays as it was";
        return false;
    }
    if (!QFileInfo(directory.filePath(QLatin1String(kTemplateEntryFile))).isFile()) {
        qWarning() << "Template dir " << path << " does not contain Connected.qml"
                   << "- the active template stays as it was";
        return false;
    }
    m_activeTemplate = row;
    return true;
}
