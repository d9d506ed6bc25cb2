// The upkeep of the local change pipeline's pending list: the scheduler picks the items that may
// run now, puts off and gives up those that cannot, and holds mass deletions. The items come from
// the intake (QCLocalStoreMgrIntake.cpp).
//
// Scheduling (RefreshCheck, RefreshTodo; statuses 5 to 7): an item runs once it has settled (a
// short delay that lets bursts merge), within the upload budget (weighted by size; a running
// upload counts once, from the task list), with folder operations strictly one at a time at the
// head of the list, and after its parent folder exists in the cloud. A run that cannot go on now
// is put off 15, 30, 60, 120 and 240 s, then given up: status 4 in the index and a failed-list
// entry. The engine is busy (status 6) while items wait, transfers run or a deletion is held for
// the user, idle (7) otherwise; a stored error does not keep it busy.
//
// Held deletes: the waiting deletes that the user was not asked about and no answer covers are
// counted by the files they remove (a folder's delete, which took the place of the deletes below
// it, by the cloud's files the tree holds at any depth below it). More than 100 such files that
// exceed "max_del_count" or "max_del_share" % of the journal's files are held (one error of kind
// 48) without sending one, while the rest goes on: the scan passes them, renames apart from their
// paths included, and the fetch does not wait for them. Any delete while the sync folder itself is
// gone stops the engine (status 8) as well. The user's start or confirmation sends exactly the
// deletes held then, unless the sync folder is still gone: then they are dropped and the cloud
// keeps the items. Deletes made after it are counted afresh. The user may keep the files instead
// (QCLocalStoreMgrDeleteHold.cpp).
//
// Threads: everything here runs on the engine thread.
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

#include <QHash>

#include <algorithm>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

qint64 ThreadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The service's refusals of an upload whose folder it does not hold at that path.
constexpr unsigned kNoParentFolder = 3004;
constexpr unsigned kNoFolderThere = 4004;

// A running folder operation weighs in the upload budget like the smallest file.
constexpr double kFolderOpWeight = 0.1;
// Folder operations at once: the control pool keeps threads for the other control requests.
constexpr size_t kMaxFolderOps = size_t(WorkPools::kControlThreads - 2);
constexpr size_t kMassDeleteFloor = 100;
// The service's number for a name it does not take ("文件名不合法").
constexpr int kServiceBadName = 3022;

} // namespace

// --- Scheduling ----------------------------------------------------------------------------------

void QCLocalStoreMgr::PutOff(PendingChanges::iterator item) {
    if (item->tries >= int(ArraySize(kBackoffMs))) {
        GiveUp(item);
        return;
    }
    const qint64 pause = kBackoffMs[item->tries++];
    CoreDebug("[Todo] %s put off %lld s", qUtf8Printable(item->local.path),
              static_cast<long long>(pause / 1000));
    item->sync_id = 0;
    item->cloud_checked = false; // a delete looks at the cloud again when it is tried again
    item->tick = QCClock::NowMs() + pause;
    m_pending.Touch(item);
}

void QCLocalStoreMgr::GiveUp(PendingChanges::iterator item) {
    CoreDebug("[Todo] %s given up after %d tries", qUtf8Printable(item->local.path), item->tries);
    m_cache.Update(item->path, item->local, FILE_STATUS_ERR, true, true, true);
    if (item->exec_type == 1)
        FailWaitingBelow(item->local.path, true); // nothing inside can go up without the folder
    if (item->src_path.isEmpty() && !item->local.is_dir) {
        // Trying it again at the next comparison would fail the same way until the user lets the
        // engine read it: that changes its stat. Looked at without blocking: a pipe put in its
        // place would hold the engine thread in an open for reading until a writer came.
        const LocalStat here = StampOf(item->path);
        bool unreadable = here.denied;
        if (here.is_file) {
            const int fd = SafePath::Open(GetRootPath(), item->path, O_RDONLY | O_NONBLOCK);
            if (fd >= 0)
                close(fd);
            else
                unreadable = errno == EACCES;
        }
        if (unreadable)
            m_givenUp[item->path] = here;
    }
    m_pending.Erase(item);
}

void QCLocalStoreMgr::GiveUpForTests(const QString& cloudPath) {
    const PendingChanges::iterator item = m_pending.FindPath(cloudPath);
    if (item != m_pending.end())
        GiveUp(item);
}

void QCLocalStoreMgr::MarkUnreadable(const QString& diskPath, const FILE_INFO& record) {
    CoreDebug("[Todo] cannot be read: %s", qUtf8Printable(diskPath));
    m_cache.Update(diskPath, record, FILE_STATUS_ERR, true, true, true, 0, SYNC_ERROR::NoPerm);
    OnError(SYNC_ERROR::NoPerm, 0, diskPath, nullptr);
}

bool QCLocalStoreMgr::Unreadable(const QString& diskPath) const {
    const LocalStat here = StampOf(diskPath);
    return here.denied || (here.is_dir && !SafePath::CanList(GetRootPath(), diskPath));
}

bool QCLocalStoreMgr::IsBadName(const QString& path) {
    return SafePath::IsUndecodable(path) || HasBlankEnds(path);
}

void QCLocalStoreMgr::MarkBadName(const QString& diskPath) {
    CoreDebug("[Todo] the name cannot be synced: %s", qUtf8Printable(diskPath));
    ShowFailed(diskPath, StampOf(diskPath).is_dir, SYNC_ERROR::BadName);
    if (SafePath::IsUndecodable(diskPath))
        OnError(SYNC_ERROR::BadName, 0, diskPath, nullptr);
    else
        OnError(SYNC_ERROR::Logic, kServiceBadName, diskPath, nullptr); // as the service would refuse it
}

void QCLocalStoreMgr::FailWaitingBelow(const QString& cloudPath, bool drop) {
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (Running(*it) || it->type != SYNC_CHANGE_MOD || it->local.path.size() <= cloudPath.size() ||
            !IsSubPath(cloudPath, it->local.path, false)) {
            ++it;
            continue;
        }
        m_cache.Update(it->path, it->local, FILE_STATUS_ERR, true, true, true);
        it = drop ? m_pending.Erase(it) : std::next(it);
    }
}

void QCLocalStoreMgr::ShowFailed(const QString& diskPath, bool isDir, int errorType) {
    FILE_INFO record;
    record.path = GetVirtualPath(diskPath);
    record.name = GetOnlyFilename(diskPath);
    record.is_dir = isDir;
    m_cache.Update(diskPath, record, FILE_STATUS_ERR, true, true, true, 0, errorType);
}

void QCLocalStoreMgr::ShowLocalFailures(const std::map<QString, FILE_INFO>& local,
                                        const QStringList& unreadable) {
    for (const auto& entry : local) {
        if (IsBadName(entry.second.path))
            ShowFailed(GetDiskPath(entry.second.path), entry.second.is_dir, SYNC_ERROR::BadName);
    }
    for (const QString& folder : unreadable)
        ShowFailed(GetDiskPath(folder), true, SYNC_ERROR::NoPerm);
    std::vector<QString> givenUp;
    for (const auto& entry : m_givenUp)
        givenUp.push_back(entry.first);
    for (const QString& path : givenUp) {
        if (GivenUpUnchanged(path))
            ShowFailed(path, false, 0);
    }
}

bool QCLocalStoreMgr::TakeBadName(SYNC_CHANGE_INFO& info) {
    const bool badNew = IsBadName(GetVirtualPath(info.path));
    const bool badOld = info.type == SYNC_CHANGE_REN && IsBadName(GetVirtualPath(info.old_path));
    if (!badNew && !badOld)
        return false;
    const bool gone = info.type == SYNC_CHANGE_DEL || info.type == SYNC_CHANGE_NOT_FOUND;
    if (badOld)
        m_cache.Delete(info.old_path, true);
    if (badNew && gone)
        m_cache.Delete(info.path, true);
    else if (badNew)
        MarkBadName(info.path);
    if (info.type != SYNC_CHANGE_REN || badNew == badOld)
        return true;
    if (badOld) {
        info.type = SYNC_CHANGE_ADD; // a valid name now: new here
    } else {
        info.path = info.old_path; // the valid name is gone
        info.type = SYNC_CHANGE_DEL;
    }
    info.old_path.clear();
    return false;
}

bool QCLocalStoreMgr::GivenUpUnchanged(const QString& diskPath) {
    const auto it = m_givenUp.find(diskPath);
    if (it == m_givenUp.end())
        return false;
    if (it->second == StampOf(diskPath))
        return true;
    m_givenUp.erase(it);
    return false;
}

void QCLocalStoreMgr::DropItem(PendingChanges::iterator item, int result) {
    FileInfo entry;
    switch (result) {
    case 2:
        m_cache.Update(item->path, item->local, FILE_STATUS_ERR, true, true, true, 0, item->error);
        break;
    case 3:
        if (m_cache.GetBaseInfo(item->path, entry) && entry.version == 0 &&
            entry.status != FILE_STATUS_NOT_DOWN && entry.status != FILE_STATUS_SYNCED)
            m_cache.Delete(item->path, true);
        break;
    case 5: {
        // The folder to make is gone: its entry goes, not one the cloud's item of that name has
        // taken since (a file another device put there, shown not down).
        FILE_INFO row;
        if (QCSyncDB::GetFileInfo(item->local.path, row) && row.is_dir)
            m_cache.ChangeFileStatus(item->path, FILE_STATUS_NOT_DOWN, false);
        else if (m_cache.GetBaseInfo(item->path, entry) && entry.version == 0 &&
                 entry.status != FILE_STATUS_NOT_DOWN && entry.status != FILE_STATUS_SYNCED)
            m_cache.Delete(item->path, true);
        break;
    }
    default:
        break;
    }
    m_pending.Erase(item);
}

void QCLocalStoreMgr::DropDeletesOfItemsBack() {
    if (!m_syncFolderWasGone || SyncFolderGone())
        return;
    // The sync folder is back (remounted, say): what its absence made look deleted is there.
    m_syncFolderWasGone = false;
    CoreDebug("[Todo] the sync folder is back: deletes of items it holds are dropped");
    DropDeletesOfItemsPresent();
}

void QCLocalStoreMgr::DropDeletesOfItemsPresent() {
    for (auto it = m_pending.begin(); it != m_pending.end();)
        it = it->type == SYNC_CHANGE_DEL && !Running(*it) && StampOf(it->path).exists ? m_pending.Erase(it)
                                                                                       : std::next(it);
}

size_t QCLocalStoreMgr::DeletedFiles(const std::vector<PendingChanges::iterator>& deletes) {
    // A folder's recycle takes every cloud file below it, downloaded here or not: the tree's files
    // below it are counted, or the journal's where it knows more (an upload the tree has not
    // caught up with). Folders not counted yet, all in one walk of the tree and one read of the
    // journal; a count stays with its item.
    std::vector<QString> folders;
    std::vector<PendingChanges::iterator> uncounted;
    QHash<QString, int> folderAt; // lower-cased cloud path -> index in `folders`
    for (const PendingChanges::iterator it : deletes) {
        if (it->local.is_dir && it->files_below < 0) {
            QString path = it->local.path;
            while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
                path.chop(1);
            folderAt.insert(path.toLower(), int(folders.size()));
            folders.push_back(path);
            uncounted.push_back(it);
        }
    }
    if (!folders.empty()) {
        std::vector<qint64> inTree(folders.size(), 0);
        for (const auto& entry : m_globalAck.nodes) {
            const FILE_INFO& node = entry.second;
            if (node.is_dir || node.path.isEmpty())
                continue;
            for (QString up = GetParentPath(node.path.toLower()); up.size() > 1; up = GetParentPath(up)) {
                const auto folder = folderAt.constFind(up);
                if (folder != folderAt.constEnd())
                    ++inTree[size_t(folder.value())];
            }
        }
        std::vector<qint64> inJournal;
        if (QCSyncDB::FileCount(folders, &inJournal) < 0)
            inJournal.assign(folders.size(), 0);
        for (size_t i = 0; i < uncounted.size(); ++i)
            uncounted[i]->files_below = std::max(inTree[i], inJournal[i]);
    }
    size_t files = 0;
    for (const PendingChanges::iterator it : deletes)
        files += it->local.is_dir ? size_t(std::max<qint64>(1, it->files_below)) : 1;
    return files;
}

bool QCLocalStoreMgr::DeleteGuardHolds(PendingChanges::iterator item) {
    const bool rootGone = SyncFolderGone();
    m_syncFolderWasGone = m_syncFolderWasGone || rootGone;
    if (item->confirmed) {
        if (!rootGone)
            return false; // the user's answer covers it
        // The sync folder is still gone: nothing is deleted in the cloud for it.
        size_t dropped = 0;
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            const bool drop = it->type == SYNC_CHANGE_DEL && !Running(*it) && it->confirmed;
            dropped += drop ? 1 : 0;
            it = drop ? m_pending.Erase(it) : std::next(it);
        }
        CoreDebug("[Todo] the sync folder is gone: %lu deletes dropped", static_cast<unsigned long>(dropped));
        return true;
    }
    // What no answer covers: every waiting delete the user was not asked about, counted afresh
    // (a mass of them while a question is open joins it).
    std::vector<PendingChanges::iterator> deletes;
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (it->type == SYNC_CHANGE_DEL && !Running(*it) && !it->confirmed && !it->held)
            deletes.push_back(it);
    }
    bool mass = rootGone;
    const size_t files = rootGone ? deletes.size() : DeletedFiles(deletes);
    if (!mass && files > kMassDeleteFloor) {
        const qint64 journalFiles = QCSyncDB::FileCount();
        quint32 maxCount = 0;
        {
            std::shared_lock<std::shared_mutex> lock(m_userDetailLock);
            maxCount = m_userDetail.max_del_count;
        }
        const size_t share = size_t(std::clamp(g_Config.max_del_share, 0, 100));
        // A journal that cannot be read holds them too: nothing says they are few.
        mass = journalFiles < 0 || (maxCount > 0 && files > maxCount) ||
               files * 100 > share * size_t(journalFiles);
    }
    if (!mass)
        return false;
    CoreDebug("[Todo] %lu deletes (%lu files) held until the user answers",
              static_cast<unsigned long>(deletes.size()), static_cast<unsigned long>(files));
    for (const PendingChanges::iterator it : deletes)
        it->held = true;
    m_deleteHold = true;
    SaveDeleteHold();
    // The error first: no status event may show a plain stop, whose resume would confirm them.
    ShowErrorOnce(SYNC_ERROR::MassDelete, QString());
    // Deletes of a sync folder that is gone stop everything; otherwise only they wait for the
    // answer, and the rest goes on.
    if (rootGone)
        ChangeStatus(LOCAL_STATUS_STOP, true);
    return true;
}

void QCLocalStoreMgr::RefreshCheck() {
    LOCAL_STATUS status = m_status.load();
    if (status == LOCAL_STATUS_CHECK_OFFLINE) {
        if (m_cloudCheckDirty && QCClock::NowMs() - m_downPhaseEndMs.load() < 2200)
            return;
        if (m_offlineDue && m_watcher.SettingUpFirstWatches()) {
            // A change made between the walk and the first watches of its folder would be neither
            // walked nor reported: the walk waits for the watches, looked at again each pass.
            if (!m_offlineWaitLogged)
                CoreDebug("[CompareOffline] waits for the first watches of the mirror");
            m_offlineWaitLogged = true;
            return;
        }
        m_offlineWaitLogged = false;
        m_cloudCheckDirty = false;
        if (m_offlineDue) { // every cloud cycle passes status 5; these belong to the start
            CompareOffline();
            OutUploadAfterOfflineCompare();
        }
        ChangeStatus(LOCAL_STATUS_MONITOR, true);
    }
    OutUploadCheck();
    status = m_status.load();
    if ((status != LOCAL_STATUS_MONITOR && status != LOCAL_STATUS_OK) || GetRootPath().isEmpty())
        return;
    // A deletion held for the user's answer keeps the engine from being in step.
    const bool busy = !m_pending.empty() || DownloadRunning() || UploadCount() != 0 || DeleteHoldWaits();
    if (!busy && !m_versionHold) {
        FinishPass();
        return;
    }
    if (busy)
        ChangeStatus(LOCAL_STATUS_MONITOR, true);
    // The version checks start in status 7; a question may be open long before the engine gets
    // there, while the cloud's changes are to come down meanwhile.
    if (DeleteHoldWaits() && !m_versionTimer.IsArmed())
        m_versionTimer.Start();
    // The user details are asked for once every interval while the engine is busy, counted from
    // the first busy pass (a timer never armed would never run out).
    if (!m_spaceTimer.IsArmed())
        m_spaceTimer.Start();
    else if (m_spaceTimer.Check()) {
        m_spaceTimer.Start();
        RunPoll(m_spacePollOut, [] { QCRequestCommon::GetInstance()->DoGetUserDetail(true, false); });
    }
    if (m_versionHold) {
        // A newer cloud version waits: once nothing runs, the fetch takes it; waiting items stay.
        // Never a pass's end instead: status 7 would record the version as fetched.
        if (m_pending.RunningCount() != 0 || DownloadCount() != 0 || UploadCount() != 0)
            return;
        // But no local rename or delete may wait: the fetch's comparison would take the file it
        // renamed or deleted for one whose local copy is gone, and drop its journal row, so the
        // rename would go up as a new file beside the old name. Those go first, unless an item
        // that waits for this very fetch stands ahead of them.
        if (!RenameOrDeleteGoesFirst()) {
            m_versionHold = false;
            ChangeStatus(LOCAL_STATUS_LOGIN_OK, false);
            RunOnPool([] { QCRequestCommon::GetInstance()->DoGetUserDetail(false, false); });
            return;
        }
    }
    m_scanResumable = true;
    m_scan.valid = false;
    struct EndScan {
        QCLocalStoreMgr& engine;
        ~EndScan() { engine.m_scanResumable = false; }
    } endScan{*this};
    DropDeletesOfItemsBack();
    for (;;) {
        const qint64 cpuBefore = m_clockTodo.load() ? ThreadCpuNs() : 0;
        const PendingChanges::iterator item = RefreshTodo();
        if (m_clockTodo.load())
            m_todoCpuNs += ThreadCpuNs() - cpuBefore;
        if (item == m_pending.end())
            return;
        if (m_changes.Count() != 0) {
            CoreDebug("[TODO] monitor have data, skip todo");
            return;
        }
        // Deletes are counted once the first of them has settled, so a burst is counted whole.
        if (item->exec_type == 3 && DeleteGuardHolds(item))
            return;
        const int result = RefreshExec(item);
        if (result == 1)
            PutOff(item);
        else if (result != 0)
            DropItem(item, result);
        if (m_status.load() != LOCAL_STATUS_MONITOR)
            return;
    }
}

void QCLocalStoreMgr::FinishPass() {
    QCSyncDB::Flush(); // in step: the journal holds every row of the pass
    const LOCAL_STATUS last = m_status.load();
    ChangeStatus(LOCAL_STATUS_OK, true);
    if (last == LOCAL_STATUS_OK)
        return;
    m_acceptedChanges = 0;
    m_view.CleanData(false);
    m_downList.Clear();
    m_upList.Clear();
    m_cancelMarks.Clear();
    // Every out-upload has ended, unless the facade queued one since the pass last looked.
    if (m_outUploads.ClearIfIdle())
        m_outUploads.Save(true);
    SettleKeptFiles();
    g_Config.CallOuter(new QCSyncFinishEvent());
}

double QCLocalStoreMgr::UploadBudget() const {
    std::shared_lock<std::shared_mutex> lock(g_Config.settingsLock);
    const int tasksUp = g_Config.tasks_up;
    const int limit = g_Config.speed_limit_up;
    return tasksUp == 0 && limit >= 1 && limit <= 100 ? 3.0
           : tasksUp != 0                             ? double(tasksUp)
                                                      : double(g_Config.max_upload_req);
}

PendingChanges::iterator QCLocalStoreMgr::RefreshTodo() {
    int tasksUp = 0;
    {
        std::shared_lock<std::shared_mutex> lock(g_Config.settingsLock);
        tasksUp = g_Config.tasks_up;
    }
    const double budget = UploadBudget() + GetUpPauseTaskCount();
    double weight = 0;
    quint64 bytes = 0;
    {
        std::lock_guard<std::mutex> lock(m_upLock);
        for (const TaskPtr& task : m_upQueue) {
            weight += task->Weight();
            bytes += task->GetFileSize();
        }
    }
    m_upWeight = weight;
    weight += kFolderOpWeight * double(m_folderOps.size());
    const quint64 ceiling = quint64(std::max<qint64>(0, g_Config.max_upload_io_mb)) * quint64(MB);
    const qint64 now = QCClock::NowMs();
    const qint64 delay = m_acceptedChanges <= g_Config.change_execute_delay_mincount
                             ? g_Config.change_execute_delay_min
                             : g_Config.change_execute_delay;
    if (m_pending.EarliestWaitingTick() > now - delay)
        return m_pending.end(); // nothing has settled yet
    quint32 errorKind = 0;
    {
        std::lock_guard<std::mutex> lock(m_errorLock);
        errorKind = m_syncError.GetType();
    }
    const bool lenient =
        errorKind == quint32(SYNC_ERROR::Maintain) || errorKind == quint32(SYNC_ERROR::Restricted);
    // Nothing changed since a scan that started nothing: none to make again.
    const bool resuming = m_scanResumable && m_scan.valid;
    IdleScan& idle = m_idleScan;
    if (!resuming && idle.valid && idle.version == m_pending.Version() && idle.weight == weight &&
        idle.budget == budget && idle.bytes == bytes && idle.delay == delay && idle.tasksUp == tasksUp &&
        idle.folderOps == m_folderOps.size() && idle.errorKind == errorKind && idle.hold == m_versionHold &&
        now < idle.settleMs)
        return m_pending.end();
    idle.valid = false;
    qint64 settleMs = INT64_MAX;
    // Within one loop of RefreshCheck the scan goes on after the item it chose last, which has
    // started or was put off or dropped meanwhile: the items before it are as they were.
    TodoScan& scan = m_scan;
    // The items looked at, in list order: each one while only deletes have been seen (the head,
    // where a rename or delete may start) or while fast items wait (the first item that is not fast
    // ends the scan), then only the free ones. An item that is not free waits for a folder above
    // it, and would only be passed; a rename or delete after the head is passed too. What an item
    // passed holds back, the list's indexes tell (WaitsAhead, EarlierSamePath).
    const bool everyItem = m_pending.FastCount() != 0 || m_todoEveryItemForTests;
    bool& fastSeen = scan.fastSeen;
    bool& onlyDeletes = scan.onlyDeletes;
    bool& onlyHeld = scan.onlyHeld;
    // A rename, move or delete at the head waits for the running folder operations; no new one
    // starts before it.
    bool& folderOpsHeld = scan.folderOpsHeld;
    const auto foldersMayStart = [&] { return !folderOpsHeld && m_folderOps.size() < kMaxFolderOps; };
    // The budget keeps room for the folder operations that may still start: they carry no data,
    // and the uploads into new folders wait for them. Uploads stop that much earlier.
    const double reserve =
        kFolderOpWeight * double(kMaxFolderOps - std::min(kMaxFolderOps, m_folderOps.size()));
    const bool uploadsFull = weight + reserve >= budget || (!lenient && tasksUp == 0 && bytes > ceiling);
    const auto nextOf = [&](PendingChanges::iterator at) {
        return everyItem || onlyDeletes
                   ? std::next(at)
                   : m_pending.NextFree(m_pending.Seq(at), foldersMayStart(), !uploadsFull);
    };
    PendingChanges::iterator it = m_pending.begin();
    if (resuming) {
        it = scan.listOrder ? scan.next
                            : m_pending.NextFree(scan.chosenSeq, foldersMayStart(), !uploadsFull);
    } else {
        fastSeen = false;
        onlyDeletes = true;
        onlyHeld = true;
        folderOpsHeld = false;
    }
    scan.valid = false;
    const auto choose = [&](PendingChanges::iterator at) {
        scan.valid = true;
        scan.listOrder = everyItem || onlyDeletes;
        scan.next = std::next(at);
        scan.chosenSeq = m_pending.Seq(at);
        return at;
    };
    for (; it != m_pending.end(); it = nextOf(it)) {
        if (weight >= budget)
            break;
        if (it->fast)
            fastSeen = true;
        else if (fastSeen)
            break;
        if (it->type == SYNC_CHANGE_MOD)
            it->exec_type = it->local.is_dir ? 1 : 4;
        else if (it->type == SYNC_CHANGE_REN)
            it->exec_type = 2;
        else if (it->type == SYNC_CHANGE_DEL)
            it->exec_type = 3;
        else {
            CoreDebug("[Todo] unknown type %d", int(it->type));
            break;
        }
        if (it->exec_type != 3)
            onlyDeletes = false;
        const bool onlyHeldAhead = onlyHeld;
        onlyHeld = onlyHeld && it->exec_type == 3 && it->held;
        if (Running(*it))
            continue; // a running upload counts from the task list already
        if (it->fetch_first && m_versionHold)
            continue; // it cannot succeed before the fetch of the cloud's changes
        if (it->exec_type == 3 && it->held) {
            // Held for the user: shown again (a stop cleared it, say), and the rest goes on. A
            // delete made since goes to the guard, which counts it afresh.
            ShowErrorOnce(SYNC_ERROR::MassDelete, QString());
            continue;
        }
        if (it->exec_type == 4 && uploadsFull)
            continue;
        if (it->exec_type == 2 || it->exec_type == 3) {
            // Renames, moves and deletes keep their place: each waits for everything ahead of it
            // (consecutive deletes at the head excepted, and deletes held for the user that lie
            // apart from its paths) and runs alone among folder operations.
            if (it != m_pending.begin() && !(it->exec_type == 3 && onlyDeletes) &&
                !(onlyHeldAhead && !HeldDeleteAhead(it)))
                continue;
            if (!m_folderOps.empty()) {
                folderOpsHeld = true;
                continue;
            }
        } else if (it->exec_type == 1 && !foldersMayStart()) {
            continue;
        }
        if (it->tick + delay > now) {
            settleMs = std::min(settleMs, it->tick + delay);
            continue;
        }
        if (it->exec_type == 2) {
            const bool move = !SamePath(GetParentPath(it->old_path), GetParentPath(it->local.path));
            FileInfo entry;
            const bool known = m_cache.GetBaseInfo(GetDiskPath(it->old_path), entry);
            bool asAdd = it->new_source;
            if (asAdd) {
                CoreDebug("[operate] rename of a file never sent (%s), change to add(%s).",
                          qUtf8Printable(it->old_path), qUtf8Printable(it->local.path));
            } else if ((known && entry.status == FILE_STATUS_NOT_DOWN) || move) {
                FileInfo self;
                if (m_cache.GetBaseInfo(it->path, self))
                    it->local.is_dir = self.is_dir;
                // A rename chained onto one sent before it (a swap through a temporary name) was
                // taken in with the disk's stat: the row that rename left is what the cloud holds.
                // Sent with the stat, the file's new content would pass for synced.
                FILE_INFO row;
                if (QCSyncDB::GetFileInfo(it->old_path, row) && row.path == it->old_path &&
                    row.is_dir == it->local.is_dir) {
                    const FILE_INFO own = it->local;
                    it->local = row;
                    it->local.path = own.path;
                    it->local.name = own.name;
                }
            } else {
                FILE_INFO row;
                bool have = QCSyncDB::GetFileInfo(it->old_path, row);
                if (!have && known && entry.status == FILE_STATUS_SYNCED) {
                    row = ui2base(entry);
                    row.path = it->old_path;
                    have = true;
                }
                if (have) {
                    const FILE_INFO own = it->local;
                    it->local = row;
                    it->local.path = own.path;
                    it->local.name = own.name;
                } else {
                    CoreDebug("[operate] rename file. db no record(%s), change to add(%s).",
                              qUtf8Printable(it->old_path), qUtf8Printable(it->local.path));
                    m_cache.Delete(GetDiskPath(it->old_path), true);
                    asAdd = true;
                }
            }
            if (asAdd) {
                it->type = SYNC_CHANGE_MOD;
                // Of the kind on disk: the item may carry the row of another kind that the
                // old name held when the rename was taken in.
                FILE_INFO disk = GetDiskFileInfo(it->path);
                if (!disk.path.isEmpty())
                    CopyStat(disk, it->local);
                it->exec_type = it->local.is_dir ? 1 : 4;
                m_pending.Touch(it);
                TakeSyncedRow(*it); // the save replaces what this device synced there
                const auto next = std::next(it);
                if (next != m_pending.end() && next->type == it->type &&
                    next->local.is_dir == it->local.is_dir && next->path == it->path) {
                    CoreDebug("[operate] combine next mod %s", qUtf8Printable(it->path));
                    m_pending.Erase(it);
                    return m_pending.end();
                }
            }
        }
        // Only an item with an earlier one at its path's key can have an earlier one of its path.
        const PendingChanges::iterator first =
            m_pending.EarlierSamePath(it) ? m_pending.FindPath(it->local.path) : it;
        if (first != it) {
            if (RefreshCancelPreviousUploadByChange(first, *it)) {
                it->tick += 2500;
                m_pending.Touch(it);
                return m_pending.end();
            }
            CoreDebug("[Todo] same path event running, %s, wait...", qUtf8Printable(it->local.path));
            it->tick = now + 10000;
            m_pending.Touch(it);
            continue;
        }
        if (it->exec_type == 2 || it->exec_type == 3)
            return choose(it);
        if (m_pending.WaitsAhead(it))
            continue;
        // A creation or upload needs its parent folder in the cloud (unless it is the top).
        const QString parent = GetParentPath(it->local.path);
        if (parent.isEmpty() || parent == QLatin1String("/"))
            return choose(it);
        const QString parentDisk = GetDiskPath(parent);
        FileInfo entry;
        const bool known = m_cache.GetBaseInfo(parentDisk, entry) && entry.is_dir && entry.version != 0;
        const bool present = it->src_path.isEmpty() ? StampOf(parentDisk).is_dir
                                                    : SafePath::MakeFolders(GetRootPath(), parentDisk);
        if (known || !present)
            return choose(it);
        const PendingChanges::iterator creation = m_pending.FindPath(parent);
        if (creation != m_pending.end()) {
            // The parent's creation waits further on: this goes after it, unless a rename or
            // delete ahead of that creation could be waiting for this item in turn.
            if (creation->type == SYNC_CHANGE_MOD && !m_pending.RenameOrDeleteBefore(creation))
                continue;
            return choose(it);
        }
        // A folder made unreadable after its items were taken in: its creation would only fail
        // again, and be added again for the next of them. Each item's own turn finds that it
        // cannot be read either.
        if (Unreadable(parentDisk))
            return choose(it);
        QueueFolderCreation(parentDisk, true);
        return m_pending.end();
    }
    if (!resuming && it == m_pending.end()) {
        // A whole scan that chose nothing (one that ended at the budget is not whole).
        idle.valid = true;
        idle.version = m_pending.Version();
        idle.weight = weight;
        idle.budget = budget;
        idle.bytes = bytes;
        idle.delay = delay;
        idle.tasksUp = tasksUp;
        idle.folderOps = m_folderOps.size();
        idle.errorKind = errorKind;
        idle.hold = m_versionHold;
        idle.settleMs = settleMs;
    }
    return m_pending.end();
}

void QCLocalStoreMgr::QueueFolderCreation(const QString& diskPath, bool first) {
    CHANGE_ITEM folder;
    FILE_INFO record = GetDiskFileInfo(diskPath);
    record.is_dir = true;
    RefreshMakeDataItem(record, folder);
    folder.tick = 0; // settled
    m_cache.Update(diskPath, record, FILE_STATUS_WAIT_UP, true, false, true);
    CoreDebug("[Todo] add CreateDir for %s", qUtf8Printable(diskPath));
    if (first)
        m_pending.PushFront(std::move(folder));
    else
        m_pending.Append(std::move(folder));
}

void QCLocalStoreMgr::ExecUploadTask() {
    std::vector<TaskPtr> tasks;
    {
        std::lock_guard<std::mutex> lock(m_upLock);
        tasks.assign(m_upQueue.begin(), m_upQueue.end());
    }
    const bool anyFast =
        std::any_of(tasks.begin(), tasks.end(), [](const TaskPtr& t) { return t->IsFast(); });
    for (const TaskPtr& task : tasks) {
        const auto upload = std::dynamic_pointer_cast<QCUploadFile>(task);
        if (!upload)
            continue;
        if (upload->IsDirtyTask()) {
            // A local problem (changed, unreadable, refused as changed): dropped without a
            // result; its item runs again later and hashes the file as it is then.
            CoreDebug("[upload][%u] Del DirtyTask", task->GetSyncID());
            if (!RemoveTask(task))
                continue;
            const PendingChanges::iterator item = m_pending.FindId(task->GetSyncID());
            if (item != m_pending.end() && item->exec_type == 4) {
                if (StampOf(task->GetDiskName()).exists) {
                    PutOff(item);
                } else {
                    // Gone with a folder renamed here while it went up (the rename's intake
                    // passes running work by): the save goes up at the new name.
                    SaveBelowRenamedFolder(*item);
                    DropItem(item, 3);
                }
            }
            task->End();
        } else if (upload->IsNew()) {
            // New, or resumed after a pause (whose blocks, hosts and counters must not carry over).
            if (upload->IsPause() || (anyFast && !task->IsFast()))
                continue;
            m_cache.Update(task->GetDiskName(), task->GetFileInfo(), FILE_STATUS_UPING, true, false, true);
            upload->Restart();
        } else {
            upload->CheckRetry();
        }
    }
}

void QCLocalStoreMgr::ChangeUploadEnded(const TaskPtr& task, int type, unsigned code, bool& handled) {
    handled = false;
    const PendingChanges::iterator item = m_pending.FindId(task->GetSyncID());
    if (item == m_pending.end())
        return;
    if (type == 0) {
        m_pending.Erase(item);
        return;
    }
    const bool noFolder = type == SYNC_ERROR::Logic && (code == kNoFolderThere || code == kNoParentFolder);
    if (noFolder && SaveBelowRenamedFolder(*item)) {
        // Its folder was renamed here, and the cloud has no folder at the old name any more
        // (another device deleted or replaced it): the rename, waiting behind this upload, meets
        // that change itself and takes the folder where it stands on disk. The save goes up
        // there after it; sent again at the old name, it would be refused for good and hold the
        // rename back.
        CoreDebug("[upload] %s: no folder for it in the cloud (%u), its folder's rename first",
                  qUtf8Printable(item->local.path), code);
        m_pending.Erase(item);
        handled = true;
        return;
    }
    const QString standing = GetVirtualPath(item->path);
    if (noFolder && item->fetch_first && item->src_path.isEmpty() && !SamePath(standing, item->local.path)) {
        // Refused again with the cloud's changes known, and no rename waiting takes its folder:
        // the name it was to go up under is gone, and the file goes up where it stands.
        CoreDebug("[upload] %s: no folder for it in the cloud (%u), it goes up as %s",
                  qUtf8Printable(item->local.path), code, qUtf8Printable(standing));
        const QString disk = item->path;
        m_pending.Erase(item);
        NotifyFileChange(disk, SYNC_CHANGE_MOD, QString(), false);
        handled = true;
        return;
    }
    if (noFolder && !item->fetch_first) {
        // Its folder is no longer in the cloud at its path (moved or renamed elsewhere, say): the
        // cloud's changes are fetched first, and the item goes after them, where they put it. A
        // second refusal after that fetch is put off like any failure.
        CoreDebug("[upload] %s: no folder for it in the cloud (%u): the cloud's changes first",
                  qUtf8Printable(item->local.path), code);
        item->fetch_first = true;
        item->sync_id = 0;
        item->tick = QCClock::NowMs();
        m_pending.Touch(item);
        m_versionHold = true;
        m_cache.Update(task->GetDiskName(), task->GetFileInfo(), FILE_STATUS_WAIT_UP, true, false, true);
        handled = true;
        return;
    }
    const bool lasting = type == SYNC_ERROR::NoPerm || type == SYNC_ERROR::CloudBigFile ||
                         type == SYNC_ERROR::CloudFull || type == SYNC_ERROR::DiskCancel;
    if (lasting || item->tries >= int(ArraySize(kBackoffMs))) {
        m_pending.Erase(item); // the result's handling marks it failed
        return;
    }
    CoreDebug("[upload] %s failed (%d, %u): tried again later", qUtf8Printable(item->local.path), type, code);
    PutOff(item);
    m_cache.Update(task->GetDiskName(), task->GetFileInfo(), FILE_STATUS_WAIT_UP, true, false, true);
    handled = true;
}

void QCLocalStoreMgr::ResetRunningChanges(bool uploadsOnly) {
    // The work of running items has ended with the transfers: they run again later. Folder
    // operations whose requests still run are left to their replies when only uploads ended.
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (it->sync_id != 0 && (!uploadsOnly || it->exec_type == 4)) {
            it->sync_id = 0;
            m_pending.Touch(it);
        }
    }
    if (!uploadsOnly)
        m_folderOps.clear();
}

bool QCLocalStoreMgr::HeldDeleteAhead(PendingChanges::iterator item) {
    for (auto it = m_pending.begin(); it != item; ++it) {
        for (const QString& path : {item->local.path, item->old_path}) {
            if (it->held && !path.isEmpty() &&
                (IsSubPath(it->local.path, path, false) || IsSubPath(path, it->local.path, false)))
                return true;
        }
    }
    return false;
}

bool QCLocalStoreMgr::RenameOrDeleteGoesFirst() const {
    if (!m_pending.HasRenameOrDelete())
        return false;
    for (const CHANGE_ITEM& item : m_pending) {
        if (item.fetch_first)
            return false; // what follows waits for it
        // A delete held for the user waits for the answer, not the fetch: the comparison keeps the
        // rows of what it deletes while it waits.
        if (item.type == SYNC_CHANGE_REN || (item.type == SYNC_CHANGE_DEL && !item.held))
            return true;
    }
    return false;
}

bool QCLocalStoreMgr::DeleteWaits(const QString& cloudPath) {
    if (!m_pending.HasRenameOrDelete())
        return false;
    for (QString path = cloudPath; path.size() > 1; path = GetParentPath(path)) {
        for (const PendingChanges::iterator it : m_pending.ItemsOfPath(path)) {
            if (it->type == SYNC_CHANGE_DEL)
                return true;
        }
        if (m_pending.RenamedAwayFrom(path))
            return true;
    }
    return false;
}

void QCLocalStoreMgr::FollowCloudMove(const QString& from, const QString& to, bool localFollowed) {
    const auto moved = [&](const QString& path, QString& out) {
        if (!(SamePath(path, from) || (path.size() > from.size() && path.at(from.size()) == QLatin1Char('/') &&
                                       path.startsWith(from, Qt::CaseInsensitive))))
            return false;
        out = to + path.mid(from.size());
        return true;
    };
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        // A waiting item follows its item's move. Without the local copy (deleted or renamed
        // here) only the delete or rename of it does: it names the cloud's item, now there.
        if (Running(*it))
            continue;
        QString path;
        QString old;
        if (!localFollowed && it->type == SYNC_CHANGE_MOD) {
            // A save below a folder renamed here stands below the new name on disk, and goes up
            // into the cloud's folder before the folder's rename: it goes where the cloud moved
            // that folder, or it would be refused at the old name for good.
            if (moved(it->local.path, path) && it->path != GetDiskPath(it->local.path)) {
                CoreDebug("[Todo] %s goes up at %s, where the cloud moved its folder",
                          qUtf8Printable(it->local.path), qUtf8Printable(path));
                it->local.path = path;
                it->local.name = GetOnlyFilename(path);
                m_pending.Touch(it);
            }
            continue;
        }
        const bool renamed = it->type == SYNC_CHANGE_REN && moved(it->old_path, old);
        // A rename onto the very name the cloud's item left gives that name to another item of
        // this device's (the other half of a swap, say): it keeps the name, only what goes below
        // a moved folder goes along.
        const bool tookName = it->type == SYNC_CHANGE_REN && !localFollowed && SamePath(it->local.path, from) &&
                              !SamePath(it->old_path, it->local.path);
        const bool local = !tookName && moved(it->local.path, path);
        if (!renamed && !(local && (localFollowed || it->type == SYNC_CHANGE_DEL || it->type == SYNC_CHANGE_REN)))
            continue;
        if (renamed)
            it->old_path = old;
        if (local && !localFollowed && it->type == SYNC_CHANGE_REN) {
            // Renamed or moved into the folder the cloud moved: it goes there in the cloud, and
            // stays where it stands on disk.
            it->local.path = path;
            it->local.name = GetOnlyFilename(path);
        }
        if (local && (localFollowed || it->type == SYNC_CHANGE_DEL)) {
            CoreDebug("[Todo] %s follows the cloud's move to %s", qUtf8Printable(it->local.path),
                      qUtf8Printable(path));
            if (it->type == SYNC_CHANGE_DEL && it->old_path.isEmpty())
                it->old_path = it->local.path; // as RetargetDelete: where it was taken in
            it->local.path = path;
            it->local.name = GetOnlyFilename(path);
            it->path = GetDiskPath(path);
            if (it->rollback.version != 0)
                it->rollback.path = path;
        }
        m_pending.Touch(it);
    }
    if (localFollowed)
        return;
    FollowKeptFiles(from, to);
    // Moved out of a folder whose delete waits for the user: a keep brings it back where it is now.
    // Also while the delete is not held yet (taken in just before this comparison): the guard may
    // hold it after, and the comparison after the answer sees the move no more.
    bool changed = false;
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (it->type != SYNC_CHANGE_DEL || Running(*it) || it->confirmed)
            continue;
        bool itemChanged = false;
        QStringList out;
        for (QString path : it->moved_out) {
            itemChanged |= moved(path, path);
            if (!IsSubPath(it->local.path, path)) // else back inside: the keep brings it with the folder
                out.append(path);
        }
        it->moved_out = out;
        if (IsSubPath(it->local.path, from) && !SamePath(it->local.path, from) && !IsSubPath(it->local.path, to) &&
            !it->moved_out.contains(to, Qt::CaseInsensitive)) {
            CoreDebug("[Todo] %s moved out of deleted %s", qUtf8Printable(to), qUtf8Printable(it->local.path));
            it->moved_out.append(to);
            itemChanged = true;
        }
        changed |= itemChanged && it->held;
    }
    if (changed)
        SaveDeleteHold(); // over a quit too: the comparison after it sees the move no more
}

bool QCLocalStoreMgr::UploadMirrorFile(const QString& localPath) {
    if (!IsSyncPath(localPath) || !StampOf(localPath).is_file)
        return false;
    const QString cloud = GetVirtualPath(localPath);
    PendingChanges::iterator item = m_pending.end();
    for (const PendingChanges::iterator it : m_pending.ItemsOfPath(cloud)) {
        if (it->type != SYNC_CHANGE_MOD)
            continue;
        if (Running(*it))
            return false;
        item = it;
    }
    if (const TaskPtr running = FindUploading(cloud)) {
        const auto upload = std::dynamic_pointer_cast<QCUploadFile>(running);
        if (!upload || !upload->IsDirtyTask())
            return false;
        if (RemoveTask(running)) // a dirty one goes: the new task hashes the file anew
            running->End();
    }
    CHANGE_ITEM made;
    SYNC_CHANGE_INFO change;
    change.path = localPath;
    change.type = SYNC_CHANGE_MOD;
    change.user_op = 1;
    RefreshMakeItem(change, made);
    made.exec_type = 4;
    if (item == m_pending.end()) {
        TakeSyncedRow(made);
        item = m_pending.Append(std::move(made));
    } else {
        made.synced = item->synced;
        *item = made;
        m_pending.Touch(item);
    }
    const int result = RefreshExec(item);
    if (result != 0) {
        DropItem(item, result == 1 ? 2 : result);
        return false;
    }
    return true;
}
