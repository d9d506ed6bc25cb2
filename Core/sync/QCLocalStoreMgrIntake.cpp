// The intake of the local change pipeline: reports of the mirror folder (the watcher's, the
// facade's, the out-uploads') become CHANGE_ITEMs on the pending list; the scheduler
// (QCLocalStoreMgrSchedule.cpp) picks the items that may run now.
//
// Intake (RefreshEventCheck, RefreshEvent; every status): a report is dropped when it lies
// outside the mirror or under a parked name (the engine's own, put aside while it follows names
// swapped in the cloud; what leaves one for a synced name is new there), is an echo (a change the
// engine or the facade made itself, a file that is still what the journal or its running upload
// holds), or the status forbids it; otherwise the
// index shows its provisional state and it is folded into the items waiting: same-path merges,
// rename chains, the office and drawing-program save patterns, deletes that swallow the work
// below them (not a move into the folder from outside: the delete takes the moved item along).
// A rename whose old name the journal holds as the other kind is a new item under its new name.
//
// Threads: everything here runs on the engine thread, except ExpectEcho and HasWorkBelow (any).
#include "sync/QCLocalStoreMgr.h"

#include "Database/QCGlobalConfig.h"
#include "Database/QCSyncDB.h"
#include "Transfer/QCUploadFile.h"
#include "common/CommonDef.h"
#include "common/CoreLog.h"
#include "common/LocalScan.h"
#include "common/PathUtils.h"
#include "common/QCClock.h"
#include "common/QCEvents.h"
#include "common/SafePath.h"
#include "common/SkipRules.h"
#include "common/WorkPools.h"
#include "network/QCRequestCommon.h"

#include <algorithm>
#include <ctime>

#include <unistd.h>

namespace {

constexpr int kIntakePerPass = 501;

// `path` is `folder` or lies below it, letter case ignored; without allocating.
bool AtOrBelow(const QString& folder, const QString& path) {
    if (!path.startsWith(folder, Qt::CaseInsensitive))
        return false;
    return path.size() == folder.size() || path.at(folder.size()) == QLatin1Char('/') ||
           folder.endsWith(QLatin1Char('/'));
}

} // namespace

// --- Echoes of the engine's own changes ----------------------------------------------------------

void QCLocalStoreMgr::ExpectEcho(const QString& path, const LocalStat& left) {
    m_echoes.Expect(path, left, QCClock::NowMs() + kEchoMs);
}

void QCLocalStoreMgr::ExpectMoveAside(const QString& path) {
    m_echoes.ExpectAside(path, QCClock::NowMs() + kEchoMs);
}

bool QCLocalStoreMgr::IsEcho(const SYNC_CHANGE_INFO& info) {
    const qint64 now = QCClock::NowMs();
    if (!m_echoes.Expects(info.path, now))
        return false;
    const bool gone = info.type == SYNC_CHANGE_DEL;
    return m_echoes.Take(info.path, gone, gone ? LocalStat() : StampOf(info.path), now);
}

void QCLocalStoreMgr::FollowReportsOfMove(const QString& from, const QString& to) {
    m_localMoves.push_back(LocalMove{from, to, QCClock::NowMs() + kEchoMs});
}

void QCLocalStoreMgr::FollowLocalMoves(QString& path) {
    const qint64 now = QCClock::NowMs();
    m_localMoves.erase(std::remove_if(m_localMoves.begin(), m_localMoves.end(),
                                      [now](const LocalMove& move) { return move.untilMs < now; }),
                       m_localMoves.end());
    // In the order made: a path moved twice follows both. Nothing is at the old path any more
    // unless the user made it again since; then the report is of that.
    for (const LocalMove& move : m_localMoves) {
        const bool below = path == move.from ||
                           (path.size() > move.from.size() && path.at(move.from.size()) == QLatin1Char('/') &&
                            path.startsWith(move.from));
        if (below && !StampOf(path).exists)
            path = move.to + path.mid(move.from.size());
    }
}

void QCLocalStoreMgr::TakeReportOfLocalMove(const SYNC_CHANGE_INFO& info) {
    if (info.type != SYNC_CHANGE_REN)
        return;
    // The watcher reports in the order made: a user's rename that follows names of a swap, say,
    // is of the item standing at its old name now, not of the one the engine moved from there.
    for (size_t i = m_localMoves.size(); i-- > 0;) {
        if (m_localMoves[i].from == info.old_path && m_localMoves[i].to == info.path) {
            m_localMoves.erase(m_localMoves.begin(), m_localMoves.begin() + qint64(i) + 1);
            return;
        }
    }
}

void QCLocalStoreMgr::MoveRequests(const QString& from, const QString& to) {
    for (const auto& [path, request] : m_requestedDowns.GetAll()) {
        if (!IsSubPath(from, path))
            continue;
        DOWNLOAD_REQUEST moved = request;
        moved.path = to + path.mid(from.size());
        m_requestedDowns.Delete(path, false);
        m_requestedDowns.Add(moved.path, moved);
    }
}

bool QCLocalStoreMgr::IsUnchangedFile(const CHANGE_ITEM& item) {
    if (item.local.is_dir || !item.src_path.isEmpty())
        return false;
    // The stat the item was just made from, when the file was there.
    const auto disk = [&] { return item.local.inode != 0 ? StatOfRecord(item.local) : StampOf(item.path); };
    FileInfo entry;
    FILE_INFO row;
    FILE_INFO restamped;
    if (m_cache.GetBaseInfo(item.path, entry) && entry.status == FILE_STATUS_SYNCED &&
        JournalRow(item.local.path, row) && UnchangedSinceSync(item.path, disk(), row, &restamped)) {
        if (!restamped.path.isEmpty())
            QCSyncDB::UpdateFileInfoLater(restamped);
        return true; // a late report of a synced file
    }
    // A running upload reads (or has read) the file: whatever is not what it read is a change.
    const TaskPtr running = FindUploading(item.local.path);
    return running && UnchangedSinceSync(item.path, disk(), running->GetFileInfo());
}

// --- Names that differ only in letter case ----------------------------------------------------------

bool QCLocalStoreMgr::IsLocalCaseTwin(const QString& diskPath, bool collides) {
    if (m_cache.IsCaseTwin(diskPath))
        return true;
    const QString root = GetRootPath();
    const QStringList parts = GetVirtualPath(diskPath).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString folder = root;
    QString current;
    for (int i = 0; i < parts.size(); ++i) {
        const QString& part = parts[i];
        current += QLatin1Char('/') + part;
        const QString disk = GetDiskPath(current);
        const bool last = i == parts.size() - 1;
        FileInfo held;
        const QString indexName = m_cache.GetBaseInfo(disk, held) ? GetOnlyFilename(held.path) : QString();
        // A folder above that the index does not know is new: its own report settled it.
        FILE_INFO row;
        const QString journalName =
            (last || !indexName.isEmpty()) && (indexName != part || collides) && JournalRow(current, row)
                ? GetOnlyFilename(row.path)
                : QString();
        if ((collides && last) || (!journalName.isEmpty() && journalName != part) ||
            (!indexName.isEmpty() && indexName != part)) {
            const QStringList names = NamesIgnoringCase(root, folder, {part.toLower()});
            if (names.size() > 1) {
                QString owner = names.contains(journalName)  ? journalName
                                : names.contains(indexName) ? indexName
                                                            : *std::min_element(names.begin(), names.end());
                if (owner != part)
                    return true;
            }
        }
        folder = disk;
    }
    return false;
}

void QCLocalStoreMgr::ReleaseCaseTwins(const QString& diskPath) {
    for (const QString& twin : m_cache.CaseTwinsOf(diskPath)) {
        if (twin == diskPath)
            continue;
        m_cache.ClearCaseTwins(twin);
        NotifyFileChange(twin, SYNC_CHANGE_ADD, QString(), false);
    }
}

bool QCLocalStoreMgr::TakeCaseTwin(SYNC_CHANGE_INFO& info, CHANGE_ITEM& item) {
    const bool gone = info.type == SYNC_CHANGE_DEL || info.type == SYNC_CHANGE_NOT_FOUND;
    if (info.type == SYNC_CHANGE_REN && m_cache.IsCaseTwin(info.old_path)) {
        // It never was the service's: new under its new name, if that name can be.
        m_cache.ClearCaseTwins(info.old_path);
        info.type = SYNC_CHANGE_ADD;
        info.old_path.clear();
        item.type = SYNC_CHANGE_MOD;
        item.old_path.clear();
    } else if (gone && m_cache.IsCaseTwin(info.path)) {
        m_cache.ClearCaseTwins(info.path);
        return true;
    } else if (gone) {
        ReleaseCaseTwins(info.path);
        return false;
    } else if (info.type == SYNC_CHANGE_REN) {
        ReleaseCaseTwins(info.old_path);
    }
    if (!info.src_path.isEmpty() || !IsLocalCaseTwin(info.path))
        return false;
    CoreDebug("[operate] another name of the same letters is synced, held back: %s", qUtf8Printable(info.path));
    m_cache.SetCaseTwin(info.path, item.local, SYNC_ERROR::SameNameNode);
    if (info.type == SYNC_CHANGE_REN) // the cloud keeps the item under its old name
        m_cache.ChangeFileStatus(info.old_path, FILE_STATUS_NOT_DOWN, false);
    return true;
}

void QCLocalStoreMgr::TakeRenameOfNewItem(SYNC_CHANGE_INFO& info, CHANGE_ITEM& item) {
    // The journal's item at the old name is of the other kind: the item renamed took that name
    // here once the journal's was deleted (its delete is on the list), and is new under its new
    // name. Sent as a rename, it would move the journal's item in the cloud.
    FILE_INFO row;
    if (info.type != SYNC_CHANGE_REN || !JournalRow(item.old_path, row) || row.is_dir == item.local.is_dir ||
        !StampOf(item.path).exists)
        return;
    CoreDebug("[operate] rename of a new item, the old name's row another kind: %s", qUtf8Printable(info.path));
    const QString oldDisk = GetDiskPath(item.old_path);
    FileInfo entry;
    if (m_cache.GetBaseInfo(oldDisk, entry) && entry.is_dir == item.local.is_dir)
        m_cache.Rename(oldDisk, item.path);
    info.type = SYNC_CHANGE_ADD;
    info.old_path.clear();
    item.type = SYNC_CHANGE_MOD;
    item.old_path.clear();
}

// --- Intake ------------------------------------------------------------------------------------

int QCLocalStoreMgr::RefreshEventCheck() {
    std::vector<SYNC_CHANGE_INFO> infos;
    SYNC_CHANGE_INFO info;
    while (infos.size() < size_t(kIntakePerPass) && m_changes.Fetch(info))
        infos.push_back(std::move(info));
    if (infos.size() > 1) {
        // The journal rows of their paths in one read: a burst of new files must not cost a read
        // of the journal each.
        std::vector<QString> paths;
        for (const SYNC_CHANGE_INFO& change : infos) {
            for (const QString* path : {&change.path, &change.old_path}) {
                if (!path->isEmpty() && IsSyncPath(*path))
                    paths.push_back(GetVirtualPath(*path));
            }
        }
        if (QCSyncDB::GetFileInfos(paths, m_intakeRows)) {
            for (const QString& path : paths)
                m_intakeAsked.insert(path.toLower());
        }
    }
    for (SYNC_CHANGE_INFO& change : infos)
        RefreshEvent(change);
    m_intakeRows.clear();
    m_intakeAsked.clear();
    return int(infos.size());
}

void QCLocalStoreMgr::TakeInQueuedReports() {
    for (int left = m_changes.Count(); left > 0;) {
        const int taken = RefreshEventCheck();
        if (taken == 0)
            break;
        left -= taken;
    }
}

void QCLocalStoreMgr::TakeInWatcherReports(int ms) {
    if (!m_watcher.Drain(ms))
        CoreDebug("[operate] the watcher did not answer: what it holds is taken in later");
    TakeInQueuedReports();
}

bool QCLocalStoreMgr::JournalRow(const QString& path, FILE_INFO& row) {
    if (!m_intakeAsked.empty()) {
        const QString key = path.toLower();
        if (m_intakeAsked.count(key) != 0) {
            const auto found = m_intakeRows.find(key);
            if (found == m_intakeRows.end())
                return false;
            row = found->second;
            return true;
        }
    }
    return QCSyncDB::GetFileInfo(path, row);
}

void QCLocalStoreMgr::RefreshMakeDataItem(const FILE_INFO& record, CHANGE_ITEM& item) {
    item.type = SYNC_CHANGE_MOD;
    item.path = GetDiskPath(record.path);
    item.tick = QCClock::NowMs();
    item.local = record;
}

void QCLocalStoreMgr::RefreshMakeItem(const SYNC_CHANGE_INFO& info, CHANGE_ITEM& item) {
    if (!info.old_path.isEmpty())
        item.old_path = GetVirtualPath(info.old_path);
    item.type = info.type == SYNC_CHANGE_ADD ? SYNC_CHANGE_MOD : info.type;
    item.user_op = info.user_op != 0;
    item.src_path = info.src_path;
    item.path = info.path;
    item.tick = QCClock::NowMs();
    const QString examined = info.src_path.isEmpty() ? info.path : info.src_path;
    item.local.path = GetVirtualPath(info.path);
    item.local.name = GetOnlyFilename(info.path);
    FILE_INFO disk;
    // A mirror path is resolved from the sync folder: a link there describes nothing.
    const bool found = info.src_path.isEmpty() ? GetLocalBaseFileInfo(GetRootPath(), examined, &disk)
                                               : GetLocalBaseFileInfo(examined, &disk);
    if (found) {
        CopyStat(disk, item.local);
        if (disk.is_dir) {
            item.local.size = 0;
            item.local.attrs = 16;
        }
        if (item.local.attrs == 0)
            item.local.attrs = 128;
        return;
    }
    // Gone already: the index tells what it was (a rename's item is still at its old name there).
    FileInfo entry;
    if (m_cache.GetBaseInfo(item.path, entry) ||
        (!info.old_path.isEmpty() && m_cache.GetBaseInfo(info.old_path, entry))) {
        item.local.is_dir = entry.is_dir;
        item.local.size = entry.size;
        item.local.mtime = quint32(entry.mtime);
        item.local.ctime = quint32(entry.ctime);
    }
}

void QCLocalStoreMgr::SaveUploadRollbackInfo(CHANGE_ITEM& item) {
    FileInfo entry;
    if (!m_cache.GetBaseInfo(item.path, entry) || entry.is_dir || entry.status == FILE_STATUS_WAIT_UP ||
        entry.status == FILE_STATUS_IGNORE)
        return;
    item.rollback = ui2base(entry);
    item.rollback.path = item.local.path;
    if (item.rollback.version == 0)
        item.rollback.version = 1;
}

void QCLocalStoreMgr::RefreshEvent(SYNC_CHANGE_INFO& info) {
    if (IsSyncPath(info.path) != 1) {
        if (info.type == SYNC_CHANGE_REN && IsSyncPath(info.old_path)) {
            info.path = info.old_path; // moved out of the mirror: gone from it
            info.type = SYNC_CHANGE_DEL;
            info.old_path.clear();
        } else {
            CoreDebug("[operate]: not in root, skip %d(%s)", int(info.type), qUtf8Printable(info.path));
            return;
        }
    }
    if (info.type == SYNC_CHANGE_REN && !IsSyncPath(info.old_path)) {
        info.type = SYNC_CHANGE_ADD; // moved in from outside: new here
        info.old_path.clear();
    }
    if (!m_localMoves.empty())
        TakeReportOfLocalMove(info);
    // What stands under a parked name is the engine's own, put aside while it follows names swapped
    // in the cloud: nothing there is the user's change, an item that leaves it for a synced name
    // is new there, and one that takes it is not gone from the cloud (the comparison follows it).
    if (InParkedPath(GetVirtualPath(info.path))) {
        CoreDebug("[operate] parked by the engine, skip %d(%s)", int(info.type), qUtf8Printable(info.path));
        return;
    }
    if (info.type == SYNC_CHANGE_REN && InParkedPath(GetVirtualPath(info.old_path))) {
        info.type = SYNC_CHANGE_ADD;
        info.old_path.clear();
    }
    if (info.type == SYNC_CHANGE_REN && info.user_op == 0 && m_echoes.TakeAside(info.old_path)) {
        info.type = SYNC_CHANGE_ADD; // a copy the engine set aside: a new file
        info.old_path.clear();
    }
    if (TakeBadName(info))
        return;
    // Read before the echo check uses the expectations up: a rename whose new name the engine
    // made is its own even where the item has moved on since.
    const bool engineMade = info.user_op == 0 && m_echoes.Expects(info.path, QCClock::NowMs());
    if (info.user_op == 0 && IsEcho(info)) {
        CoreDebug("[operate] echo of our own change, skip %s", qUtf8Printable(info.path));
        return;
    }
    if (!m_localMoves.empty()) {
        FollowLocalMoves(info.path);
        if (!info.old_path.isEmpty())
            FollowLocalMoves(info.old_path);
    }
    // A download whose file the user changed, renamed or deleted after it was in place: its row goes
    // first, so that the change is read against the version the user had (a rename, of a swap say,
    // then renames the cloud's item instead of sending its content as a new file).
    TakeFinishedDownloads(info.path);
    if (info.type == SYNC_CHANGE_REN)
        TakeFinishedDownloads(info.old_path);
    // The user's rename, move or delete, in every status: a requested item follows it to its new
    // path or goes with it, or the next comparison's resumed request brings the old name back.
    if (info.type == SYNC_CHANGE_REN)
        MoveRequests(info.old_path, info.path);
    else if (info.type == SYNC_CHANGE_DEL)
        ForgetRequestsBelow(info.path);
    CHANGE_ITEM item;
    RefreshMakeItem(info, item);
    if (TakeCaseTwin(info, item))
        return;
    TakeRenameOfNewItem(info, item);
    const LOCAL_STATUS status = m_status.load();

    if (info.type == SYNC_CHANGE_NOT_FOUND) {
        FileInfo entry;
        if (m_cache.GetBaseInfo(item.path, entry)) {
            FILE_INFO row;
            if (entry.status == FILE_STATUS_SYNCED)
                m_cache.ChangeFileStatus(item.path, FILE_STATUS_NOT_DOWN, true);
            if (item.local.is_dir && JournalRow(item.local.path, row))
                m_cache.ChangeFileStatus(item.path, FILE_STATUS_NOT_DOWN, false);
            if (status == LOCAL_STATUS_STOP &&
                (entry.status == FILE_STATUS_WAIT_UP || entry.status == FILE_STATUS_UPING)) {
                if (entry.base_status != FILE_STATUS_SYNCED && entry.base_status != FILE_STATUS_NOT_DOWN)
                    m_cache.Delete(item.path, true);
                else
                    m_cache.ChangeFileStatus(item.path, FILE_STATUS_NOT_DOWN, false);
            }
        }
        if (!OfficeMergeEvent(item))
            OfficeMergeEvent2(item);
        return;
    }
    if (info.src_path.isEmpty() && (info.type == SYNC_CHANGE_ADD || info.type == SYNC_CHANGE_MOD)) {
        const LocalStat here = StampOf(info.path);
        if (Unreadable(info.path)) {
            MarkUnreadable(item.path, item.local);
            return;
        }
        if (info.type == SYNC_CHANGE_ADD && !here.exists)
            return; // gone again before its turn (moved aside, say), or behind a link
        if (here.exists && !here.Synced())
            return; // links, pipes, sockets and devices are never synced
    }
    if (item.local.is_dir && info.type == SYNC_CHANGE_ADD) {
        FileInfo entry;
        if (m_cache.GetFileinfo(item.path, entry) &&
            (entry.status == FILE_STATUS_NOT_DOWN || entry.status == FILE_STATUS_SYNCED)) {
            item.local.ctime = quint32(entry.ctime);
            item.local.mtime = quint32(entry.mtime);
            item.local.version = entry.version;
            if (entry.nid != 0) // the cloud's folder: a move made elsewhere finds it by its node
                item.local.nid = QString::number(entry.nid);
            m_cache.Update(item.path, item.local, FILE_STATUS_SYNCED, true, false, true);
            return;
        }
    }
    if (item.local.is_dir && info.type == SYNC_CHANGE_MOD)
        return; // a folder's own changes are never synchronised

    switch (status) {
    case LOCAL_STATUS_WAIT_LOGIN:
    case LOCAL_STATUS_STOP:
        if (item.type == SYNC_CHANGE_MOD && !NeedSkipSync(item.path, item.user_op))
            m_cache.Update(item.path, item.local,
                           item.local.is_dir ? FILE_STATUS_CHECKING : FILE_STATUS_WAIT_UP, true, false, true);
        // Whatever stopped the engine, the start that ends it finds this change again.
        m_offlineDue = true;
        return;
    case LOCAL_STATUS_MONITOR:
    case LOCAL_STATUS_OK:
        break;
    default:
        // Adds and edits seen while the cloud is checked are found by the offline comparison of
        // the next status-5 step, which therefore runs again. Renames and deletes go on: that
        // comparison sees only the new name, and the old one would stay in the cloud. Not a
        // rename whose new name the journal holds already, nor one whose item is gone again and
        // whose old name the journal no longer holds: the comparison's own moves (through a
        // temporary name, say), followed in the cloud. A synced item the user renamed and then
        // deleted or renamed on is gone from both names but still in the journal at the old one:
        // its rename goes on, or the delete (or the next rename) of the new name finds no row. So
        // does a rename to a name the engine did not make (an item coming down, renamed through a
        // temporary name before its row is written): the next rename takes it on from that name.
        if (info.type == SYNC_CHANGE_ADD) {
            FileInfo entry;
            if (!NeedSkipSync(item.path, false) && !m_cache.GetBaseInfo(item.path, entry))
                m_cache.Update(item.path, item.local, FILE_STATUS_WAIT_UP, true, false, true);
            m_offlineDue = true;
            return;
        }
        FILE_INFO row;
        bool userRename = item.type == SYNC_CHANGE_REN && !JournalRow(item.local.path, row) &&
                          (StampOf(item.path).exists || !engineMade ||
                           (JournalRow(item.old_path, row) && !StampOf(GetDiskPath(item.old_path)).exists));
        // A link of a chain that a user rename waiting here begins (names swapped through a
        // temporary name) goes on with it: left to the comparison, which sees only contents at
        // names, the chain would end at the temporary name in the cloud.
        for (auto it = m_pending.begin(); item.type == SYNC_CHANGE_REN && !userRename && it != m_pending.end(); ++it)
            userRename = it->type == SYNC_CHANGE_REN &&
                         (SamePath(it->local.path, item.old_path) || SamePath(it->old_path, item.local.path));
        if (item.type != SYNC_CHANGE_DEL && !userRename) {
            m_offlineDue = true;
            return;
        }
        if (status == LOCAL_STATUS_CHECK_CLOUD)
            RefreshCancelPreviousDownload(item.type == SYNC_CHANGE_DEL ? item.path
                                                                       : GetDiskPath(item.old_path));
        break;
    }

    if (item.type == SYNC_CHANGE_MOD) {
        if (IsUnchangedFile(item))
            return;
        SaveUploadRollbackInfo(item);
        TakeSyncedRow(item);
        const QString name = item.local.name;
        if (item.local.is_dir)
            m_cache.Update(item.path, item.local, FILE_STATUS_CHECKING, true, false, true);
        else if (!name.startsWith(QLatin1String("~$")) &&
                 !name.endsWith(QLatin1String(".tmp"), Qt::CaseInsensitive) &&
                 !NeedSkipSync(item.path, item.user_op))
            m_cache.Update(item.path, item.local, FILE_STATUS_WAIT_UP, true, false, true);
    } else if (item.type == SYNC_CHANGE_DEL) {
        FileInfo entry;
        const bool had = m_cache.GetBaseInfo(item.path, entry);
        // Below a folder renamed here whose rename still waits, the journal (and the index) hold
        // the item at its old name.
        FILE_INFO row;
        const QString before = m_pending.BeforeRenames(item.local.path);
        const bool synced = JournalRow(item.local.path, row) ||
                            (!SamePath(before, item.local.path) && JournalRow(before, row));
        if (had) {
            item.local.is_dir = entry.is_dir;
            item.local.size = entry.size;
            item.local.mtime = quint32(entry.mtime);
            item.local.ctime = quint32(entry.ctime);
            item.local.version = 1;
            m_cache.Delete(item.path, true);
        } else if (synced) {
            // Of the kind deleted, not of what the user put at the name since (a file in place of
            // a folder): taken for a file's, the folder's delete would give way to the new file's
            // upload, which the service then refuses for good.
            item.local.is_dir = row.is_dir;
        }
        item.had_index_entry = had;
        // What this device's own upload of the file sent: a delete that cancels it (or waits for
        // its commit) may recycle that content where the file was never synced.
        const TaskPtr upload = item.local.is_dir ? nullptr : FindUploading(item.local.path);
        bool committing = false;
        const bool cancelled = RefreshCancelPreviousUploadByDelete(item, &committing);
        const bool small = item.local.size <= quint64(std::max(0, g_Config.fast_up_filesize));
        const auto local = [](quint32 s) { return s == FILE_STATUS_WAIT_UP || s == FILE_STATUS_UPING; };
        if (!(cancelled && small) && !committing && had && local(entry.base_status) && local(entry.status) &&
            !synced)
            return; // it never reached the service
        if (synced && !row.is_dir && !item.local.is_dir) {
            item.synced = row; // what its delete may recycle
        } else if (upload) {
            item.synced = upload->GetFileInfo();
            item.synced.version = 0; // never synced
        } else if (had && !item.local.is_dir && !local(entry.status)) {
            // Shown as the cloud's (listed, not down): the version the tree held.
            if (const FILE_INFO* node = CloudFileAt(item.local.path))
                item.synced = *node;
        }
        item.seen_gsp = m_gsp;
    }

    if (item.type != SYNC_CHANGE_DEL && NeedSkipSync(item.path, item.user_op) && !item.local.is_dir) {
        FILE_INFO row;
        if (item.type == SYNC_CHANGE_MOD && !(JournalRow(item.local.path, row) && row.is_dir))
            m_cache.Update(item.path, item.local, FILE_STATUS_IGNORE, true, false, true);
        return;
    }

    if (item.type == SYNC_CHANGE_REN) {
        const QString oldDisk = GetDiskPath(item.old_path);
        FILE_INFO oldRow;
        const bool oldInJournal = JournalRow(item.old_path, oldRow);
        FILE_INFO newRow;
        // Unless a rename still waiting takes the journal's item away from the new name (a swap
        // through a temporary name).
        bool vacated = false;
        for (const CHANGE_ITEM& waiting : m_pending)
            vacated = vacated || (waiting.type == SYNC_CHANGE_REN && SamePath(waiting.old_path, item.local.path));
        if (!item.user_op && !oldInJournal && !vacated && JournalRow(item.local.path, newRow) &&
            newRow.is_dir == item.local.is_dir &&
            (newRow.is_dir || UnchangedSinceSync(item.path, StampOf(item.path), newRow)))
            return; // the journal has it at its new name already: the engine's own move
        if (item.local.is_dir && !oldInJournal && FoldIntoCreation(item, oldDisk))
            return;
        if (item.local.is_dir) {
            // What waits below the folder stands below its new name on disk now; in the cloud it
            // is where it was until the folder's rename goes.
            const QString below = oldDisk + QLatin1Char('/');
            for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
                if (!Running(*it) && it->path.startsWith(below)) {
                    it->path = item.path + it->path.mid(oldDisk.size());
                    m_pending.Touch(it);
                }
            }
        }
        FileInfo entry;
        const bool known = m_cache.GetBaseInfo(oldDisk, entry);
        if (known && (entry.status == FILE_STATUS_NOT_DOWN || entry.status == FILE_STATUS_SYNCED)) {
            const FILE_INFO own = item.local;
            item.local = ui2base(entry);
            item.local.path = own.path;
            item.local.name = own.name; // the synced record: a content change shows after the rename
        } else {
            m_cache.Rename(oldDisk, item.path);
            m_cache.Update(item.path, item.local, FILE_STATUS_CHECKING, true, false, true);
            // A new file waiting to go up, its name the new name of no rename and its upload not
            // on its way. (A rename waiting ahead may bring the cloud's item to that name before
            // this one's turn: names swapped here.)
            bool sent = !known || entry.is_dir || entry.status != FILE_STATUS_WAIT_UP || oldInJournal ||
                        FindUploading(item.old_path) != nullptr;
            for (const PendingChanges::iterator q : m_pending.ItemsOfPath(item.old_path))
                sent = sent || Running(*q) || q->type == SYNC_CHANGE_REN;
            item.new_source = !sent;
            if (oldInJournal) {
                const FILE_INFO own = item.local;
                item.local = oldRow;
                item.local.path = own.path;
                item.local.name = own.name;
            } else {
                // A chain: the old name is the new name of a rename still waiting. Folded into
                // it unless the service still holds the new name at that rename's turn (a swap
                // through a temporary name): then the renames go one by one, as the user made them.
                // Held too when a move or rename waiting ahead brings another item there (one moved
                // in and swapped with a file here before its move was sent), or when one after that
                // rename takes the item standing there away: two new files swapped, the second
                // name still in use at the first rename's turn.
                FILE_INFO held;
                bool targetHeld = JournalRow(item.local.path, held);
                for (const PendingChanges::iterator q : m_pending.ItemsOfPath(item.local.path))
                    targetHeld = targetHeld || q->type == SYNC_CHANGE_REN;
                for (const PendingChanges::iterator p : m_pending.ItemsOfPath(item.old_path)) {
                    if (Running(*p) || p->type != SYNC_CHANGE_REN || p->local.is_dir != item.local.is_dir)
                        continue;
                    if ((targetHeld || m_pending.RenamedAwayAfter(p, item.local.path)) &&
                        !SamePath(p->old_path, item.local.path))
                        break;
                    // What waits to go up below the folder's first new name goes below the last:
                    // the first never reaches the cloud now.
                    const QString first = WithoutSlash(p->local.path);
                    for (auto it = std::next(p); p->local.is_dir && it != m_pending.end(); ++it) {
                        if (it->type == SYNC_CHANGE_MOD && !Running(*it) && it->local.path.size() > first.size() &&
                            AtOrBelow(first, it->local.path)) {
                            it->local.path = WithoutSlash(item.local.path) + it->local.path.mid(first.size());
                            m_pending.Touch(it);
                        }
                    }
                    p->local.path = item.local.path;
                    p->local.name = item.local.name;
                    p->path = item.path;
                    p->tick = QCClock::NowMs();
                    m_pending.Touch(p);
                    // Back to the old name exactly: nothing to send. A change of letter case
                    // alone is still a rename for the service.
                    const bool ring = p->local.path == p->old_path;
                    const bool drawing = p->old_path.endsWith(QLatin1String(".dwg"), Qt::CaseInsensitive) &&
                                         p->local.path.endsWith(QLatin1String(".bak"), Qt::CaseInsensitive);
                    if (ring || drawing) {
                        m_cache.Update(p->path, p->local, FILE_STATUS_SYNCED, true, false, true);
                        m_pending.Erase(p);
                    }
                    return;
                }
            }
        }
    }

    if (!m_pending.empty()) {
        CHANGE_ITEM& last = *std::prev(m_pending.end());
        if (!Running(last) && last.type == item.type && last.local.is_dir == item.local.is_dir &&
            SamePath(last.local.path, item.local.path) && last.old_path == item.old_path) {
            last.tick = QCClock::NowMs();
            m_pending.Touch(std::prev(m_pending.end()));
            return;
        }
    }
    ++m_acceptedChanges;

    if (item.type == SYNC_CHANGE_DEL) {
        // An item of the other kind put in place of one whose delete waits could not go up
        // before that delete: gone again, it never reached the cloud, and the delete waiting
        // still takes what the cloud holds there. (Taken for it, a file's delete would find a
        // folder in the cloud and leave it there.)
        const CHANGE_ITEM* tail = m_pending.empty() ? nullptr : &*std::prev(m_pending.end());
        if (tail && tail->type == SYNC_CHANGE_DEL && !Running(*tail) &&
            SamePath(tail->local.path, item.local.path) && tail->local.is_dir != item.local.is_dir)
            return;
        while (!m_pending.empty()) {
            const auto last = std::prev(m_pending.end());
            if (last->type != SYNC_CHANGE_DEL || Running(*last) ||
                !AtOrBelow(item.local.path, last->local.path))
                break;
            m_pending.Erase(last);
        }
    } else if (item.type == SYNC_CHANGE_MOD) {
        // The newest waiting mod of the same path, unless a rename or delete came after it (found
        // through the path index: a burst of new files must not walk the list once per file).
        const std::vector<PendingChanges::iterator> same = m_pending.ItemsOfPath(item.local.path);
        for (auto at = same.rbegin(); at != same.rend(); ++at) {
            const PendingChanges::iterator it = *at;
            if (Running(*it) || it->type != SYNC_CHANGE_MOD || it->local.path != item.local.path)
                continue;
            if (m_pending.RenameOrDeleteAfter(it))
                break;
            item.tries = 0;
            if (item.synced.version == 0)
                item.synced = it->synced; // taken before the index showed the file waiting
            *it = item;
            m_pending.Touch(it);
            return;
        }
    }
    m_pending.Append(std::move(item));
}

bool QCLocalStoreMgr::OfficeMergeEvent(const CHANGE_ITEM& notFound) {
    // From the tail: an optional mod M1, a rename R1, an optional mod M2, a rename R2.
    std::vector<PendingChanges::iterator> tail;
    for (auto it = m_pending.end(); it != m_pending.begin() && tail.size() < 4;)
        tail.push_back(--it);
    size_t at = 0;
    const auto take = [&](SYNC_CHANGE_TYPE type) {
        return at < tail.size() && tail[at]->type == type ? tail[at++] : m_pending.end();
    };
    const PendingChanges::iterator m1 = take(SYNC_CHANGE_MOD);
    const PendingChanges::iterator r1 = take(SYNC_CHANGE_REN);
    if (r1 == m_pending.end())
        return false;
    const PendingChanges::iterator m2 = take(SYNC_CHANGE_MOD);
    const PendingChanges::iterator r2 = take(SYNC_CHANGE_REN);
    if (r2 == m_pending.end())
        return false;
    CHANGE_ITEM made;
    if (m1 == m_pending.end()) {
        SYNC_CHANGE_INFO info;
        info.path = r1->path;
        info.type = SYNC_CHANGE_MOD;
        RefreshMakeItem(info, made);
    } else {
        made = *m1;
    }
    FILE_INFO row;
    if ((m2 != m_pending.end() && m2->local.path != r2->local.path) ||
        notFound.local.path != r2->local.path || made.local.path != r1->local.path ||
        made.local.path != r2->old_path || Running(*r1) || Running(*r2) ||
        StampOf(GetDiskPath(r1->old_path)).exists || StampOf(notFound.path).exists ||
        JournalRow(r1->old_path, row) || JournalRow(notFound.local.path, row))
        return false;
    m_cache.Delete(GetDiskPath(r1->old_path), true);
    m_cache.Delete(notFound.path, true);
    for (size_t i = 0; i < at; ++i)
        m_pending.Erase(tail[i]);
    made.tick = QCClock::NowMs();
    m_pending.Append(std::move(made));
    return true;
}

bool QCLocalStoreMgr::OfficeMergeEvent2(const CHANGE_ITEM& notFound) {
    if (m_pending.size() < 2)
        return false;
    const auto m = std::prev(m_pending.end());
    const auto r = std::prev(m);
    if (r->type != SYNC_CHANGE_REN || m->type != SYNC_CHANGE_MOD || m->local.path != r->old_path ||
        r->local.path != notFound.local.path || Running(*r) || Running(*m))
        return false;
    m_pending.Erase(r);
    return true;
}

// --- Cancels -------------------------------------------------------------------------------------

bool QCLocalStoreMgr::RefreshIsPathRenaming(const QString& cloudPath) {
    for (const CHANGE_ITEM& item : m_pending) {
        if (item.type == SYNC_CHANGE_REN &&
            (SamePath(item.local.path, cloudPath) || SamePath(item.old_path, cloudPath)))
            return true;
    }
    return false;
}

bool QCLocalStoreMgr::RefreshSupportCancelUpload(const QString& cloudPath) {
    const auto upload = std::dynamic_pointer_cast<QCUploadFile>(FindUploading(cloudPath));
    return !upload || upload->SupportCancel();
}

void QCLocalStoreMgr::RefreshCancelUpload(quint32 id) {
    if (id == 0)
        return;
    std::vector<TaskPtr> tasks;
    {
        std::lock_guard<std::mutex> lock(m_upLock);
        for (const TaskPtr& task : m_upQueue) {
            if (task->GetSyncID() == id)
                tasks.push_back(task);
        }
    }
    for (const TaskPtr& task : tasks) {
        if (RemoveTask(task)) {
            task->ClearAll();
            task->End();
        }
    }
}

bool QCLocalStoreMgr::RefreshCancelPreviousUploadByChange(PendingChanges::iterator earlier,
                                                          const CHANGE_ITEM& later) {
    // A delete gives way only while it waits, and only to a file of the very same name, whose
    // upload then replaces the content in place. A folder's delete stands for the deletes of all
    // it held. A delete under way, or one of a name that differs in letter case, reaches the
    // service first: the service ignores case, so an upload ahead of it would land in the very
    // node that it recycles.
    if (earlier->type == SYNC_CHANGE_DEL && (Running(*earlier) || earlier->local.is_dir || later.local.is_dir ||
                                             earlier->local.path != later.local.path))
        return false;
    const QString path = earlier->local.path;
    if (!RefreshSupportCancelUpload(path) || RefreshIsPathRenaming(path))
        return false;
    RefreshCancelUpload(earlier->sync_id);
    m_pending.Erase(earlier);
    return true;
}

bool QCLocalStoreMgr::RefreshCancelPreviousUploadByDelete(const CHANGE_ITEM& del, bool* committing) {
    if (RefreshIsPathRenaming(del.local.path))
        return false;
    std::vector<PendingChanges::iterator> below;
    if (del.local.is_dir) {
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            if (AtOrBelow(del.local.path, it->local.path))
                below.push_back(it);
        }
    } else {
        below = m_pending.ItemsOfPath(del.local.path);
    }
    bool erased = false;
    for (const PendingChanges::iterator p : below) {
        if ((Running(*p) && p->local.is_dir) ||
            (p->type == SYNC_CHANGE_DEL && SamePath(p->local.path, del.local.path)))
            continue;
        // A move into the deleted folder from outside it goes first: the folder's delete then
        // takes the moved item along, which dropped would stay in the cloud at its old name.
        if (p->type == SYNC_CHANGE_REN && !AtOrBelow(del.local.path, p->old_path))
            continue;
        if (Running(*p) && !RefreshSupportCancelUpload(p->local.path)) {
            // Its content reaches the service whatever the client does now: cancelled, the
            // commit could land after the delete.
            if (committing)
                *committing = true;
            continue;
        }
        FileInfo entry;
        if (m_cache.GetBaseInfo(p->path, entry)) {
            if (entry.status != FILE_STATUS_SYNCED && entry.status != FILE_STATUS_NOT_DOWN &&
                entry.status != FILE_STATUS_CHECKING)
                m_cache.Delete(p->path, true);
            else if (p->rollback.version != 0)
                m_cache.Update(p->path, p->rollback, FILE_STATUS_NOT_DOWN, true, false, true);
            else
                m_cache.ChangeFileStatus(p->path, FILE_STATUS_NOT_DOWN, true);
        }
        NotifyUIEvent(p->local, 4);
        RefreshCancelUpload(p->sync_id);
        m_pending.Erase(p);
        erased = true;
    }
    return erased;
}

void QCLocalStoreMgr::RefreshCancelPreviousDownload(const QString& diskPath) {
    std::vector<TaskPtr> doomed;
    {
        std::lock_guard<std::mutex> lock(m_downLock);
        for (const TaskPtr& task : m_downQueue) {
            // One whose file is in place already ends by its result: the journal then holds the
            // version the user saw, which a delete of it takes.
            if (AtOrBelow(diskPath, GetDiskPath(task->GetSvrPath())) && !task->IsCompletedOk())
                doomed.push_back(task);
        }
    }
    for (const TaskPtr& task : doomed) {
        if (RemoveTask(task)) {
            task->ClearAll();
            task->End();
        }
    }
    ExecDownloadTask();
}

void QCLocalStoreMgr::TakeFinishedDownloads(const QString& diskPath) {
    // Only a path that a download is bringing down, or a folder, has any: the queue is not read
    // for every change.
    FileInfo entry;
    if (diskPath.isEmpty() || !m_cache.GetBaseInfo(diskPath, entry) ||
        (!entry.is_dir && entry.status != FILE_STATUS_DOWNING))
        return;
    std::vector<TaskPtr> done;
    {
        std::lock_guard<std::mutex> lock(m_downLock);
        for (const TaskPtr& task : m_downQueue) {
            if (task->IsCompletedOk() && IsSyncPath(task->GetDiskName()) &&
                AtOrBelow(diskPath, task->GetDiskName()))
                done.push_back(task);
        }
    }
    for (const TaskPtr& task : done) {
        if (!RemoveTask(task))
            continue;
        CoreDebug("[result] download %s: in place before a change of it, recorded first",
                  qUtf8Printable(task->GetSvrPath()));
        ProcDownloadResult(task, 0, 0); // its posted result finds it taken
    }
}

bool QCLocalStoreMgr::HasWorkBelow(const QString& localPath) {
    const QString cloud = GetVirtualPath(localPath);
    {
        std::lock_guard<std::mutex> lock(m_upLock);
        for (const TaskPtr& task : m_upQueue) {
            if (AtOrBelow(cloud, task->GetSvrPath()))
                return true;
        }
    }
    std::vector<FileInfo> entries;
    FileInfo self;
    if (m_cache.GetBaseInfo(localPath, self))
        entries.push_back(self);
    if (self.is_dir)
        m_cache.QueryExt(localPath, true, entries);
    for (const FileInfo& entry : entries) {
        if (entry.status == FILE_STATUS_WAIT_UP || entry.status == FILE_STATUS_UPING ||
            entry.status == FILE_STATUS_CHECKING)
            return true;
    }
    return false;
}

bool QCLocalStoreMgr::FoldIntoCreation(const CHANGE_ITEM& item, const QString& oldDisk) {
    // A folder renamed before its creation went: the cloud never had the old name, so there is
    // nothing to rename there. The creation, and everything waiting below it, take the new name.
    // Nothing known at the new name either: a folder there, or work on it, keeps the rename's road.
    if (CloudNodeAt(item.old_path) != nullptr || CloudNodeAt(item.local.path) != nullptr ||
        m_pending.FindPath(item.local.path) != m_pending.end())
        return false;
    PendingChanges::iterator creation = m_pending.end();
    for (const PendingChanges::iterator p : m_pending.ItemsOfPath(item.old_path)) {
        if (Running(*p) || p->type != SYNC_CHANGE_MOD || !p->local.is_dir)
            return false;
        creation = p;
    }
    if (creation == m_pending.end())
        return false;
    CoreDebug("[operate] %s renamed before its creation went: made as %s", qUtf8Printable(item.old_path),
              qUtf8Printable(item.local.path));
    const QString oldCloud = WithoutSlash(item.old_path);
    const QString newCloud = WithoutSlash(item.local.path);
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (Running(*it))
            continue;
        const bool onDisk = AtOrBelow(oldDisk, it->path);
        const bool inCloud = AtOrBelow(oldCloud, it->local.path);
        if (onDisk)
            it->path = item.path + it->path.mid(oldDisk.size());
        if (inCloud)
            it->local.path = newCloud + it->local.path.mid(oldCloud.size());
        if (onDisk || inCloud)
            m_pending.Touch(it);
    }
    creation->local.name = item.local.name;
    m_cache.Rename(oldDisk, item.path);
    m_cache.Update(item.path, item.local, FILE_STATUS_WAIT_UP, true, false, true);
    return true;
}
