// The regular and special playlists and the active template.
//
// Both playlists hold only videos whose files exist and hand them out as
// local file URLs. Each is rebuilt from the store when it is empty and at
// the end of every pass, so content that becomes active or inactive is
// picked up at the latest when the current pass ends. A change of the
// content rows (a rotation replaced, rows removed with their files) is
// picked up by the next answer: the pass is rebuilt and goes on from where
// it was when its played part is still there, and starts anew otherwise.
// The rebuilds of a run's content step and of every activeTemplate call go
// the same way.
// Files can also go without the store: each entry's file is looked for
// before it is handed out, and an entry without one, or with one of
// another size than it was stored with, is skipped.

#include "kivod/kivoserviceasynchandler.h"

#include "common/cardfile.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <optional>
#include <utility>

namespace {

const char kTemplateEntryFile[] = "states/Connected.qml";

} // namespace

void KivoServiceAsyncHandler::nextVideo(kivara::Content &result)
{
    getNextVideo(result, DataManager::SelfUsed, m_pass);
}

void KivoServiceAsyncHandler::nextSpecialVideo(kivara::Content &result)
{
    getNextVideo(result, DataManager::Special, m_specialPass);
}

void KivoServiceAsyncHandler::nextSpecialVideoName(std::string &result)
{
    std::unique_lock<std::recursive_mutex> lock(m_playlistMutex);
    // The names go round without the rebuild at the end of a pass, in step
    // with nextSpecialVideo.
    bool rebuilt = refreshChangedPass(DataManager::Special, m_specialPass);
    if (m_specialPass.playlist.isEmpty() && !rebuilt) {
        reloadContent(DataManager::Special, m_specialPass);
        rebuilt = true;
    }
    std::optional<PlaylistEntry> entry = nextPlayableEntry(m_specialPass, true, lock);
    if (!entry && !rebuilt && reloadContent(DataManager::Special, m_specialPass))
        entry = nextPlayableEntry(m_specialPass, true, lock);
    if (!entry) {
        result.clear();
        return;
    }
    result = entry->second.name;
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
                                           DataManager::ContentCollection collection, Pass &pass)
{
    std::unique_lock<std::recursive_mutex> lock(m_playlistMutex);
    result = kivara::Content();
    bool rebuilt = refreshChangedPass(collection, pass);
    if (pass.index < 0 || pass.index + 1 >= pass.playlist.size()) {
        // A pass begins with what is stored now; a playlist rebuilt for
        // this very answer is that already.
        if (!rebuilt) {
            if (pass.index >= 0)
                qDebug() << "Current playlist is over - reloading content";
            reloadContent(collection, pass);
            rebuilt = true;
        }
        pass.index = -1;
    }

    std::optional<PlaylistEntry> entry = nextPlayableEntry(pass, false, lock);
    // The rest of the pass has lost its files: the next pass, from the store.
    if (!entry && !rebuilt && reloadContent(collection, pass))
        entry = nextPlayableEntry(pass, false, lock);
    if (!entry) {
        qDebug() << "No stored video to hand out";
        // The next call begins a pass.
        pass.index = -1;
        return;
    }
    result = std::move(entry->second);
    result.source = std::move(entry->first);
}

std::optional<KivoServiceAsyncHandler::PlaylistEntry>
KivoServiceAsyncHandler::nextPlayableEntry(Pass &pass, bool wrap, std::unique_lock<std::recursive_mutex> &lock)
{
    // An entry without its file leaves the playlist, so that it is told of
    // once and looked for no more in this pass.
    bool wrapped = false;
    while (!pass.playlist.isEmpty()) {
        int at = pass.index + 1;
        if (at >= pass.playlist.size()) {
            if (!wrap || wrapped)
                return std::nullopt;
            at = 0;
            wrapped = true;
        }
        // The entry is the caller's from here on: the pass moves past it
        // before its file is looked at, so that the other workers' answers
        // go on meanwhile. The look at the card is made without the lock:
        // a stat of a file on a busy card must not hold up every answer.
        PlaylistEntry entry = pass.playlist.at(at);
        pass.index = at;
        const quint64 edits = pass.edits;
        lock.unlock();
        // A file of another size than it was stored with (what a power cut
        // left of it) is no more played than a missing one.
        if (CardFile::isWhole(entry.second.source))
            return entry;
        lock.lock();
        qWarning() << "The file of video" << entry.second.id << QString::fromStdString(entry.second.source)
                   << "is gone or not as it was stored - the video is skipped";
        // Another answer may have rebuilt the playlist meanwhile; then it is
        // looked for again where the new pass reaches it.
        if (pass.edits == edits && at < pass.playlist.size() && pass.playlist.at(at).first == entry.first) {
            pass.playlist.removeAt(at);
            ++pass.edits;
            if (at <= pass.index)
                --pass.index;
        }
    }
    return std::nullopt;
}

bool KivoServiceAsyncHandler::refreshChangedPass(DataManager::ContentCollection collection, Pass &pass)
{
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    if (pass.builtAt == m_contentChanges.load(std::memory_order_acquire))
        return false;
    rebuildKeepingPlace(collection, pass);
    return true;
}

bool KivoServiceAsyncHandler::rebuildKeepingPlace(DataManager::ContentCollection collection, Pass &pass)
{
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    const Playlist before = pass.playlist;
    const int index = pass.index;
    const bool filled = reloadContent(collection, pass);
    if (index < 0 || index >= before.size())
        return filled;

    // The pass goes on behind the entry it handed out last: in its place
    // when the entries up to it are the same, as after a change that left
    // the rotation as it was; otherwise where that entry is now, as long as
    // only entries already played this pass come before it there (rows that
    // ended or went only leave gaps). Anything else is another rotation,
    // which starts from its first entry: none of its videos waits a pass.
    const Playlist &after = pass.playlist;
    const auto sameVideo = [](const PlaylistEntry &a, const PlaylistEntry &b) {
        return a.second.id == b.second.id && a.second.source == b.second.source;
    };
    const auto played = [&](const PlaylistEntry &entry) {
        return std::any_of(before.cbegin(), before.cbegin() + index + 1,
                           [&](const PlaylistEntry &old) { return sameVideo(old, entry); });
    };
    if (index < after.size() && std::equal(before.cbegin(), before.cbegin() + index + 1, after.cbegin())) {
        pass.index = index;
        return filled;
    }
    const PlaylistEntry &last = before.at(index);
    for (int at = 0; at < after.size(); ++at) {
        if (sameVideo(after.at(at), last)) {
            if (std::all_of(after.cbegin(), after.cbegin() + at, played))
                pass.index = at;
            break;
        }
    }
    if (pass.index < 0)
        qDebug() << "The stored content has changed - the playlist starts anew";
    return filled;
}

bool KivoServiceAsyncHandler::reloadContent()
{
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    // A run's content step and the template's request come far more often
    // than a long playlist's pass lasts: were the passes to start anew
    // there, its tail would never play.
    const bool regular = rebuildKeepingPlace(DataManager::SelfUsed, m_pass);
    const bool special = rebuildKeepingPlace(DataManager::Special, m_specialPass);
    return regular || special;
}

bool KivoServiceAsyncHandler::reloadContent(DataManager::ContentCollection collection, Pass &pass)
{
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    pass.index = -1;
    // Taken before the rows are read: a change committed meanwhile makes
    // the next answer rebuild again.
    pass.builtAt = m_contentChanges.load(std::memory_order_acquire);
    Playlist &playlist = pass.playlist;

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
    ++pass.edits;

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
