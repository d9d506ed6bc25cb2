// Manual downloads: the user asks for cloud items that the cloud comparison leaves not down (11),
// into the mirror folder or copied into a folder outside it, and cancels them.
//
// Threads: the facade only queues (QueueDownloadRequest, QueueDownloadCancel: any thread); the
// engine thread takes the requests in on its check loop (CheckManualDownRequest) and at the end
// of a cloud comparison (CompareCloudDeleteLocal), expands folders from the index, compares each
// file with its journal row and mirror copy and queues the download tasks.
//
// Statuses: a request is taken in 7 and 4 (and moves the engine to 4), and in 6 beside running
// uploads (the engine stays in 6 and its check loop runs the download queue) unless a rename,
// move or delete is pending, when requests and cancels wait. In 8 only cancels are taken.
//
// A copy of a folder outside is made from the index, and made once: what another device put into
// the folder since this client last fetched would be missing from it for good. Such a request
// waits for a look at the cloud first (m_lookFirst): a version check, and when the cloud is newer
// the fetch and comparison it leads to; at most kLookFirstMs, after which the index serves as it
// is (the version's fetch may wait behind running uploads).
//
// Requested downloads into the mirror stay in m_requestedDowns until cancelled: every cloud
// comparison puts them back on the request list, so requested items follow the cloud. A copy to a
// folder outside is made once: asked again after every comparison, it would bring back what the
// user has since deleted or edited there. Its files that another transfer of the same cloud file
// holds up wait in m_deferredCopies instead of being dropped. What was deleted here and whose
// delete still waits is never brought back into the mirror for a request (AddDownloadTask refuses
// it too), also after the delete followed a move made in the cloud.
//
// A copy outside writes its temporary file into the user's folder, so from the start of its task
// to its end it is kept in "outdown.dat" of the user's folder (m_outDownloads, in the out-upload
// list's form, the source naming the target file), written before the task runs: a quit, a kill
// or a crash never leaves that file behind for good. The next start asks for each copy again
// (listed, it goes on from its temporary file); one the user removes, or whose cloud file is gone
// by then, goes with its temporary file. A failed copy stays, to be resumed at the next start.
#include "sync/QCLocalStoreMgr.h"

#include "Database/QCSyncDB.h"
#include "Transfer/QCDownloadFile.h"
#include "common/CommonDef.h"
#include "common/CoreLog.h"
#include "common/PathUtils.h"
#include "common/QCClock.h"
#include "common/SkipRules.h"
#include "network/QCRequestCommon.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

// The longest a copy of a folder outside waits for the look at the cloud.
constexpr qint64 kLookFirstMs = 30000;

// The temporary file of a copy outside (its source names the target file).
QString OutsideTempName(const OUT_UPLOAD_FILE& copy) {
    return QCDownloadFile::TempNameFor(QString(), copy.cloud_path, QString(), copy.source, false);
}

} // namespace

void QCLocalStoreMgr::QueueDownloadRequest(const DOWNLOAD_REQUEST& request) {
    m_downRequests.Add(request);
    TriggerTimerEvent();
}

void QCLocalStoreMgr::QueueDownloadCancel(const DOWNLOAD_REQUEST& request) {
    m_downCancels.Add(request);
    TriggerTimerEvent();
}

bool QCLocalStoreMgr::IsDownloadRequested(const QString& path) const {
    return m_requestedDowns.Find(path);
}

bool QCLocalStoreMgr::StructuralChangePending() const {
    if (m_structuralChangePending)
        return m_structuralChangePending();
    // Only asked while requests wait, so a walk over the pending changes is cheap enough.
    for (const CHANGE_ITEM& item : m_pending) {
        // A delete held for the user's answer moves no path meanwhile (and nothing it deletes
        // is brought back while it waits).
        if (item.type == SYNC_CHANGE_REN || (item.type == SYNC_CHANGE_DEL && !item.held))
            return true;
    }
    return false;
}

bool QCLocalStoreMgr::RequestSkips(const QString& path) {
    return NeedSkipSync(path, false) || IsIgnoreCacheFile(path);
}

void QCLocalStoreMgr::SetStructuralChangeCheck(std::function<bool()> check) {
    m_structuralChangePending = std::move(check);
}

void QCLocalStoreMgr::CheckManualDownRequest() {
    TakeManualRequests(false);
}

void QCLocalStoreMgr::CompareCloudDeleteLocal(std::map<QString, FILE_INFO>&) {
    m_cloudLooked = true; // the index holds what the fetch brought: folder copies may go
    TakeManualRequests(true);
}

void QCLocalStoreMgr::TakeManualRequests(bool compareEnd) {
    Q_ASSERT(IsEngineThread());
    m_outDownloads.Save(true); // the copies finished meanwhile
    for (auto it = m_deferredCopies.begin(); it != m_deferredCopies.end();) {
        const QString cloud = GetVirtualPath(it->path);
        FileInfo shown;
        const bool waitsForUpload = m_cache.GetBaseInfo(it->path, shown) &&
                                    (shown.status == FILE_STATUS_UPING || shown.status == FILE_STATUS_WAIT_UP);
        if (waitsForUpload || IsFileDownloading(cloud) || IsFileUploading(cloud)) {
            ++it;
            continue;
        }
        m_downRequests.Add(*it);
        it = m_deferredCopies.erase(it);
    }
    if (m_downRequests.Count() == 0 && m_downCancels.Count() == 0 && m_lookFirst.empty())
        return;
    // What the watcher has reported so far first: a file the user just renamed or deleted is not
    // missing, its rename or delete waits, and nothing comes down at its old name.
    TakeInQueuedReports();
    const LOCAL_STATUS status = m_status.load();
    const bool monitor = status == LOCAL_STATUS_MONITOR;
    // Downloads run beside uploads; only a pending rename, move or delete makes them wait, as the
    // paths they name may be about to change.
    if (monitor && StructuralChangePending())
        return;
    const bool allowed = status == LOCAL_STATUS_OK || status == LOCAL_STATUS_CHECK_CLOUD ||
                         (!compareEnd && (monitor || status == LOCAL_STATUS_STOP));
    if (!allowed)
        return;

    if (status != LOCAL_STATUS_STOP) {
        std::vector<DOWNLOAD_REQUEST> taken;
        if (!m_lookFirst.empty() && (m_cloudLooked || QCClock::NowMs() >= m_lookDeadlineMs))
            taken.swap(m_lookFirst);
        DOWNLOAD_REQUEST request;
        while (m_downRequests.Fetch(request)) {
            if (request.to_cache)
                m_requestedDowns.Add(request.path, request);
            else if (LooksFirst(request))
                continue;
            taken.push_back(request);
        }
        if (!taken.empty()) {
            if (!monitor)
                ChangeStatus(LOCAL_STATUS_CHECK_CLOUD, true);
            ExecManualDownload(taken);
        }
    }
    ProcDownloadCancels();
    if (!compareEnd && m_cloudCheckDirty)
        ExecDownloadTask();
}

bool QCLocalStoreMgr::LooksFirst(const DOWNLOAD_REQUEST& request) {
    FileInfo self;
    if (request.to_cache || !m_cache.GetBaseInfo(request.path, self) || !self.is_dir)
        return false;
    if (m_lookFirst.empty()) {
        CoreDebug("[ManualDownload] %s: the cloud is looked at first", qUtf8Printable(request.path));
        m_cloudLooked = false;
        m_lookDeadlineMs = QCClock::NowMs() + kLookFirstMs;
        RunOnPool([] { QCRequestCommon::GetInstance()->DoGetVersion(true); });
    }
    m_lookFirst.push_back(request);
    return true;
}

// Ends every download of `cloud` and below it; a mirror copy's row goes, so the file shows not down.
size_t QCLocalStoreMgr::EndDownloadsBelow(const QString& cloud, bool removeTemp) {
    std::vector<TaskPtr> tasks;
    {
        std::lock_guard<std::mutex> lock(m_downLock);
        for (auto it = m_downQueue.begin(); it != m_downQueue.end();) {
            if (IsSubPath(cloud, (*it)->GetSvrPath(), false)) {
                m_downPaths.erase(PathIndex((*it)->GetSvrPath()));
                tasks.push_back(*it);
                it = m_downQueue.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Every task ends first, before the slower clean-up of each, so that no reply arriving
    // meanwhile completes one and no block exchange begins after it; ClearAll then stops
    // those in flight.
    for (const TaskPtr& task : tasks) {
        if (const auto download = std::dynamic_pointer_cast<QCDownloadFile>(task))
            download->Cancel();
        else
            task->CompleteMe(SYNC_ERROR::DiskCancel, 0, QStringLiteral("cancelled"));
    }
    for (const TaskPtr& task : tasks) {
        const FILE_INFO record = task->GetFileInfo();
        const auto download = std::dynamic_pointer_cast<QCDownloadFile>(task);
        task->ClearAll();
        if (IsSyncPath(task->GetDiskName())) {
            QCSyncDB::DeleteByPath(record.path);
            m_cloudCheckDirty = true;
        }
        // A copy outside never leaves its temporary file in the user's folder.
        if (download && (removeTemp || !IsSyncPath(task->GetDiskName())))
            download->SetRemoveTemp();
        const QString mirror = GetDiskPath(record.path);
        FileInfo shown;
        if (IsSyncPath(task->GetDiskName()))
            m_cache.Update(mirror, record, FILE_STATUS_NOT_DOWN, false, true, true);
        else if (m_cache.GetBaseInfo(mirror, shown) && shown.status == FILE_STATUS_DOWNING)
            m_cache.ChangeFileStatus(mirror, FILE_STATUS_NOT_DOWN, true);
        task->End();
    }
    return tasks.size();
}

void QCLocalStoreMgr::ProcDownloadCancels() {
    std::vector<DOWNLOAD_REQUEST> cancels;
    DOWNLOAD_REQUEST cancel;
    while (m_downCancels.Fetch(cancel))
        cancels.push_back(cancel);
    if (cancels.empty())
        return;
    QCSyncDB::BeginTransaction();
    m_downList.SetUpdatePrecent(false);
    for (const DOWNLOAD_REQUEST& request : cancels) {
        const QString cloud = GetVirtualPath(request.path);
        CoreDebug("[DOWN] cancel %s", qUtf8Printable(cloud));
        EndDownloadsBelow(cloud, request.remove_task);
        ForgetOutsideCopies(cloud);
        if (request.remove_task) {
            RemoveFailedTask(request.path);
            DismissErrorOf({request.path});
        }
        // A copy going outside leaves a synced mirror copy as it is.
        FileInfo entry;
        if (m_cache.GetBaseInfo(request.path, entry) &&
            !(entry.status == FILE_STATUS_SYNCED && QFileInfo::exists(request.path))) {
            m_cache.ChangeFileStatus(request.path, FILE_STATUS_NOT_DOWN, true);
            m_cache.GetBaseInfo(request.path, entry);
            m_view.NotifyUpdate(entry, false);
        }
        m_requestedDowns.Delete(request.path, true);
        m_lookFirst.erase(std::remove_if(m_lookFirst.begin(), m_lookFirst.end(),
                                         [&](const DOWNLOAD_REQUEST& waiting) {
                                             return IsSubPath(request.path, waiting.path);
                                         }),
                          m_lookFirst.end());
        m_deferredCopies.erase(std::remove_if(m_deferredCopies.begin(), m_deferredCopies.end(),
                                              [&](const DOWNLOAD_REQUEST& deferred) {
                                                  return IsSubPath(request.path, deferred.path);
                                              }),
                               m_deferredCopies.end());
    }
    m_downList.SetUpdatePrecent(true);
    m_downList.UpdatePrecent();
    QCSyncDB::Commit();
    QCSyncDB::BeginTransaction();
}

void QCLocalStoreMgr::ForgetOutsideCopies(const QString& cloud) {
    int forgotten = 0;
    for (const OUT_UPLOAD_FILE& copy : m_outDownloads.Pending()) {
        if (!IsSubPath(cloud, copy.cloud_path) || IsFileDownloading(copy.cloud_path))
            continue; // (a running task ends by its own result or cancel)
        const QString temp = OutsideTempName(copy);
        CoreDebug("[DOWN] copy outside forgotten: %s -> %s", qUtf8Printable(copy.cloud_path),
                  qUtf8Printable(copy.source));
        QFile::remove(temp);
        forgotten += m_outDownloads.Erase(copy.cloud_path, false);
    }
    if (forgotten != 0)
        m_outDownloads.Save(false);
}

void QCLocalStoreMgr::ExecManualDownload(std::vector<DOWNLOAD_REQUEST>& requests) {
    m_cloudCheckDirty = false;
    QCSyncDB::BeginTransaction();
    std::vector<QString> madeFolders;
    // The copies outside kept so far, by lower-cased cloud path.
    std::map<QString, OUT_UPLOAD_FILE> kept;
    for (const OUT_UPLOAD_FILE& copy : m_outDownloads.Pending())
        kept[copy.cloud_path.toLower()] = copy;
    for (const DOWNLOAD_REQUEST& request : requests) {
        std::vector<FileInfo> items;
        FileInfo self;
        const bool known = m_cache.GetBaseInfo(request.path, self);
        if (known && self.is_dir)
            items.push_back(self);
        m_cache.ListAll(request.path, items);
        if (items.empty() && !request.to_cache) // the cloud has nothing there (any more)
            ForgetOutsideCopies(GetVirtualPath(request.path));
        QString base = GetParentPath(GetVirtualPath(request.path));
        if (base.isEmpty())
            base = QStringLiteral("/");
        const int cut = base == QLatin1String("/") ? 0 : base.size();
        for (const FileInfo& item : items) {
            const QString cloud = GetVirtualPath(item.path);
            const QString target =
                request.to_cache ? item.path : MyCombinePath(request.target, cloud.mid(cut));
            if (request.to_cache && DeleteWaits(cloud))
                continue; // deleted here, its delete not sent yet: it stays deleted
            // Renamed here (or a folder above it), its rename not sent yet: the cloud has it at the
            // old name, and the copy here goes along with the rename.
            if (request.to_cache && !SamePath(m_pending.BeforeRenames(cloud), cloud))
                continue;
            if (request.kept && KeptRemoved(item.path))
                continue; // back for a keep, and removed since while the engine was down
            if (item.is_dir) {
                // In the mirror made from the sync folder without following a link.
                const bool made =
                    request.to_cache ? !StampOf(target).is_dir && SafePath::MakeFolders(GetRootPath(), target)
                                     : !QFileInfo(target).isDir() && QDir().mkpath(target);
                if (made && request.to_cache) {
                    m_cloudCheckDirty = true;
                    madeFolders.push_back(cloud);
                }
                continue;
            }
            if (RequestSkips(item.path))
                continue;
            if (item.status == FILE_STATUS_UPING || item.status == FILE_STATUS_WAIT_UP ||
                IsFileDownloading(cloud) || IsFileUploading(cloud)) {
                // Into the mirror the running transfer brings it; a copy outside is made after it.
                if (!request.to_cache) {
                    DOWNLOAD_REQUEST later;
                    later.path = item.path;
                    later.target = QFileInfo(target).path();
                    m_deferredCopies.push_back(later);
                }
                continue;
            }
            if (item.version == 0) {
                CoreDebug("[ManualDownload] ver:%-4d %s\nbad cache\n", int(item.version),
                          qUtf8Printable(item.path));
                continue;
            }
            if (request.to_cache && DeletedDuringPass(item, target))
                continue;
            FILE_INFO record = RecordOfEntry(item, cloud, target);
            record.is_download = true;
            FILE_STATUS status = FILE_STATUS_WAIT_DOWN;
            QString reason;
            if (request.to_cache)
                status = CompareCloudFileManual(record, reason);
            // A copy outside is made of whatever the mirror holds: the mirror copy is neither
            // compared nor touched for it.
            const bool task = status == FILE_STATUS_WAIT_DOWN;
            if (task && AddDownloadTask(record)) {
                status = FILE_STATUS_DOWNING;
                if (!request.to_cache) {
                    OUT_UPLOAD_FILE copy;
                    copy.source = target;
                    copy.cloud_path = cloud;
                    copy.size = record.size;
                    copy.mtime = record.mtime;
                    // An unfinished copy of the file to another place gives way, with its
                    // temporary file (one per cloud file is kept).
                    const auto earlier = kept.find(cloud.toLower());
                    if (earlier != kept.end() && earlier->second.source != target)
                        QFile::remove(OutsideTempName(earlier->second));
                    kept[cloud.toLower()] = copy;
                    m_outDownloads.Add(copy);
                }
            }
            CoreDebug("[ManualDownload] %s -> %s: %d %s", qUtf8Printable(cloud), qUtf8Printable(target),
                      int(status), qUtf8Printable(reason));
            if (request.to_cache) {
                m_cache.Update(item.path, record, status, true, true, true);
                if (status != FILE_STATUS_SYNCED && status != FILE_STATUS_NOT_DOWN)
                    m_cloudCheckDirty = true;
            } else if (status == FILE_STATUS_DOWNING && item.status == FILE_STATUS_NOT_DOWN) {
                m_cache.ChangeFileStatus(item.path, FILE_STATUS_DOWNING, true);
            }
        }
        FileInfo entry;
        if (m_cache.GetBaseInfo(request.path, entry))
            UIEventSendMsg(entry, false);
    }
    RecordFolderRows(madeFolders);
    m_outDownloads.Save(false); // before the tasks run: they may leave temporary files outside
    ExecDownloadTask();
}

// Synced here at the cloud's version and gone from the disk: the user deleted it while the pass
// ran (the watcher's report waits for the engine thread), unless the user kept it. Its delete
// follows; downloading it would undo it.
bool QCLocalStoreMgr::DeletedDuringPass(const FileInfo& item, const QString& mirror) {
    if (item.status != FILE_STATUS_SYNCED || StampOf(mirror).exists)
        return false;
    for (const QString& kept : m_keptPaths) {
        if (IsSubPath(kept, mirror))
            return false;
    }
    FILE_INFO db;
    const bool deleted = QCSyncDB::GetFileInfo(GetVirtualPath(item.path), db) && !db.is_dir &&
                         db.version == item.version;
    if (deleted)
        CoreDebug("[ManualDownload] %s: deleted here, its report follows", qUtf8Printable(mirror));
    return deleted;
}

FILE_INFO QCLocalStoreMgr::RecordOfEntry(const FileInfo& entry, const QString& cloudPath,
                                         const QString& localPath) {
    FILE_INFO record = ui2base(entry);
    if (entry.nid != 0) // (0: the index has no node for it, which no node's id is)
        record.nid = QString::number(entry.nid);
    record.path = cloudPath;
    record.name = GetOnlyFilename(cloudPath);
    record.local_path = localPath;
    return record;
}

FILE_STATUS QCLocalStoreMgr::CompareCloudFileManual(FILE_INFO& file, QString& reason) {
    const QString mirror = GetDiskPath(file.path);
    const LocalStat local = StampOf(mirror);
    if (!local.exists) {
        reason += QStringLiteral("down - no local");
        return FILE_STATUS_WAIT_DOWN;
    }
    const auto conflict = [&] { return MakeConflict(mirror) ? FILE_STATUS_WAIT_DOWN : FILE_STATUS_ERR; };
    const bool localIsCloud = file.mtime == local.Mtime() && file.size == local.size;
    FILE_INFO db;
    if (!QCSyncDB::GetFileInfo(file.path, db)) {
        if (localIsCloud && !local.is_dir) {
            reason += QStringLiteral("no db, file same");
            return FILE_STATUS_WAIT_DOWN;
        }
        reason += QStringLiteral("no db, file not same. conflict");
        return conflict();
    }
    // Whether the local copy is what the last sync left, asked once (it may hash the file).
    int unchanged = -1;
    const auto localUnchanged = [&] {
        if (unchanged < 0)
            unchanged = UnchangedSinceSync(mirror, local, db) ? 1 : 0;
        return unchanged == 1;
    };
    if (localIsCloud && file.mtime == db.mtime && file.version == db.version && localUnchanged())
        return FILE_STATUS_SYNCED;
    if (local.is_dir != db.is_dir) {
        const FILE_STATUS status = conflict();
        if (status == FILE_STATUS_WAIT_DOWN)
            reason += QStringLiteral("down - cloud is new");
        return status;
    }
    if (db.mtime == file.mtime && db.version == file.version &&
        db.file_hash.compare(file.file_hash, Qt::CaseInsensitive) == 0) {
        reason += QStringLiteral("will be uploaded in next CompareOffline");
        return FILE_STATUS_CHECKING;
    }
    if (localUnchanged()) {
        reason += QStringLiteral("down - cloud is new");
        return FILE_STATUS_WAIT_DOWN;
    }
    if (localIsCloud && HoldsContent(mirror, local, file.file_hash)) {
        reason += QStringLiteral("same");
        return FILE_STATUS_SYNCED;
    }
    reason += QStringLiteral("conflict");
    return conflict();
}
