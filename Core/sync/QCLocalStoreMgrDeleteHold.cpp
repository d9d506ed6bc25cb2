// The hold of mass deletions: the user's two answers, and the file that keeps a hold over a logout
// or a restart.
//
// Two holds show the same error (kind 48, its code saying which side deleted). Only the deletions
// wait; everything else syncs meanwhile, and the engine is never in step while either waits:
// - deletes made in the mirror wait on the pending list, marked held (the scheduler passes them,
//   QCLocalStoreMgrSchedule.cpp);
// - deletions the cloud made wait in the cloud comparison while m_massDeletePending is set
//   (QCLocalStoreMgrCompare.cpp): their files keep their rows and local copies, the rest of the
//   comparison is applied.
// The answers (requests 6 and 7) end both and start the sync again:
// - confirm: the deletes go to the cloud's recycle bin (a folder's only as far as this device saw
//   it, QCLocalStoreMgrFolderCheck.cpp), the cloud's deletions move the local copies to the
//   private trash, as single deletions do (a start of the sync confirms as well);
// - keep: the waiting deletes are dropped and their files come back down as requested downloads
//   of the mirror (a folder's with everything below it; what another device moved out of it
//   meanwhile where it is now: CHANGE_ITEM::moved_out while the user is asked, FollowKeptFiles
//   after the answer); the next comparison drops the journal
//   rows of the cloud's deletions instead, so the local copies stay and the offline comparison
//   sends them up again as new files.
// An answer covers exactly the deletions held when it was given: the deletes the guard counted
// into the hold (CHANGE_ITEM::held, then confirmed), and the paths of the cloud's deletions the
// comparison held (m_massDeleteHeld, then confirmed or kept until the next comparison applies
// them). Any deletion made after that is counted afresh, and a mass of them is held and asked
// about again.
//
// A start over in a new sync folder (request 8) ends both holds and drops their deletes.
//
// "held_deletes.json" in the user's folder keeps what the user was asked about or answered and is
// not done yet: the deletes held or confirmed, each with the sync point of the tree it was deleted
// from (the look before a folder's recycle needs it) and where the cloud moved items out of it
// meanwhile, and the paths kept that are not back yet with what came back below them and the user
// removed since.
// It is written when the hold begins, at an answer, at a logout and when the engine ends, and
// again each time the engine is in step, when kept files that are back are forgotten; it goes once
// nothing is left. The next login of the same account and sync folder puts the deletes back on the
// pending list (only those whose item is still missing), before the cloud comparison: that
// comparison drops the rows of files missing here, so they would otherwise show as not downloaded
// and stay in the cloud without a word. A file's delete takes what this device synced from its
// journal row, which stays while the delete waits. The kept paths are requested again, without
// what came back and what the user then removed while the engine was down: the keep clears the disk
// stat in the rows of what it brings back, and each file that comes back leaves a mark in the drop
// folder right before it is put in place (the engine writes its row's stat later, and commits it
// later still), so a row there with a stat, or a mark whose file was put in place, and nothing on
// disk is of such a file (which stays not down, as after any deletion made while the engine is
// down). A hold of the cloud's deletions needs no file: the comparison finds it again.
//
// Threads: the engine thread only.
#include "sync/QCLocalStoreMgr.h"

#include "Database/QCSyncDB.h"
#include "common/CommonDef.h"
#include "common/CoreLog.h"
#include "common/IuCoreUtils.h"
#include "common/PathUtils.h"
#include "common/QCClock.h"
#include "common/SafePath.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

const QString kHoldFileName = QStringLiteral("held_deletes.json");

QJsonObject HeldDeleteJson(const CHANGE_ITEM& item) {
    return QJsonObject{{QStringLiteral("path"), item.local.path},
                       {QStringLiteral("dir"), item.local.is_dir},
                       {QStringLiteral("size"), QString::number(item.local.size)},
                       {QStringLiteral("mtime"), qint64(item.local.mtime)},
                       {QStringLiteral("ctime"), qint64(item.local.ctime)},
                       {QStringLiteral("version"), qint64(item.local.version)},
                       {QStringLiteral("indexed"), item.had_index_entry},
                       {QStringLiteral("user"), item.user_op},
                       {QStringLiteral("held"), item.held},
                       {QStringLiteral("confirmed"), item.confirmed},
                       {QStringLiteral("files"), item.files_below},
                       {QStringLiteral("gsp"), item.seen_gsp},
                       {QStringLiteral("moved"), QJsonArray::fromStringList(item.moved_out)}};
}

FILE_INFO HeldDeleteRecord(const QJsonObject& entry) {
    FILE_INFO record;
    record.path = entry.value(QStringLiteral("path")).toString();
    record.name = GetOnlyFilename(record.path);
    record.is_dir = entry.value(QStringLiteral("dir")).toBool();
    record.size = entry.value(QStringLiteral("size")).toString().toULongLong();
    record.mtime = quint32(entry.value(QStringLiteral("mtime")).toDouble());
    record.ctime = quint32(entry.value(QStringLiteral("ctime")).toDouble());
    record.version = quint32(entry.value(QStringLiteral("version")).toDouble());
    return record;
}

} // namespace

void QCLocalStoreMgr::AnswerDeleteHold(bool confirm) {
    if (!m_deleteHold && !m_massDeletePending) {
        CoreDebug("[hold] nothing is held: the answer is dropped");
        return;
    }
    if (confirm)
        ConfirmHeldDeletes();
    else
        KeepHeldFiles();
    SaveDeleteHold();
    ProcStartSync();
}

void QCLocalStoreMgr::ConfirmHeldDeletes() {
    if (m_deleteHold) {
        size_t confirmed = 0;
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            if (it->type == SYNC_CHANGE_DEL && it->held) {
                it->held = false;
                it->confirmed = true;
                // A look made before the question is stale now: another device may have saved
                // the file since, and the delete takes only the version this device saw.
                it->cloud_checked = false;
                m_pending.Touch(it); // a scan that passed it while held has something to start now
                ++confirmed;
            }
        }
        CoreDebug("[Todo] the user confirms the %lu held deletes", static_cast<unsigned long>(confirmed));
        m_deleteHold = false;
    }
    if (m_massDeletePending) {
        CoreDebug("[compare] the user confirms the cloud deletions");
        m_massDeleteConfirmed.insert(m_massDeleteHeld.begin(), m_massDeleteHeld.end());
        m_massDeleteHeld.clear();
        m_massDeletePending = false;
        m_needCompare = true; // the held rows are orphans of the whole tree's comparison
    }
    EndDeleteQuestion();
}

void QCLocalStoreMgr::KeepHeldFiles() {
    if (m_deleteHold) {
        // Into a sync folder that is gone nothing is downloaded: its files come back with it.
        const bool fetch = !SyncFolderGone();
        size_t kept = 0;
        std::vector<FILE_INFO> missing;
        const std::vector<KeptMark> marks = fetch ? KeptMarks() : std::vector<KeptMark>();
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (it->type != SYNC_CHANGE_DEL || Running(*it) || !it->held) {
                ++it;
                continue;
            }
            // Requested: every comparison asks for it again, and the hold's file keeps it until
            // it is back, over a quit too.
            if (fetch) {
                if (it->local.is_dir)
                    ClearFolderPlace(it->path);
                for (const KeptMark& mark : marks) {
                    if (IsSubPath(it->path, mark.path))
                        QFile::remove(mark.file); // of an earlier keep
                }
                for (FILE_INFO row : KeptRowsMissing(it->path)) {
                    row.mtime_ns = 0;
                    row.ctime_ns = 0;
                    row.inode = 0;
                    missing.push_back(row);
                }
                DOWNLOAD_REQUEST request;
                request.path = it->path;
                request.to_cache = true;
                request.kept = true;
                m_requestedDowns.Add(request.path, request);
                m_keptPaths.insert(request.path);
                // What another device moved out of it meanwhile comes back where it is now.
                for (const QString& to : it->moved_out) {
                    request.path = GetDiskPath(to);
                    m_requestedDowns.Add(request.path, request);
                    m_keptPaths.insert(request.path);
                }
            }
            it = m_pending.Erase(it);
            ++kept;
        }
        CoreDebug("[Todo] the user keeps the files of %lu held deletes", static_cast<unsigned long>(kept));
        m_deleteHold = false;
        // The rows of what is to come back lose their disk stat before the hold's file names it
        // (the comparison drops them; until then they let it follow another device's moves): a
        // row with a stat found below a kept path at a start is then of a file that came back, and
        // that the user removed while the engine was down.
        if (!missing.empty() && QCSyncDB::UpdateFileInfos(missing) && QCSyncDB::IsTransacting()) {
            QCSyncDB::Commit();
            QCSyncDB::BeginTransaction();
        }
    }
    if (m_massDeletePending) {
        CoreDebug("[compare] the user keeps the files the cloud deleted");
        m_massDeleteKept.insert(m_massDeleteHeld.begin(), m_massDeleteHeld.end());
        m_massDeleteHeld.clear();
        m_massDeletePending = false;
        m_offlineDue = true; // it sends the kept copies up again
    }
    // The whole tree is compared again: the index shows the kept items, which the requested
    // downloads then find.
    m_needCompare = true;
    EndDeleteQuestion();
}

bool QCLocalStoreMgr::ClearFolderPlace(const QString& localPath) {
    // A file the user put in a folder's place cannot go up under the folder's name: it is kept
    // aside as a conflict copy, which goes up as a new file.
    const LocalStat there = StampOf(localPath);
    return !there.exists || there.is_dir || MakeConflict(localPath);
}

void QCLocalStoreMgr::SaveDeleteHold() {
    if (m_deleteHoldFile.isEmpty())
        return;
    // What the user was asked about or answered and is not done yet: the deletes held or
    // confirmed, and the files kept that are not back.
    QJsonArray deletes;
    for (const CHANGE_ITEM& item : m_pending) {
        if (item.type == SYNC_CHANGE_DEL && (item.held || item.confirmed))
            deletes.append(HeldDeleteJson(item));
    }
    QJsonArray kept;
    for (const QString& path : m_keptPaths)
        kept.append(GetVirtualPath(path));
    QJsonArray removed;
    for (const QString& path : m_keptRemoved) {
        if (std::any_of(m_keptPaths.begin(), m_keptPaths.end(),
                        [&](const QString& keptPath) { return IsSubPath(keptPath, path); }))
            removed.append(GetVirtualPath(path));
    }
    const QByteArray path = QFile::encodeName(m_deleteHoldFile);
    if (deletes.isEmpty() && kept.isEmpty()) {
        if (QFile::exists(m_deleteHoldFile) && !QFile::remove(m_deleteHoldFile))
            CoreDebug("[hold] %s cannot be removed", qUtf8Printable(m_deleteHoldFile));
        return;
    }
    const QByteArray text = QJsonDocument(QJsonObject{{QStringLiteral("root"), GetRootPath()},
                                                      {QStringLiteral("deletes"), deletes},
                                                      {QStringLiteral("kept"), kept},
                                                      {QStringLiteral("removed"), removed}})
                                .toJson(QJsonDocument::Compact);
    // The hold itself stands whatever happens to the file; only a restart would forget it.
    if (!IuCoreUtils::PutFileContents(path.toStdString(), text.constData(), size_t(text.size())))
        CoreDebug("[hold] %s not saved: %s", qUtf8Printable(m_deleteHoldFile), std::strerror(errno));
}

void QCLocalStoreMgr::ForgetRequestsBelow(const QString& diskPath) {
    m_requestedDowns.Delete(diskPath, true);
    // Deleted again, what the user kept is not to come back, over a quit neither.
    size_t forgotten = 0;
    for (auto it = m_keptPaths.begin(); it != m_keptPaths.end();) {
        const bool below = IsSubPath(diskPath, *it);
        forgotten += below ? 1 : 0;
        it = below ? m_keptPaths.erase(it) : std::next(it);
    }
    if (forgotten != 0)
        SaveDeleteHold();
}

void QCLocalStoreMgr::FollowKeptFiles(const QString& from, const QString& to) {
    if (m_keptPaths.empty())
        return;
    const QString fromDisk = GetDiskPath(from);
    const QString toDisk = GetDiskPath(to);
    std::vector<QString> asked;
    for (auto it = m_keptPaths.begin(); it != m_keptPaths.end();) {
        if (IsSubPath(fromDisk, *it)) {
            // Kept itself, or inside what moved: its request goes along.
            asked.push_back(toDisk + it->mid(fromDisk.size()));
            MoveRequests(*it, asked.back());
            it = m_keptPaths.erase(it);
            continue;
        }
        // Moved out of a kept folder (another device moved it while the user was asked): it comes
        // back where it is now, as the rest of the folder where it stayed.
        if (IsSubPath(*it, fromDisk) && !IsSubPath(*it, toDisk)) {
            DOWNLOAD_REQUEST request;
            request.path = toDisk;
            request.to_cache = true;
            request.kept = true;
            m_requestedDowns.Add(request.path, request);
            asked.push_back(toDisk);
        }
        ++it;
    }
    if (asked.empty())
        return;
    std::vector<QString> removed;
    for (auto it = m_keptRemoved.begin(); it != m_keptRemoved.end();) {
        const bool moved = IsSubPath(fromDisk, *it);
        if (moved)
            removed.push_back(toDisk + it->mid(fromDisk.size()));
        it = moved ? m_keptRemoved.erase(it) : std::next(it);
    }
    m_keptRemoved.insert(removed.begin(), removed.end());
    CoreDebug("[hold] kept %s follows the cloud's move to %s", qUtf8Printable(from), qUtf8Printable(to));
    m_keptPaths.insert(asked.begin(), asked.end());
    SaveDeleteHold();
}

void QCLocalStoreMgr::SettleKeptFiles() {
    if (m_keptPaths.empty() && !QFile::exists(m_deleteHoldFile))
        return;
    for (auto it = m_keptPaths.begin(); it != m_keptPaths.end();) {
        // Back once nothing of it waits to come down; no longer asked for (cancelled, deleted
        // again), or gone from the cloud, it is not to come back.
        bool back = !IsDownloadRequested(*it);
        if (!back) {
            std::vector<FileInfo> items;
            m_cache.ListAll(*it, items);
            back = std::none_of(items.begin(), items.end(), [this](const FileInfo& entry) {
                return !entry.is_dir && entry.version != 0 && !RequestSkips(entry.path) &&
                       !KeptRemoved(entry.path) &&
                       (entry.status == FILE_STATUS_NOT_DOWN || entry.status == FILE_STATUS_WAIT_DOWN ||
                        entry.status == FILE_STATUS_DOWNING);
            });
        }
        it = back ? m_keptPaths.erase(it) : std::next(it);
    }
    SaveDeleteHold();
}

std::vector<FILE_INFO> QCLocalStoreMgr::KeptRowsMissing(const QString& diskPath) {
    const QString cloud = GetVirtualPath(diskPath);
    std::vector<QString> paths{cloud};
    std::map<QString, FILE_INFO> rows;
    if (!QCSyncDB::GetAllPath(paths, cloud) || !QCSyncDB::GetFileInfos(paths, rows))
        return {}; // unread: nothing counts as removed
    std::vector<FILE_INFO> missing;
    for (const auto& [key, row] : rows) {
        QString local;
        if (row.is_dir || !SafeDiskPath(row.path, local))
            continue;
        const LocalStat here = StampOf(local);
        if (!here.exists && !here.denied)
            missing.push_back(row);
    }
    return missing;
}

std::vector<QCLocalStoreMgr::KeptMark> QCLocalStoreMgr::KeptMarks() {
    // A mark holds the kept file's cloud path and the file the rename takes it from: with that
    // file still there, a kill came between the two and the file is not back.
    std::vector<KeptMark> found;
    const QString drop = GetDropPath();
    if (drop.isEmpty())
        return found;
    const QString suffix = QFileInfo(KeptMarkFor(QStringLiteral("/"))).fileName().section(QLatin1Char('_'), 1);
    QStringList files;
    SafePath::ListFiles(GetRootPath(), QFileInfo(drop).absoluteFilePath(), files);
    for (const QString& file : files) {
        if (!file.endsWith(QLatin1Char('_') + suffix))
            continue;
        QFile mark(file);
        if (!mark.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = mark.readAll().split('\n');
        const QString path = lines.size() == 2 ? GetDiskPath(QString::fromUtf8(lines[0])) : QString();
        if (!path.isEmpty())
            found.push_back({path, file, !StampOf(QFile::decodeName(lines[1])).exists});
    }
    return found;
}

bool QCLocalStoreMgr::KeptRemoved(const QString& diskPath) const {
    return std::any_of(m_keptRemoved.begin(), m_keptRemoved.end(),
                       [&](const QString& removed) { return IsSubPath(removed, diskPath); });
}

void QCLocalStoreMgr::DropDeleteHold(const QString& userFolder) {
    m_deleteHold = false;
    m_keptPaths.clear();
    m_keptRemoved.clear();
    m_massDeletePending = false;
    m_massDeleteHeld.clear();
    m_massDeleteConfirmed.clear();
    m_massDeleteKept.clear();
    // Named here too: a login whose folder was gone from its start never loaded the file.
    if (!userFolder.isEmpty())
        m_deleteHoldFile = MyCombinePath(userFolder, kHoldFileName);
    SaveDeleteHold();
}

void QCLocalStoreMgr::LoadDeleteHold(const QString& userFolder) {
    m_deleteHoldFile = MyCombinePath(userFolder, kHoldFileName);
    if (m_deleteHold)
        return; // the hold of this login is still in memory
    QFile file(m_deleteHoldFile);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonObject saved = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    if (saved.value(QStringLiteral("root")).toString() != GetRootPath()) {
        // Held for another sync folder: what is missing in this one was never deleted here.
        CoreDebug("[hold] the held deletes of another sync folder are dropped");
        QFile::remove(m_deleteHoldFile);
        return;
    }
    // The files kept before a quit that were not back yet: asked for again, but for what came
    // back and what the user removed since (as any deletion while the engine is down, that
    // stays not down).
    const std::vector<KeptMark> marks = KeptMarks(); // read once: the drop folder is listed whole
    for (const QJsonValue& value : saved.value(QStringLiteral("kept")).toArray()) {
        DOWNLOAD_REQUEST request;
        request.path = GetDiskPath(value.toString());
        request.to_cache = true;
        request.kept = true;
        if (value.toString().isEmpty() || !IsSyncPath(request.path))
            continue;
        m_requestedDowns.Add(request.path, request);
        m_keptPaths.insert(request.path);
        for (const FILE_INFO& row : KeptRowsMissing(request.path)) {
            if (row.inode != 0)
                m_keptRemoved.insert(GetDiskPath(row.path));
        }
        // Put in place before the kill took its row's stat (or its row) with it.
        for (const KeptMark& mark : marks) {
            if (!mark.placed || !IsSubPath(request.path, mark.path))
                continue;
            const LocalStat here = StampOf(mark.path);
            if (!here.exists && !here.denied)
                m_keptRemoved.insert(mark.path);
        }
    }
    for (const QJsonValue& value : saved.value(QStringLiteral("removed")).toArray()) {
        const QString removed = GetDiskPath(value.toString());
        if (!value.toString().isEmpty() && IsSyncPath(removed))
            m_keptRemoved.insert(removed);
    }
    size_t restored = 0;
    size_t held = 0;
    for (const QJsonValue& value : saved.value(QStringLiteral("deletes")).toArray()) {
        const QJsonObject entry = value.toObject();
        CHANGE_ITEM item;
        item.type = SYNC_CHANGE_DEL;
        item.local = HeldDeleteRecord(entry);
        item.path = GetDiskPath(item.local.path);
        item.had_index_entry = entry.value(QStringLiteral("indexed")).toBool();
        item.user_op = entry.value(QStringLiteral("user")).toBool();
        item.confirmed = entry.value(QStringLiteral("confirmed")).toBool();
        // A file of an older build holds each of its deletes.
        item.held = !item.confirmed && entry.value(QStringLiteral("held")).toBool(true);
        item.files_below = qint64(entry.value(QStringLiteral("files")).toDouble(-1));
        // The tree it was deleted from: what changed in the cloud after it was never seen here (a
        // file of an older build has none, and its delete then takes only what the journal knows).
        item.seen_gsp = entry.value(QStringLiteral("gsp")).toString();
        for (const QJsonValue& to : entry.value(QStringLiteral("moved")).toArray()) {
            if (!to.toString().isEmpty() && IsSyncPath(GetDiskPath(to.toString())))
                item.moved_out.append(to.toString());
        }
        item.tick = QCClock::NowMs();
        if (item.local.path.isEmpty() || !IsSyncPath(item.path) || StampOf(item.path).exists ||
            m_pending.FindPath(item.local.path) != m_pending.end())
            continue; // back in place, or work of its own waits
        // The row stays while its delete waits: a file's tells what this device synced there.
        FILE_INFO row;
        const bool hasRow = QCSyncDB::GetFileInfo(item.local.path, row);
        if (item.local.version == 0) {
            // The comparison drops the row of a missing file: the delete carries what it knew.
            if (!hasRow)
                continue;
            item.local.version = row.version == 0 ? 1 : row.version;
        }
        if (hasRow && !row.is_dir && !item.local.is_dir)
            item.synced = row;
        held += item.held ? 1 : 0;
        m_pending.Append(std::move(item));
        ++restored;
    }
    CoreDebug("[hold] %lu waiting deletes restored, %lu of them held; %lu kept files asked for, %lu of "
              "what came back for them removed since",
              static_cast<unsigned long>(restored), static_cast<unsigned long>(held),
              static_cast<unsigned long>(m_keptPaths.size()),
              static_cast<unsigned long>(m_keptRemoved.size()));
    m_deleteHold = held != 0;
    SaveDeleteHold(); // what was restored, or no file
}
