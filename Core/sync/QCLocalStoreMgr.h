#pragma once
// The sync engine: the one object g_LocalStoreMgr, its own thread, its event queue and its status
// machine. The design note at the top of QCLocalStoreMgr.cpp says which thread owns what.
//
// Threads: operations marked "engine thread" run only there (the queue's handlers, the check loop,
// the status machine); the others may be called from any thread and either read state that is
// safe to read (the status is atomic, the error records and the root path have small locks) or
// post their work to the engine's queue.

#include "Database/QCBlockTable.h"
#include "Transfer/QCDownloadHost.h"
#include "Transfer/QCSyncFile.h"
#include "Transfer/QCUploadHost.h"
#include "cache/QCCache.h"
#include "cache/QCCacheHost.h"
#include "cache/QCCopySourceCache.h"
#include "cache/QCFileInfoCache.h"
#include "cache/QCFileSystemWatcher.h"
#include "cache/QCViewHost.h"
#include "cache/QCViewInterface.h"
#include "cache/QCWatcherHost.h"
#include "common/EventRecords.h"
#include "common/FolderIdentity.h"
#include "common/QCEventBase.h"
#include "common/QCLockList.h"
#include "common/QCLockMap.h"
#include "common/QCStringFlag.h"
#include "common/SafePath.h"
#include "common/SharedTypes.h"
#include "network/AccountRecords.h"
#include "network/NodeRecords.h"
#include "network/QCResponseHandler.h"
#include "sync/CSyncError.h"
#include "sync/EchoBook.h"
#include "sync/NodeIndex.h"
#include "sync/PendingChanges.h"
#include "sync/QCOutUploadList.h"
#include "sync/QCTimer.h"
#include "sync/SyncFolderMark.h"
#include "sync/SyncRecords.h"

#include <QSharedPointer>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

class NetworkClient;
struct INCR_GLOBAL_REQ;

class QCLocalStoreMgr : public QCResponseHandler,
                        public QCCacheHost,
                        public QCViewHost,
                        public QCDownloadHost,
                        public QCUploadHost,
                        public QCWatcherHost {
public:
    QCLocalStoreMgr();
    // Stops the engine thread and waits for it, when it still runs.
    ~QCLocalStoreMgr() override;
    QCLocalStoreMgr(const QCLocalStoreMgr&) = delete;
    QCLocalStoreMgr& operator=(const QCLocalStoreMgr&) = delete;

    // --- Life (the facade's thread) ---

    // Resets the per-login state, fills the device information, registers the engine with the
    // API client and starts the engine thread (after joining one that has ended).
    void init();
    // Starts the engine thread and the view thread again when they have ended (after a logout);
    // no-op while the engine runs.
    void Start();
    // Whether the engine loop is to run.
    bool running() const { return m_running.load(); }
    bool stoped() const { return !running(); }
    // Asks the engine to end: the loop ends at once, stopping every request and transfer on its
    // way out and closing the journal; the folder watcher ends here (its thread wakes at once).
    // Does not wait for the engine thread. Any thread.
    void stop();
    // Waits up to `ms` for the engine thread and then the view thread to end and joins them; true
    // when both have ended (or were never started). Not on the engine thread.
    bool Wait(int ms);

    // --- The queue (any thread) ---

    // Appends at the tail / inserts at the head of the queue and wakes the engine.
    void AddCoreEvent(std::shared_ptr<QCEventBase> event);
    void AddCoreCritalEvent(std::shared_ptr<QCEventBase> event);
    // One extra pass of the check loop at once (an event 2101 at the head).
    void TriggerTimerEvent();
    // Runs `work` on the engine thread, in queue order (at the head when `urgent`).
    void Post(std::function<void()> work, bool urgent);
    // The same at the tail, for work that nothing outside the engine waits on (a transfer's
    // result, a folder operation's reply): journal rows the engine wrote later may wait past it.
    void PostQuiet(std::function<void()> work);
    // A change of the mirror folder, as it is now (for a rename the new path, the old one third).
    void NotifyFileChange(const QString& path, SYNC_CHANGE_TYPE type, const QString& oldPath,
                          bool userOp) override;

    // --- Status ---

    LOCAL_STATUS LocalStatus() const { return m_status.load(); }
    LOCAL_STATUS LastStatus() const { return m_lastStatus.load(); }
    // The status shown to the user interface (0..7); any thread.
    int QueryStatus() const override;
    // A status snapshot; any thread.
    bool QueryStatusDetail(SYNC_INFO& info);
    // A user request at the head of the queue; any thread.
    void Request(REQUEST_TYPE type);
    // Stop and start again; any thread (posts the restart).
    void RestartSync();
    // The sync folder changed under a login whose files are set up: transfers stop, the journal is
    // committed and closed, the per-login state is cleared and the login starts again from the
    // configuration request, on the same thread. Any thread (posts the work).
    void ChangeSyncPath();
    // Engine thread: the only way into statuses 2 to 8; `notify` sends a status event.
    void ChangeStatus(LOCAL_STATUS status, bool notify);
    // Engine thread: posts a status event (2205) to the user interface.
    void SendUserStatusChangeEvent();

    // --- Paths (any thread) ---

    // The sync folder in effect for this login; empty until its files are set up.
    QString GetRootPath() const;
    // The sync folder in effect is gone: missing, or no longer the folder it was when it came
    // into effect (another device or inode: unmounted, or replaced). What it held then is not
    // deleted by the user, whatever the disk shows.
    bool SyncFolderGone() const;
    // The configured sync folder + "/.Nimbocache".
    QString GetPrivateRoot() const;
    QString GetBlockPath() const;
    QString GetDropPath() const override;
    // Whether `path` lies in the sync folder in effect (the folder itself or below it) and not in
    // the private folder; false while no sync folder is in effect.
    bool IsSyncPath(const QString& path) const override;
    // The cloud path of a local path in the configured sync folder ("" for the folder itself);
    // any other path unchanged.
    QString GetVirtualPath(QString localPath) const override;
    // The local path of a cloud path: joined to the sync folder in effect (or the configured one).
    QString GetDiskPath(const QString& cloudPath) const override;

    // --- The folder watcher (any thread but the watcher's own) ---

    // Watches the configured sync folder, unless that watch is in place already.
    void WatchSyncFolder();
    QCFileSystemWatcher& Watcher() { return m_watcher; }
    // QCWatcherHost: the journal's rows below `folder` and the index's local items that the
    // journal does not hold yet (waiting for upload or checked), with disk paths. False while no
    // sync folder is in effect or the journal cannot be read. Any thread (the watcher's).
    bool KnownBelow(const QString& folder, std::map<QString, FILE_INFO>& out) override;

    // --- The index of the synchronised tree (any thread) ---

    QCCache& Cache() { return m_cache; }
    // The pass counter: 1 after init, one more at each end of a sync pass.
    qint32 PassCounter() const override { return m_finishCount.load(); }
    QString SyncFolderPath() const override;
    QString ReadUserProfile(const QString& key, const QString& def) const override;
    // Queues the notice on the view thread; false while it does not run.
    bool UIEventSendMsg(const FileInfo& record, bool deleted) override;
    // A change of a transfer list entry (kinds: see QCTransferHost); any thread.
    void NotifyUIEvent(const FILE_INFO& record, int kind) override;
    void AddToFailedTask(const FILE_INFO& record) override;

    // --- Transfers (QCLocalStoreMgrTransfer.cpp, QCLocalStoreMgrResult.cpp) ---

    using TaskPtr = std::shared_ptr<QCSyncFile>;
    // Makes the download task of a cloud file (its local path in the record). Tests put doubles
    // in; null gives back the block download (QCDownloadFile).
    using DownloadFactory = std::function<TaskPtr(const FILE_INFO& record)>;
    void SetDownloadFactory(DownloadFactory factory); // engine thread
    // Queues a download (new, at the tail, once per cloud path); false when none was made.
    // Engine thread.
    bool AddDownloadTask(const FILE_INFO& record);
    // Queues a running upload task; engine thread.
    void AddUploadTask(const TaskPtr& task);
    // One pass of the download queue; engine thread.
    void ExecDownloadTask();
    // The pause, resume and priority requests act on uploads in statuses 5 and 6, else on
    // downloads. Engine thread.
    void ProcPauseTask(const QString& cloudPath);
    void ProcResumeTask(const QString& cloudPath);
    void UpdateTaskStatus(const QString& cloudPath, FILE_STATUS status, bool upload);
    void ProcFastTransfer(const QString& localPath);
    void SetFastDownload(const QString& localPath);
    void SetFastUpload(const QString& localPath);
    // Ends every download: its row goes, it shows as not down. Engine thread.
    void CancelAllTask();
    // Marks the upload of `localPath` cancelled for the change pipeline; any thread.
    void CancelUpload(const QString& localPath);
    // Any thread.
    bool IsFileDownloading(const QString& cloudPath) const;
    bool IsFileUploading(const QString& cloudPath) const;
    TaskPtr FindDownloading(const QString& cloudPath) const;
    TaskPtr FindUploading(const QString& cloudPath) const;
    TaskPtr FindTask(const QString& cloudPath, bool& upload) const;
    quint64 GetUpListAverSize() const;
    quint64 GetDownListAverSize() const;
    double GetDownPauseTaskCount() const;
    double GetUpPauseTaskCount() const;
    size_t DownloadCount() const;
    size_t UploadCount() const;
    // The request ids that pending change items carry (filled by the change pipeline); any thread.
    void SetChangeRequestId(unsigned id, bool on);
    // QCTransferHost; any thread.
    void PauseTaskCountAdd(bool isDownload, double weight) override;
    void PauseTaskCountRelease(bool isDownload, double weight) override;
    void PostSyncFileResult(TaskPtr task, int type, unsigned code, QString msg) override;
    // QCUploadHost (QCLocalStoreMgrUpload.cpp); any thread.
    void RunUploadWork(std::function<void()> work) override;
    bool UploadCancelled(const QString& cloudPath) const override;
    double UploadWeight() const override;
    void CheckBeforeCommit(std::shared_ptr<QCUploadFile> task, unsigned run) override;
    // Starts the upload of the mirror file `localPath` at once through the change pipeline (its
    // pending item is made or taken and run); false when it is no file of the mirror folder or
    // its upload runs already. Engine thread.
    bool UploadMirrorFile(const QString& localPath);
    // Where a task ends (posted by PostSyncFileResult). Engine thread.
    void ProcSyncFileResult(const TaskPtr& task, int type, unsigned code, const QString& msg);
    // Any thread: the history is saved a few seconds later (CheckHistorySave).
    void AddToFinishTask(const FILE_INFO& record);
    // The finished-task history (QCLocalStoreMgrHistory.cpp). Save replaces "history.dat"
    // atomically and then saves the counters; false (file and counters unchanged, the failure
    // reported as DiskFull or DiskWrite) when the file could not be written. Engine thread, except
    // GetTaskDetail (any thread: each list is read under its own lock).
    bool SaveFinishTaskList();
    void LoadFinishTaskList();
    void DeleteFinishTask();
    void GetTaskDetail(TASK_LIST_TYPE type, TASKLIST_NOTIFY& out) const;
    QCFileInfoCache& DownList() { return m_downList; }
    QCFileInfoCache& UpList() { return m_upList; }
    QCFileInfoCache& FailedList() { return m_failedList; }
    QCFileInfoCache& FinishedList() { return m_finishedList; }
    // Local files known to hold a cloud file's content ("cpsrc.dat"); any thread.
    QCCopySourceCache& CopySources() { return m_copySources; }

    // --- Uploads from outside the mirror folder (QCLocalStoreMgrOutUpload.cpp) ---

    // The facade's Upload and UploadCancel (`path`: a cloud path or its mirror path): both write
    // "out.dat" before they return (false when it could not be written; the request still goes
    // on). Any thread.
    bool QueueOutUpload(const QString& path, const QString& localFile);
    // False, with nothing done, for an upload of a file of the sync folder (it always goes up; a
    // failed one's entry is dismissed all the same) and when the mirror copy made from the source
    // could not be moved aside; false also when the cancel could not be written.
    bool CancelOutUpload(const QString& path);
    // Whether `path` is the target of an upload from outside that has not ended. Any thread.
    bool IsOutUpload(const QString& path) const;
    QCOutUploadList& OutUploads() { return m_outUploads; }
    // Engine thread: each pass of the change scheduling, once after the offline comparison, each
    // pass while stopped, and when an out-upload finished.
    void OutUploadCheck();
    void OutUploadAfterOfflineCompare();
    void OutUploadCheckPauseDelete();
    void OutUploadFinished(const QString& cloudPath);
    // Writes the user's list and forgets it with what still waits: the next user's are its own.
    void OutUploadLogout();

    // --- The local change pipeline (QCLocalStoreMgrIntake.cpp, QCLocalStoreMgrSchedule.cpp, QCLocalStoreMgrExec.cpp) ---

    // A change the engine or the facade makes at `path` itself: `left` is the item it leaves there
    // (its stat before a rename, which keeps identity, size and time), empty for a removal. The
    // next report of `path` uses it up and is dropped only when it is a delete for a removal or
    // the path still holds `left`; it lapses after kEchoMs of the core's clock. Any thread.
    void ExpectEcho(const QString& path, const LocalStat& left);
    static constexpr qint64 kEchoMs = 10000;
    // The engine renames `path` aside (a conflict copy): the watcher's rename away from it is a new
    // file, not a rename to send. Any thread.
    void ExpectMoveAside(const QString& path);
    // The engine moved the local item at `from` to `to` (disk paths) after the cloud: reports the
    // watcher gives afterwards of changes made before, under the old path, name the item where it
    // is now. Engine thread.
    void FollowReportsOfMove(const QString& from, const QString& to);
    // Whether work for `localPath` or anything below it waits or runs (pending items, uploads):
    // the facade refuses to move it meanwhile. Any thread (reads the index and the upload queue).
    bool HasWorkBelow(const QString& localPath);
    // Engine thread. RefreshEventCheck takes in a batch of reports and returns their count;
    // TakeInQueuedReports every report queued at its call.
    int RefreshEventCheck();
    void TakeInQueuedReports();
    // Every change the watcher read by now (its queue drained first, waiting at most `ms`) taken
    // in: a rename or delete the user just made waits on the pending list, never a missing file.
    void TakeInWatcherReports(int ms);
    void RefreshEvent(SYNC_CHANGE_INFO& info);
    void RefreshMakeItem(const SYNC_CHANGE_INFO& info, CHANGE_ITEM& item);
    void RefreshMakeDataItem(const FILE_INFO& record, CHANGE_ITEM& item);
    // Queues the creation of the folder at `diskPath` in the cloud, ahead of everything when `first`.
    void QueueFolderCreation(const QString& diskPath, bool first);
    void RefreshCheck();
    PendingChanges::iterator RefreshTodo();
    // Runs `item`: 0 started (or made another item to run), 1 put off, 2 failed, 3 and 5 dropped
    // (DropItem settles its index entry), 4 settled with nothing to send.
    int RefreshExec(PendingChanges::iterator item);
    void ExecUploadTask();
    bool OfficeMergeEvent(const CHANGE_ITEM& notFound);
    bool OfficeMergeEvent2(const CHANGE_ITEM& notFound);
    void DBConsistRenameDir(const QString& oldDir, const QString& newDir);
    void DBConsistDeleteDir(const QString& dir);
    FILE_INFO GetDiskFileInfo(const QString& diskPath) const;
    // Files in `dir` (a virtual path) that neither the journal nor a waiting item knows become
    // changes: the folder was created or renamed in the cloud, and what was put into it meanwhile
    // must follow. The listing and the journal's read run on the pool; the findings come back.
    void RefreshEnumDir(const QString& dir);
    // The same for the folders created since the last pass, with one read of the journal.
    void RefreshEnumDirs();
    // The files of such a listing that the journal does not know, under the sync folder `root`.
    void QueueUnknownFiles(const QString& root, const std::vector<QString>& paths);
    PendingChanges& PendingForTests() { return m_pending; }
    // Gives the waiting item of `cloudPath` up as its last failed try does. Engine thread.
    void GiveUpForTests(const QString& cloudPath);
    // The scheduler looks at every item in list order, not only at the free ones: the choices must
    // be the same (a test compares them).
    void SetTodoEveryItemForTests(bool on) { m_todoEveryItemForTests = on; }

    // --- The offline comparison (QCLocalStoreMgrOffline.cpp); engine thread ---
    // The mirror folder against the journal: new and changed entries become pending items, once per
    // start of sync (RefreshCheck's status-5 step, while m_offlineDue is set, once the watcher watches).
    void CompareOffline();
    // A walk's entries (cloud paths; consumed); `unreadable`: folders whose entries could not be read.
    void CompareOfflineByList(std::list<FILE_INFO>& list, const QStringList& unreadable = {});
    // The retry pauses of a failing item, in order; after the last one it is given up.
    static constexpr qint64 kBackoffMs[] = {15000, 30000, 60000, 120000, 240000};
    // The bench's clock of the scheduler: once on, the thread CPU time RefreshTodo takes adds up
    // (ns). Any thread.
    void ClockTodoForTests() { m_clockTodo = true; }
    qint64 TodoCpuNsForTests() const { return m_todoCpuNs.load(); }

    // --- Manual downloads (QCLocalStoreMgrManual.cpp) ---

    // The facade's requests (path: the item's mirror path; see DOWNLOAD_REQUEST); any thread.
    // They are taken in on the engine thread.
    void QueueDownloadRequest(const DOWNLOAD_REQUEST& request);
    void QueueDownloadCancel(const DOWNLOAD_REQUEST& request);
    // Engine thread: takes in the queued requests and cancels (check loop), and the same at the
    // end of a cloud comparison without running the download queue (the argument is not used).
    void CheckManualDownRequest();
    void CompareCloudDeleteLocal(std::map<QString, FILE_INFO>& orphans);
    // Engine thread: expands the requests into download tasks and runs the download queue.
    void ExecManualDownload(std::vector<DOWNLOAD_REQUEST>& requests);
    bool DeletedDuringPass(const FileInfo& item, const QString& mirror);
    // Engine thread: what a requested file (cloud record, local_path its target) needs: 10 to
    // download, 2 synced, 8 local changes to upload, 4 a conflict copy could not be made.
    FILE_STATUS CompareCloudFileManual(FILE_INFO& file, QString& reason);
    // Requested downloads wait in status 6 while a rename, move or delete is pending; a test may
    // put its own check in place of the pending list's (null: the pending list's). Engine thread.
    void SetStructuralChangeCheck(std::function<bool()> check);

    // --- Cache clean and temporary files (QCLocalStoreMgrClean.cpp) ---

    // Engine thread: removes the mirror copies that are in step with the journal and that no work
    // concerns (shown as not down afterwards), the folders they leave empty, the temporary files
    // and the private trash; posts one 2207 with what was removed.
    void CacheClean();
    // The clean is the engine thread's last work once its transfers ended (the facade's Uninit
    // asks for it before it stops the engine). Any thread.
    void RequestCleanOnExit();
    // Deletes every file below the block folder. Engine thread.
    void CleanTempBlocks();
    // Whether the file exists and is readable; any thread.
    bool FileCanUpload(const QString& path) const;
    // Drops the failed-task entry of a cloud or mirror path the index knows; false when it does
    // not know it. Any thread.
    bool RemoveFailedTask(const QString& path);
    // The index's listing of a folder; any thread.
    bool ViewDirList(const QString& path, std::vector<FileInfo>& out);

private:
    void CleanMirror(const QString& root, CACHE_CLEAN_NOTIFY& sums);
    std::atomic<bool> m_cleanOnExit{false};

public:
    // --- Replacing the user's files (any thread) ---

    // What the disk says of a local path now, resolved from the sync folder without following a
    // link (a path outside it, or behind a link, does not exist).
    LocalStat StampOf(const QString& path) const;
    enum class ReplaceResult { Done, Conflict, Failed };
    // The one way the engine puts something in place of a user's file: `newFile` renamed over
    // `userFile` (a download), or, with `newFile` empty, `userFile` moved to `trashPath` (never
    // over what is there). `userFile` is stat-ed right before the rename; when it differs in
    // anything from `seen` (the whole stat the caller's decision was made on: size, times to the
    // nanosecond, inode), it is kept as a conflict copy: a download then goes in place beside it
    // (Conflict), a trash move does not happen (Conflict). A download's file is synced to disk
    // before the rename and its folder after it. Failed: nothing was put in place (a link is
    // never replaced nor moved). Every path is resolved from the sync folder (SafePath).
    // `placed` gets a download's new file as the rename left it (empty if written to since).
    ReplaceResult ReplaceUserFile(const QString& userFile, const LocalStat& seen, const QString& newFile,
                                  const QString& trashPath = QString(), LocalStat* placed = nullptr);
    // The one test of "unchanged since the last sync": whether the file at `diskPath`, as `disk`
    // (a stat, or a scan's record through StatOfRecord) describes it, holds what the journal row
    // `row` (or an upload's record) says. The row's whole stat decides (size; modification, change
    // time and inode to the nanosecond); without one, or within the same second and size, the
    // content hash does, and `restamped` then gets `row` with the disk's stat to store. Any thread.
    bool UnchangedSinceSync(const QString& diskPath, const LocalStat& disk, const FILE_INFO& row,
                            FILE_INFO* restamped = nullptr);
    // Whether the file at `path` (as `disk`) holds the content hash `hash`, read without following a
    // link; false for an empty hash or a file changed while read. Any thread.
    bool HoldsContent(const QString& path, const LocalStat& disk, const QString& hash);
    // Whether the local file at `localPath` may be replaced or removed by the cloud's `cloud`:
    // nothing there, unchanged since the last sync, already the cloud's content, or moved aside
    // into a conflict copy. False when a copy was needed and could not be made. `seen` gets
    // what the check saw of the path last.
    bool ResolveDownloadConflict(const QString& localPath, const FILE_INFO& cloud, LocalStat* seen = nullptr);
    // A finished download's temporary file put in place of `localPath` (check, then replace); 0,
    // or the SYNC_ERROR kind of the failure. A file back for a keep leaves its mark first.
    int InstallDownload(const QString& tempFile, const QString& localPath, const FILE_INFO& cloud,
                        LocalStat* placed = nullptr) override;
    // The mark in the drop folder that a file back for a keep leaves right before it is put in
    // place, naming the file the rename takes it from: with that file gone, the kept file came
    // back (LoadDeleteHold). Empty without a drop folder. Any thread.
    QString KeptMarkFor(const QString& cloudPath) const;
    // Copies `file` to a new file in `folder` (both in the sync folder) under a name the sync leaves
    // out, with the cloud's time; its path, or empty (nothing left behind) on failure.
    QString CopyBeside(const QString& file, const QString& folder, const FILE_INFO& cloud);
    QCBlockTable& BlockTable() override { return m_blockTable; }
    double RunningDownloadWeight() const override { return m_downWeight; } // engine thread
    QString FindSameHash(const FILE_INFO& record) override;
    QString MatchCopySource(const FILE_INFO& record) override;
    void SetCopySource(const FILE_INFO& record, const QString& localPath) override;
    void RunDownloadWork(std::function<void()> work) override;
    // Deletes the files of the drop folder that no queued download owns, so a running or resumable
    // download keeps its temporary file. Engine thread.
    void CleanTempFiles();
    // Test hooks: runs between a check and the rename of ReplaceUserFile (or the removal of the
    // cache clean); counts the contents read to tell a file's content (HoldsContent).
    void SetBeforeReplaceHookForTests(std::function<void(const QString&)> hook);
    // Runs on the engine thread at each named step: of a fetch cycle's end, "tree fetched" (changes
    // merged, nothing compared), "local moved" (a copy followed a cloud move, the journal not yet
    // committed), "walk begun" (no node compared yet), "journal committed" (snapshot not stored);
    // "delete checked" (a delete's look done).
    void SetStepHookForTests(std::function<void(const char*)> hook);
    // Whether `path` (below the sync folder) has a name that is not valid text
    // (SafePath::IsUndecodable) or that the service keeps no such name of (HasBlankEnds): such an
    // item is shown as an error, never sent, never merged with another item. Any thread.
    static bool IsBadName(const QString& path);
    int ConflictHashesForTests() const { return m_conflictHashes.load(); }
    static constexpr int kTraceVersionCheck = -3;
    // The newest cloud version the engine heard of (fetched or waiting for its fetch); any thread.
    quint32 UserVersionForTests() const;
    // The largest file the service takes, as the user details said; any thread.
    quint64 MaxFileSizeForTests() const;

    // --- The view thread (any thread) ---

    QCViewInterface& View() { return m_view; }
    // QCViewHost: events go to the receiver given to the configuration.
    bool PostToUi(QCEventBase* event) override;
    // Whether the user asked for the download of `path` (a mirror path) and did not cancel it.
    bool IsDownloadRequested(const QString& path) const override;

    // --- QCResponseHandler (any thread; the work is done on the engine thread) ---

    void SendCoreProcEvent(int command, unsigned int id) override;
    bool IsOrphanTask(unsigned int id) override;
    void OnError(int kind, int serviceErrno, QString text, CMD_STAT_DEBUG* stat) override;
    void ReLogin() override;
    void OnRequestFailed(int command, unsigned int id, int kind, int code) override;
    void AckGetConfig(QJsonValue& data) override;
    void AckLogin(QJsonValue& data, bool noEnterpriseYet) override;
    void AckGetUserDetail(QJsonValue& data, bool typeWasOne) override;
    void AckGetUserSpace(QJsonValue& data) override;
    void AckGetVersion(QJsonValue& data, bool typeWasOne) override;
    void AckGetBgsp(QJsonValue& data) override;
    void AckGetGlobalNodes(QJsonValue& data, unsigned int count, bool fromComet) override;
    void AckGetIncrGlobal(QJsonValue& data, unsigned int count, bool fromComet) override;
    void AckGetEnterpriseList(QJsonValue& data) override;
    void AckGetJumpUrl(QJsonObject& reply) override;
    void ProcServerFileOperate(int command, unsigned int id, QJsonValue& data, int kind, int serviceErrno,
                               QString errmsg) override;
    void ProcDownloadFile(int command, unsigned int id, QJsonObject& reply) override;
    void ProcUploadFile(int command, unsigned int id, QJsonObject& reply) override;

    // --- Test hooks ---

    // Runs `work` on the engine thread (at the head of the queue when `urgent`, else at its tail)
    // and waits at most `timeoutMs` for it to start; false when it did not start in time, and then
    // it never runs. Work that has started is waited for to its end.
    bool CallForTests(std::function<void()> work, int timeoutMs = 5000, bool urgent = true);
    // The types of the events dispatched since the last call, oldest first.
    std::vector<int> TakeTraceForTests();
    // Whether the calling thread is the engine thread.
    bool IsEngineThread() const;
    // Marks in the trace: a fetch of the whole cloud tree, and of its changes (ReqGetAllNodes).
    static constexpr int kTraceFetchAll = -1;
    static constexpr int kTraceFetchChanges = -2;
    // Makes the engine believe that a download runs (engine thread).
    void SetDownloadBusyForTests(bool busy) { m_downloadBusyForTests = busy; }

private:
    // Engine thread.
    void run();
    void OnCheckLoop();
    void ProcOperation(const std::shared_ptr<QCEventBase>& event);
    // Resets the per-login state; `endLoop` also clears the running flag (a logout).
    void InitAll(bool endLoop = true);
    void ClearAll(bool all);
    void DBCommitCheck();
    // Reports a journal write that failed since the last look (DiskFull, DiskWrite): the status
    // shows the error, never "in step", while rows are missing. Engine thread.
    void CheckJournalWrites();
    // Saves the history once kHistorySaveSeconds have passed since a task finished unsaved, so
    // that a process ended by a signal or a crash keeps what finished before. Any status.
    void CheckHistorySave();
    static constexpr int kHistorySaveSeconds = 3;
    void CheckVersion();
    void CheckUiSpeed();
    void CheckConfigReady();
    void InitDevInfo();
    void ProcUserEvent(REQUEST_TYPE request);
    void ProcUserLogin();
    void ProcUserLogout();
    void ProcStartSync();
    // The start of sync after a stop; `confirmHold`: a start by the user confirms held deletions.
    void StartSync(bool confirmHold);
    void ProcStopSync();
    // The sync folder gone and back (QCLocalStoreMgrSetup.cpp): each pass's check, and the state in
    // which nothing of the folder is looked at, written or sent until the journal's folder is back
    // (syncing starts again by itself) or the user starts over in a new one (request 8). The intake
    // gets the journal's missing items as deletes (ReportMissingItems: the topmost of a tree).
    void CheckSyncFolder();
    void EnterFolderGone();
    void LeaveFolderGone();
    void StartOverFolder();
    // At the comparison after the folder was gone (here or in an earlier run), before a missing item
    // counts as not down: in the same folder (not a copy), what it lacks was deleted and goes up so.
    void TakeBackFolder();
    void ReportMissingItems(const QString& root);
    // The hold of mass deletions (QCLocalStoreMgrDeleteHold.cpp). The user's answer (requests 6
    // and 7); nothing while no deletion is held.
    void AnswerDeleteHold(bool confirm);
    // The held deletions (only those), here and in the cloud, go ahead at the next pass and comparison;
    // kept, they are dropped: the cloud's files come back down, its deleted local copies go up again.
    void ConfirmHeldDeletes();
    void KeepHeldFiles();
    // Makes way for a folder at `localPath`: a file there goes aside as a conflict copy. False
    // when it cannot be moved.
    bool ClearFolderPlace(const QString& localPath);
    // A deletion, here or in the cloud, waits for the user's answer.
    bool DeleteHoldWaits() const { return m_deleteHold || m_massDeletePending; }
    // Writes the waiting deletes of a hold into the user's folder, or removes that file while none
    // is held; nothing before LoadDeleteHold named the file.
    void SaveDeleteHold();
    // Names the file in `userFolder` and puts the deletes a hold kept there for this sync folder
    // back on the pending list, still held (after a logout or a restart). Drop: no hold, no file.
    void LoadDeleteHold(const QString& userFolder);
    void DropDeleteHold(const QString& userFolder);
    // In step: forgets the kept files that are back (or no longer asked for) and writes the
    // hold's file again, or removes it once nothing of the hold is left to do.
    void SettleKeptFiles();
    // The cloud moved `from` to `to` (cloud paths) with no local copy to follow: what the user
    // kept there comes back where it is now.
    void FollowKeptFiles(const QString& from, const QString& to);
    // The user deleted `diskPath`: no request at or below it brings anything back, a kept one
    // neither.
    void ForgetRequestsBelow(const QString& diskPath);
    // The journal rows of the files at and below a kept path that are not on disk: those of what
    // the keep is to bring back, whose stat the keep clears. One with a stat at a start is of a
    // file that came back and that the user removed while the engine was down.
    std::vector<FILE_INFO> KeptRowsMissing(const QString& diskPath);
    // `diskPath` (or a folder above it) came back for a keep and was removed since.
    bool KeptRemoved(const QString& diskPath) const;
    // A mark of a kept file (KeptMarkFor): the file's disk path, the mark's own file, and whether
    // the kept file was put in place.
    struct KeptMark {
        QString path;
        QString file;
        bool placed = false;
    };
    // Every mark in the drop folder, read at once.
    std::vector<KeptMark> KeptMarks();
    void ProcReLogin();
    void ReLoginNow();
    void RestartSyncNow();
    void ProcSyncPathChange();
    void CloseJournal();
    void SetRootPath(const QString& root);
    void DropSettledError();
    // The user dismissed the transfer of these items (mirror paths, or files outside the mirror
    // that an upload reads): the error that names one of them goes, as nothing is left for the
    // user to act on. Engine thread.
    void DismissErrorOf(const std::vector<QString>& items);
    void ErrorOnThread(int kind, int code, const QString& item, const CMD_STAT_DEBUG* context);
    // The error of `kind` shown unless it is shown already (no second message); the shown error
    // cleared when it is of `kind` (no status event: the caller's status change sends one).
    void ShowErrorOnce(int kind, const QString& item);
    void ClearErrorOf(int kind);
    // The held deletion's question is answered: it goes, and a notice it kept back is shown.
    void EndDeleteQuestion();
    // The login chain (QCLocalStoreMgrLogin.cpp): a failed step is sent again after a pause that
    // doubles from 1 s to 60 s; a success resets the pause; a refusal the user must act on ends it.
    void ChainSucceeded();
    void ChainFailed(int command, int kind, int code);
    void ResetChain();
    void CheckChainRetry();
    // The node fetch timer: in status 2 or 4 the fetch starts when it is due and no download runs.
    void CheckNodeFetch();
    // The cloud fetch (QCLocalStoreMgrFetch.cpp): one cycle at a time; its steps run on the pool.
    void ReqGetAllNodes(bool fromComet);
    bool CheckGlobalNodesCache();
    void DoIncrGlobalFinish();
    // Enters a folder the engine made in the cloud, or a file it downloaded, into its tree (under
    // its parent's node), so that a move of it by another device before the next fetch is followed
    // as a move; a file the tree has elsewhere, where no copy of it is here, goes where its copy
    // is. Engine thread.
    void AddOwnNode(const FILE_INFO& record);
    // The node id of the folder above `path` in the tree ("0" at the root); false when unknown.
    bool ParentNodeId(const QString& path, QString& pid);
    // A rename or move of the engine's own has settled (`reply` its data): the node is at `to` in
    // the tree now, with everything below it, so that what the next fetch deletes below it is
    // found where it is now.
    void MoveOwnNode(const QString& from, const QString& to, const QJsonValue& reply);
    void SendFetchStep(int command, std::function<void()> step);
    void FetchFailed(int command, int kind, int code);
    void FetchStepSucceeded();
    void CheckFetchRetry();
    void ResetFetch();
    void ClearNodeTree();
    // Ends every transfer task as leaving its queue ends it (requests cancelled, list entries
    // removed, paused weights released). Engine thread.
    void EndAllTransfers();
    // Takes `task` out of its queue; false when it is not there. Any thread.
    bool RemoveTask(const TaskPtr& task);
    // A finished download: the row and "synced" in the mirror, "not down" beside a copy elsewhere.
    void RecordFinishedDownload(const FILE_INFO& record, const QString& diskPath, const QString& localPath);
    // Stores the journal row of each of these cloud folders that is on disk and has none (its index entry's).
    void RecordFolderRows(const std::vector<QString>& folders);
    // The record of an index entry, under its cloud path and the given local path.
    static FILE_INFO RecordOfEntry(const FileInfo& entry, const QString& cloudPath, const QString& localPath);
    void ProcDownloadResult(const TaskPtr& task, int type, unsigned code);
    void ProcUploadResult(const TaskPtr& task, int type, unsigned code);
    // The change pipeline's private steps (engine thread).
    // Whether the local item at `diskPath`, or a folder above it, shares its name up to letter case
    // with another item of its folder that is the service's: the one the journal holds, else the one
    // the index holds, else the first in byte order. With `collides` the item's own folder is listed
    // even when neither holds another case (both names new, as a scan finds them).
    bool IsLocalCaseTwin(const QString& diskPath, bool collides = false);
    // Keeps a case twin's report out of the sync (shown held, status 4 with SameNameNode): true
    // when the report is settled here. A twin's rename is a new item under its new name; the
    // delete or rename of the item it stood beside lets it be reported again.
    bool TakeCaseTwin(SYNC_CHANGE_INFO& info, CHANGE_ITEM& item);
    // A rename whose old name the journal holds as the other kind is taken in as a new item.
    void TakeRenameOfNewItem(SYNC_CHANGE_INFO& info, CHANGE_ITEM& item);
    void ReleaseCaseTwins(const QString& diskPath);
    bool IsEcho(const SYNC_CHANGE_INFO& info);
    // `path` under its name after the local moves made since (see FollowReportsOfMove).
    void FollowLocalMoves(QString& path);
    // The watcher's report of one of those moves: the reports after it name the paths as they
    // are since, so neither it nor a move made before it is followed any more.
    void TakeReportOfLocalMove(const SYNC_CHANGE_INFO& info);
    // Requested downloads at or below `from` move to `to` (disk paths).
    void MoveRequests(const QString& from, const QString& to);
    // The journal row of `path`: from the rows the intake read at once if it asked for it, else the journal's.
    bool JournalRow(const QString& path, FILE_INFO& row);
    bool IsUnchangedFile(const CHANGE_ITEM& item);
    bool RefreshIsPathRenaming(const QString& cloudPath);
    bool RefreshSupportCancelUpload(const QString& cloudPath);
    void RefreshCancelUpload(quint32 id);
    // Whether the earlier item of a later change's path gave way to it: cancelled and dropped.
    bool RefreshCancelPreviousUploadByChange(PendingChanges::iterator earlier, const CHANGE_ITEM& later);
    // Cancels and drops the waiting and running items at or below the deleted path, except an
    // upload that is committing: that one cannot be called back, so it stays, the delete waits
    // for it, and `*committing` (when given) is set.
    bool RefreshCancelPreviousUploadByDelete(const CHANGE_ITEM& del, bool* committing = nullptr);
    void RefreshCancelPreviousDownload(const QString& diskPath);
    // Records now the downloads at or below the path whose files are in place while their results
    // still wait in the queue.
    void TakeFinishedDownloads(const QString& diskPath);
    void SaveUploadRollbackInfo(CHANGE_ITEM& item);
    void PutOff(PendingChanges::iterator item);
    // Whether a delete held for the user, ahead of `item` in the list, is at, above or below its
    // path or old path.
    bool HeldDeleteAhead(PendingChanges::iterator item);
    // Whether a waiting rename or delete may go before the fetch of a newer cloud version: one
    // with no item ahead of it that waits for that fetch (a delete held for the user waits for
    // the answer instead).
    bool RenameOrDeleteGoesFirst() const;
    // Whether a delete of `cloudPath`, or of a folder above it, waits or runs, or a rename or move
    // away from there: nothing comes back there meanwhile.
    bool DeleteWaits(const QString& cloudPath);
    // The cloud moved `from` to `to` (cloud paths) and the comparison follows it: the waiting items
    // there follow too, the local copy's (`localFollowed`: it moved along) and the deletes and
    // renames of the cloud's item.
    void FollowCloudMove(const QString& from, const QString& to, bool localFollowed);
    void GiveUp(PendingChanges::iterator item);
    // A mirror file whose upload was given up because it cannot be read, and which is still as it
    // was then: it stays given up (its entry is dropped once it changed).
    bool GivenUpUnchanged(const QString& diskPath);
    // An item of the mirror that the engine may not read (EACCES), or that lies in a folder it may
    // not list: shown as an error with its reason. What it holds is unknown, not absent, so its
    // journal rows stay and nothing is sent or fetched for it.
    void MarkUnreadable(const QString& diskPath, const FILE_INFO& record);
    // `diskPath` cannot be looked at, or is a folder that cannot be listed.
    bool Unreadable(const QString& diskPath) const;
    // Shows a mirror item with a bad name (IsBadName) as an error.
    void MarkBadName(const QString& diskPath);
    // Shows a mirror item as failed with `errorType`, in the index only.
    void ShowFailed(const QString& diskPath, bool isDir, int errorType);
    // After the whole index was cleared: what the mirror holds that cannot be synced is shown
    // failed again (names that are not text, unreadable folders, given-up files); `local` is the
    // scan's records left after the comparison, `unreadable` its unreadable folders.
    void ShowLocalFailures(const std::map<QString, FILE_INFO>& local, const QStringList& unreadable);
    // A report that names such an item: its error shown (or its entry gone with it). True when
    // nothing is left of the report; a rename between such a name and a valid one goes on as the
    // valid side's add or delete.
    bool TakeBadName(SYNC_CHANGE_INFO& info);
    // The waiting items below the folder `cloudPath` shown failed; given up (dropped) too when
    // `drop`. For a folder the service would not make.
    void FailWaitingBelow(const QString& cloudPath, bool drop);
    void DropItem(PendingChanges::iterator item, int result);
    // Whether the hold stops the delete `item` (and the deletes waiting with it); DeletedFiles
    // counts the files of deletes: 1 for a file, a folder's the journal's files below it.
    bool DeleteGuardHolds(PendingChanges::iterator item);
    size_t DeletedFiles(const std::vector<PendingChanges::iterator>& deletes);
    // Once the sync folder the guard saw gone is back, the waiting deletes of items it holds again
    // are dropped: they were never the user's.
    void DropDeletesOfItemsBack();
    void DropDeletesOfItemsPresent();
    // A cancelled out-upload: its entry, its waiting or running upload and its cancel mark go,
    // and its mirror path shows what the journal says of it again.
    void EndOutUpload(const QString& cloud);
    void RestoreFromJournal(const QString& mirror, const QString& cloud);
    void FinishPass();
    void RunFolderOperation(PendingChanges::iterator item, int command);
    // A rename or move of `item` refused for a name another item holds in the cloud: the item
    // takes a "冲突" name beside it, on disk and in its waiting work; false when it cannot.
    bool TakeConflictName(PendingChanges::iterator item);
    // A waiting rename whose new name `localPath` was set aside to `copy` follows it there.
    void FollowRenameAside(const QString& localPath, const QString& copy);
    // A rename of `item` onto the name the cloud holds it under: settled without a request (true),
    // or made the save of a file changed since its sync (false).
    bool SettleRenameInPlace(PendingChanges::iterator item);
    void FolderOperationDone(quint32 token, int command, unsigned int requestId);
    // Where `cloudPath` (at `localPath` by name) stands on disk: below the new name of a folder
    // above it that is renamed here, its rename not sent yet.
    QString RenamedHere(const QString& cloudPath, const QString& localPath);
    // The upload `item` found no file, or no folder in the cloud: one saved just before its folder's
    // rename (waiting) goes up under the new name. False when no rename waiting takes its folder.
    bool SaveBelowRenamedFolder(const CHANGE_ITEM& item);
    // The folder rename `item` (from `oldDisk`) of a folder whose creation still waits: the creation
    // and what waits below it take the new name. False when the cloud may hold the old name.
    bool FoldIntoCreation(const CHANGE_ITEM& item, const QString& oldDisk);
    // A delete first fetches the cloud's changes since the tree (QCLocalStoreMgrFolderCheck.cpp):
    // another device's newer version of a file stays, and so does what it put below a folder
    // meanwhile; everything else is recycled where the cloud holds it now.
    class CloudNow;
    void CheckBeforeDelete(PendingChanges::iterator item);
    INCR_GLOBAL_REQ ChangesSince(const QString& gsp) const; // the request of a look's fetch
    void DeleteCheckDone(quint32 token, bool fetched, const NodeMap& changed);
    // The cloud's changes since `request`'s sync point fetched on the pool, then handed to `done`
    // on the engine thread with `token`.
    void FetchChangesThen(const INCR_GLOBAL_REQ& request, quint32 token,
                          void (QCLocalStoreMgr::*done)(quint32, bool, const NodeMap&));
    // Whether the file delete `item` goes (to where its node `nid` is now); otherwise it was
    // settled and erased: gone from the cloud already, or kept for a newer version, which comes
    // down.
    bool SettleFileDelete(PendingChanges::iterator item, const CloudNow& cloud, const QString& nid);
    void SettleFolderDelete(PendingChanges::iterator item, const CloudNow& cloud, const QString& nid);
    // The delete goes to `cloudPath`, where another device moved the item.
    void RetargetDelete(PendingChanges::iterator item, const QString& cloudPath);
    // Whether the file of the delete `item` is on disk again; then it is erased, never sent.
    bool DropDeleteOfFileBack(PendingChanges::iterator item);
    // The index and the journal after the item's delete went through (`counted`: a change the
    // service made); a file put back meanwhile goes up again.
    void DeleteDone(PendingChanges::iterator item, bool counted);
    // What stands where the delete `item` was taken in, when it followed a move made elsewhere,
    // goes up as new.
    void TakeInWhereDeleteWasTaken(const CHANGE_ITEM& item);
    // A rename or move went through: what stands at the old name on disk (not the item, now at
    // `newDisk`) goes to the private trash when it is the node's synced copy, else up as new.
    void SettleLeftAtOldName(const QString& oldPath, const QString& newDisk);
    // Whether the watcher's rename or move `item`, refused for its source or its target folder
    // (`serviceErrno`), goes on: after the cloud's changes, or split into a delete and a new item.
    bool RetryRefusedMove(PendingChanges::iterator item, int serviceErrno);
    // The rename or move `item` waits for the fetch of the cloud's changes, then looks again.
    void FetchBeforeMove(PendingChanges::iterator item);
    // The service answered a folder's creation `item` with "the name is taken": false when a
    // folder holds the name (it is this one's); otherwise the item goes on, never recorded as
    // made: after the cloud's changes, then under a "冲突" name when a file holds the name.
    bool FolderNameTaken(PendingChanges::iterator item);
    // The rename or move `item` becomes a delete of its old name and a new item where it stands.
    void SplitMove(PendingChanges::iterator item);
    // A move of an item this device never synced there, onto whose old name another device's item
    // came (a file of content unknown here, or an item of the other kind): the item goes up where
    // it stands, and the other device's stays.
    void UploadMovedOwnItem(PendingChanges::iterator item, const FILE_INFO& cloudsAtOld);
    // A rename or move first fetches the cloud's changes: it is sent only while the node this
    // device synced is still at the old name (the service renames whatever stands there).
    void CheckBeforeMove(PendingChanges::iterator item);
    void MoveCheckDone(quint32 token, bool fetched, const NodeMap& changed);
    // The look at the cloud before an upload places a file where the cloud may hold one
    // (QCLocalStoreMgrCommitCheck.cpp).
    using CommitCheck = std::pair<std::shared_ptr<QCUploadFile>, unsigned>; // the task and its start
    // The cloud file (or, CloudNodeAt, item) at `path` as the tree and the current looks know it;
    // null when none is known.
    const FILE_INFO* CloudFileAt(const QString& path);
    const FILE_INFO* CloudNodeAt(const QString& path);
    // The id of the node an upload of `upload` that the service answered with `version` landed in:
    // the known file at its path when the version follows it (or is it); empty when not known.
    QString UploadedNode(const FILE_INFO& upload, quint32 version);
    void StartCommitCheck();
    // Decides the uploads of `batch` against the cloud the look saw and the versions this device
    // synced; without `rows` (the journal's, read on the pool), those whose item took in another
    // version than the cloud's wait for them.
    void CommitCheckDone(quint32 id, const std::vector<CommitCheck>& batch, bool looked,
                         const std::map<QString, FILE_INFO>* rows);
    // The changes the looks fetched after the tree's sync point; each look fetches only what came
    // after the last one. Dropped when the tree's sync point moves and when the engine's work ends.
    struct Looked {
        QString base;    // the tree's sync point they follow
        QString reached; // the sync point the last look reached
        NodeMap changed; // every node changed after `base`, in its latest state
        NodeIndex index; // their ids by parent and name
    };
    void ForgetLooks();
    // The tree's ids by parent and name, built again when a fetch changed the tree.
    const NodeIndex& TreeIndex();
    // Puts `node` into the tree (and its index). Engine thread.
    void PutTreeNode(const FILE_INFO& node);
    // Another device's version `node` came first: the save is kept beside it, which comes down.
    bool KeepSaveBeside(const std::shared_ptr<QCUploadFile>& task, FILE_INFO node);
    // A save at `savedAt` went up as a new file, node `nid` (which this device synced there)
    // having moved elsewhere in the cloud meanwhile: that node comes down where it is now, or
    // after the next fetch when a folder above it moved too (FollowNodesSavedOver).
    void FollowNodeSavedOver(const QString& nid, const QString& savedAt);
    void FollowNodesSavedOver();
    void TakeSyncedRow(CHANGE_ITEM& item); // an upload item of a file the index knows: item.synced
    // The node-list page size asked of the service.
    static int NodePageSize();
    void ProcCloudCopy(const QString& source, const QString& target);
    void CloudCopyDone(const QString& source, const QString& target, int kind, int serviceErrno,
                       const QString& errmsg);
    void ChangeUploadEnded(const TaskPtr& task, int type, unsigned code, bool& handled);
    void ResetRunningChanges(bool uploadsOnly = false);
    // A version request (at most one every two seconds); engine thread.
    void RequestVersionCheck();
    // The cloud comparison (QCLocalStoreMgrCompare.cpp). `oldPaths`: node id -> cloud path before
    // this cycle, for nodes the cycle changed (local copies follow a move; deleted ones included).
    // With `changed` only those nodes, the subtrees whose path changed and the rows of deleted
    // nodes are compared; without it the whole tree is, and the index is rebuilt, and a journal
    // row whose node now lies at another path counts as moved too. True once its journal writes
    // are committed (false: the engine stopping, or the journal not stored).
    class JournalBatch;
    bool CompareCloud(NodeMap& nodes, const std::map<QString, QString>& oldPaths, const NodeMap* changed);
    // Sets every node's cloud path; a node in a parent cycle, below a missing parent or with a
    // name that cannot be a file name gets an empty one, as does its subtree. Returns their count.
    static size_t CalcServerPaths(NodeMap& nodes);
    // Clears the path of every node whose path another node has in another letter case, and of
    // everything below it; the count.
    static size_t LeaveOutCaseTwins(NodeMap& nodes);
    // The cloud path of one node, or "" as above.
    static QString NodePath(const NodeMap& nodes, const QString& nid);
    FILE_STATUS CompareCloudFile(FILE_INFO& cloud, const QString& localPath, QString& reason,
                                 std::map<QString, FILE_INFO>& local, std::map<QString, FILE_INFO>& db,
                                 JournalBatch& journal);
    // A node whose copy a rename of this device's, waiting to go up, took elsewhere: its status
    // by the copy where it stands and its journal row `row`.
    FILE_STATUS RenamedHereStatus(const FILE_INFO& cloud, const FILE_INFO& row, JournalBatch& journal);
    FILE_STATUS CompareCloudDir(FILE_INFO& cloud, const QString& localPath,
                                std::map<QString, FILE_INFO>& local, std::map<QString, FILE_INFO>& db,
                                JournalBatch& journal);
    // Moves local copies and journal rows after the cloud's moves; true when a journal row moved.
    bool ApplyCloudMoves(NodeMap& nodes, const std::map<QString, QString>& oldPaths);
    // One of them, of the node `nid` holding `hash`: the local copy at `from` to `to`, with its
    // rows and waiting work. True when the local copy is at `to`.
    bool FollowOneCloudMove(const QString& nid, const QString& hash, const QString& from, const QString& to,
                            bool isDir, const QString& root);
    // What stands at `to` on disk (`there`) where the cloud moved another item goes aside.
    void MakeWayForCloudMove(const QString& to, const QString& newLocal, const LocalStat& there);
    // Each disk step of following the cloud's moves, written to the journal before it is made
    // (QCLocalStoreMgrMoveSteps.cpp): the item `nid` (`item` its stat now) at `from` goes to
    // `to` with its rows, or leaves `from` with them (`to` empty). False when the record could not
    // be committed: the step is not made.
    bool RecordMoveStep(const QString& nid, const QString& from, const QString& to, bool isDir,
                        const LocalStat& item);
    // The moves ended: the last step's record goes with the comparison's commit.
    void ClearMoveStep();
    // Before a comparison reads the disk (the first after a start is the first reader of the
    // journal against it): the journal part of a step recorded and made on disk is applied, so
    // that the journal matches the disk again; the record goes.
    void FinishMoveStep();
    // A rename of this device's, waiting to go up, whose rows a cloud move of its item took from
    // `from` to `to` (where the rename now goes from), in the comparison's transaction: kept in the
    // journal with those rows until its reply is stored, so that a restart sends it as it was.
    void RecordWaitingRename(const QString& from, const QString& to);
    // The reply of a rename from `oldPath` is stored: its record goes, or now names `between`
    // (where the service has the item on the way) when that is given.
    void SettleWaitingRename(const QString& oldPath, const QString& between = QString());
    // Once per start, before the journal is read against the disk: a recorded rename whose item
    // stands at its new name, and not at its old one where its rows are, goes on the pending list
    // again; any other record goes.
    void TakeBackWaitingRenames();
    // The journal part of a step: the rows of the item `nid` at `from` (a folder with those below
    // it) go to `to`, or are deleted (`to` empty). Nothing when no row of the item is at `from`.
    void MoveJournalRows(const QString& nid, const QString& from, const QString& to, bool isDir);
    // The moves the journal's node ids show in a whole listing: node id -> the row's path, for
    // rows whose node has another path now (one row per node). Where the row and `oldPaths` (the
    // tree before) differ, the row tells where the local copy is: a move a kill cut short goes on
    // from there (an item under a parked name too), and one followed already is dropped.
    static void JournalMoves(const NodeMap& nodes, const std::map<QString, FILE_INFO>& db,
                             std::map<QString, QString>& oldPaths);
    // The moves of this device's own uploads that another device moved before this one learnt
    // their node ids (the service gives none for an upload): node id -> the row's path, for a node
    // new to this device whose content exactly one row without a node id holds, at a path where
    // no node of that content stands. `changed`: the nodes of an incremental listing, else the
    // whole tree, whose rows are `db`.
    static void UploadMoves(const NodeMap& nodes, const NodeMap* changed, const std::map<QString, FILE_INFO>& db,
                            std::map<QString, QString>& oldPaths);
    void TestStep(const char* step);
    // Renames the local entry of `cloud` (found in `local` by its lower-cased path) to the
    // cloud's letter case, a folder with its contents and journal rows; a file only when this
    // device synced it (a journal row) or it holds the cloud's content. Any other file there is
    // the user's own, never synced: CompareCloudFile keeps it aside under its own name.
    void FollowCloudCase(const FILE_INFO& cloud, const QString& localPath,
                         std::map<QString, FILE_INFO>& local);
    // Journal rows without a cloud node: unchanged local files go to the trash. Too many of them
    // that the user has not answered are held (they keep their rows and local copies, as do those
    // held before) while the rest goes.
    void ApplyCloudDeletions(const std::map<QString, FILE_INFO>& orphans, size_t journalFiles);
    // Whether a cloud deletion held for the user is at or below `cloudPath`.
    bool CloudDeletionHeld(const QString& cloudPath) const;
    // Journal rows beside the orphans (QCLocalStoreMgrOrphans.cpp).
    // The cloud node `cloud` (its local_path set) has a local item of the other kind at its path.
    // Where the node is what this device synced there, the local item is a change of this
    // device's, to go up: false. Otherwise the cloud replaced a file by a folder or a folder by a
    // file: the journal rows at and below the path go to `replaced`, to be settled as cloud
    // deletions, and the node to `changes`; true.
    bool TakeKindChange(const FILE_INFO& cloud, std::map<QString, FILE_INFO>& replaced,
                        std::vector<FILE_INFO>& changes);
    // Where the nodes the cycle deleted are also to be looked for: where their parent (as the
    // tree has it now) and their last name put them, when the journal holds a row of theirs there
    // and not where the tree last had them. A node can come and go between two fetches (an upload
    // of this device's: the service's commit names no node), and its folder can move meanwhile,
    // its rows going along.
    static std::vector<QString> PlacedDeletions(const NodeMap& nodes, const NodeMap& changed,
                                                const std::map<QString, QString>& oldPaths);
    // After those deletions: what is still at a node's path changed here since the last sync and
    // is kept aside as a conflict copy (the node is then not down); otherwise the path takes the
    // cloud's kind, a folder made or a file downloaded. `changesOnly` as for the index's updates.
    void SettleKindChanges(const std::vector<FILE_INFO>& changes, bool changesOnly);
    // Takes out of `orphans` the rows that nodes out of sight may stand for: a node below a
    // missing parent, or in a parent cycle, is not deleted, and neither is anything at or below
    // the folder that held it. That folder is found from the rows whose paths end with the node's
    // names below the break. Returns the number of rows held.
    static size_t HoldOutOfSight(const NodeMap& nodes, std::map<QString, FILE_INFO>& orphans);
    // The local path of a cloud path, false unless it lies below the sync folder and every name of
    // it takes part in the sync (IsSyncedPath).
    bool SafeDiskPath(const QString& cloudPath, QString& localPath) const;
    // The content hash of the local file at `path`, read without following a link; empty if unreadable.
    QString HashLocalFile(const QString& path) const;
    // A cloud file whose local copy the cloud has overtaken.
    void QueueCloudDownload(const FILE_INFO& node, const QString& localPath);

public:
    // Renames the local file or folder at `localPath` aside to a conflict copy beside it, never
    // over an existing name; true also when nothing is there. `copyPath`, when given, receives the
    // copy's path (left empty when nothing was renamed). Any thread.
    bool MakeConflict(const QString& localPath, QString* copyPath = nullptr);
    // That copy's name: free on disk, in the index and (on the engine thread) in the cloud's tree
    // and the looks' changes; it carries this device's mark, so that two devices of one user name
    // their copies apart.
    QString ConflictCopyName(const QString& localPath);
    // Starts a cloud fetch cycle (as the user details do).
    void FetchForTests();
    // The cloud version the fetch reached. Engine thread.
    quint32 FetchedVersionForTests() const { return m_incrVersion; }
    // Compares the whole tree the engine holds, as the first cycle after a start does.
    bool CompareAllForTests();
    // Runs the cloud comparison of `nodes` (keyed by node id) on the engine thread.
    // With `oldPaths` (node id -> cloud path before) local copies follow the moves; with
    // `changedOnly` only `nodes` are compared, as after a cycle of changes.
    bool CompareForTests(NodeMap nodes, std::map<QString, QString> oldPaths = {}, bool changedOnly = false);
    // The records of the queued downloads, which are ended and dropped (engine thread).
    std::vector<FILE_INFO> TakeCloudDownloadsForTests();
    // The trash folder of this moment: ".Nimbocache/trash/<yyyyMMdd-HHmmss>".
    QString TrashFolder() const;
    // Moves `localPath` to <trashFolder><cloudPath> by a rename, unless it differs from `seen`
    // (then it is kept as a conflict copy); false when it was not moved to the trash.
    bool MoveToTrash(const QString& localPath, const QString& cloudPath, const QString& trashFolder);
    bool MoveToTrash(const QString& localPath, const QString& cloudPath, const QString& trashFolder,
                     const LocalStat& seen);

private:
    // Manual downloads (QCLocalStoreMgrManual.cpp); engine thread.
    void TakeManualRequests(bool compareEnd);
    // Whether `request` (a copy of a folder outside) waits for a look at the cloud first; the
    // first of a batch asks for the cloud's version.
    bool LooksFirst(const DOWNLOAD_REQUEST& request);
    void ProcDownloadCancels();
    size_t EndDownloadsBelow(const QString& cloud, bool removeTemp);
    void ForgetOutsideCopies(const QString& cloud); // their temporary files go with them
    void KeepCopyRequest(const QCSyncFile& task);
    bool StructuralChangePending() const;
    // Whether a request into the mirror leaves the file at `path` alone (ignored names).
    static bool RequestSkips(const QString& path);

    bool DownloadRunning() const;
    void UpdateUserInfo(USER_DETAIL_ACK reply);
    static ENTERPRISE_ITEM GetEnterpriseItem(const QJsonValue& value, ENTERPRISE_TYPE type);
    static void FillEnterpriseList(const QJsonObject& data, std::vector<ENTERPRISE_ITEM>& items,
                                   const QString& key, ENTERPRISE_TYPE type);
    // Runs `work` on the control pool (or on `pool`), unless the engine stops or clears its work
    // before the task starts.
    void RunOnPool(std::function<void()> work);
    void RunOnPool(QThreadPool& pool, std::function<void()> work);
    // Runs a timed poll on the control pool unless the previous one of its kind (`out`) is still
    // queued or waiting for its reply: a slow service or a busy machine would otherwise pile the
    // polls up ahead of the engine's own requests.
    void RunPoll(std::atomic<bool>& out, std::function<void()> work);
    // Stops the requests of the engine's pool tasks until none is left, at most until `deadline`
    // (steady clock); true when none is left.
    bool EndPoolTasks(std::chrono::steady_clock::time_point deadline);
    // The budgets of running uploads and downloads (weights; paused tasks not counted), and the
    // transfer pool sized for them. Any thread / engine thread.
    double UploadBudget() const;
    double DownloadBudget() const;
    void SizeTransferPool();
    // How long the loop may wait for the next event: at most 100 ms, less when a timer is due.
    unsigned long WaitMs() const;

    // Set once.
    std::shared_ptr<QCEventBase> m_stopWake; // queued by stop() to wake the loop

    // Any thread.
    QCLockList<std::shared_ptr<QCEventBase>> m_events; // commands for the engine
    QCLockList<SYNC_CHANGE_INFO> m_changes;            // local changes (consumed by the intake)
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopRequested{false}; // stop() was called since the last init()
    std::atomic<LOCAL_STATUS> m_status{LOCAL_STATUS_WAIT_LOGIN};
    std::atomic<LOCAL_STATUS> m_lastStatus{LOCAL_STATUS_WAIT_LOGIN};
    std::atomic<qint32> m_lastPassCount{0}; // files handled in the last pass (status detail)
    std::atomic<qint32> m_finishCount{0};   // the pass counter (written on the engine thread)
    std::atomic<qint32> m_detailCounter1{0};
    std::atomic<quint64> m_fetchedNodes{0}; // nodes of the cloud tree fetched so far
    std::atomic<qint32> m_detailCounter2{0};
    std::atomic<bool> m_profileFiguresRead{false}; // the saved space figures were looked at
    std::atomic<bool> m_cloudCompared{false};      // the last cloud comparison ran to its end
    // Bumped by ClearAll and stop: pool tasks queued before it do not start.
    std::atomic<quint64> m_workGeneration{0};
    // Pool tasks queued and not yet ended; guarded by m_poolLock.
    std::mutex m_poolLock;
    std::condition_variable m_poolDone;
    int m_poolTasks = 0;

    // The thread; guarded by m_threadLock.
    mutable std::mutex m_threadLock;
    std::condition_variable m_threadEnded;
    std::thread m_thread;
    bool m_threadRunning = false;
    std::atomic<std::thread::id> m_engineThreadId{std::thread::id()};

    // Guarded by m_rootLock.
    mutable std::mutex m_rootLock;
    QString m_rootPath;
    FolderIdentity m_rootIdentity; // taken when the folder came into effect
    std::atomic<bool> m_folderGone{false}; // the sync folder is gone (written on the engine thread)
    SyncFolderMark m_folderMark;           // engine thread

    // Written on the engine thread, read by the status detail; guarded by m_errorLock.
    mutable std::mutex m_errorLock;
    CSyncError m_syncError;    // the error shown to the user
    CSyncError m_networkError; // the last transport or HTTP failure

    // Guarded by m_userDetailLock (written by the reply handlers and InitAll on the engine thread).
    mutable std::shared_mutex m_userDetailLock;
    USER_DETAIL_ACK m_userDetail;  // its version: the cloud version fetched, or being fetched
    quint32 m_heardVersion = 0;    // a newer version a version check told of while busy

    // Engine thread only.
    // The last notice that a save here went over another device's version while a held
    // deletion's question was shown (kind 0: none): the user learns of it once answered.
    struct KeptNotice {
        int kind = 0;
        int code = 0;
        QString item;
    } m_keptNotice;
    bool m_restarting = false;
    std::atomic<int> m_runningPassCount{0}; // set by NotifyUIEvent on any thread
    std::atomic<bool> m_historyUnsaved{false}; // set by AddToFinishTask on any thread
    int m_changeCount = 0;
    int m_protectCount = 0;      // re-logins within this login
    qint64 m_reloginAtMs = -1;   // a re-login held back by the protection pause, -1: none
    qint64 m_lastRefreshMs = -1; // the last accepted refresh request
    qint64 m_lastCommitMs = -1;  // the last timed commit of the journal
    quint32 m_incrVersion = 0;   // the cloud version the incremental fetch reached
    QCTimer m_versionTimer;
    QCTimer m_speedTimer;
    QCTimer m_spaceTimer;
    std::atomic<bool> m_versionPollOut{false}; // a timed version poll is queued or in flight
    std::atomic<bool> m_spacePollOut{false};   // a timed space poll is queued or in flight
    QCTimer m_nodeTimer;               // a cloud fetch that could not start when it was due
    QCTimer m_historyTimer;            // the save of tasks finished since the last one
    GLOBAL_NODES_ACK m_globalAck;      // its nodes: the cloud tree, keyed by node id
    NodeMap m_previousNodes;           // the tree a whole listing replaces, until it is compared
    INCR_GLOBAL_ACK m_incrAck;         // the changes of the running cycle
    QString m_gsp;                     // the sync point the tree reflects; empty: fetch it whole
    bool m_treeLoaded = false;         // the tree in memory is that of m_gsp
    bool m_needCompare = true;         // compare at the end of the next cycle even without changes
    bool m_moveStepRecorded = false;   // a step of following the cloud's moves is in the journal
    bool m_waitingRenamesTaken = false; // this start put the recorded renames back on the list
    bool m_waitingRenamesKept = false;  // the journal may hold some (spares a read at each reply)
    bool m_fetchActive = false;        // a cycle runs
    int m_fetchCommand = 0;            // the step whose reply is awaited
    std::function<void()> m_fetchStep; // sends that step again
    qint64 m_fetchRetryAtMs = -1;
    qint64 m_fetchPauseMs = 1000;
    bool m_comparedOnce = false;        // a comparison ended since the tree was loaded
    bool m_cloudCheckDirty = false;     // some node waits for the download queue
    bool m_offlineDue = true;           // the offline comparison of this start has not run yet
    bool m_offlineWaitLogged = false;   // it waits for the watcher's first watches, and said so
    // The cloud's deletions held for the user, and those answered (lower-cased paths).
    bool m_massDeletePending = false;
    std::set<QString> m_massDeleteHeld, m_massDeleteConfirmed, m_massDeleteKept;
    bool m_versionFlag = false;         // the last version reply was not older than the known version
    int m_chainCommand = 0;             // the login step to send again, 0: none
    qint64 m_chainRetryAtMs = -1;       // when to send it
    qint64 m_chainPauseMs = 1000;       // the pause before the next retry
    qint64 m_lastShownErrorMs = 0;
    bool m_downloadBusyForTests = false;

    // The change pipeline (engine thread only).
    PendingChanges m_pending;
    std::map<QString, LocalStat> m_givenUp; // disk paths of unreadable files given up, as they were
    int m_acceptedChanges = 0;     // items that reached the merge step since the last status 7
    double m_upWeight = 0;         // weight of the uploads the last scheduling counted
    std::set<quint32> m_folderOps; // the item ids of the running folder operations
    // The uploads waiting for the next look at the cloud, and the look under way (0: none).
    std::vector<CommitCheck> m_commitChecks;
    quint32 m_commitCheckId = 0;
    Looked m_looked;
    // Nodes saved over here whose folder the cloud moved and this device has not followed yet:
    // node id -> the path saved at. They come down after the fetch that follows the folder.
    std::map<QString, QString> m_savedOver;
    NodeIndex m_treeIndex;      // of m_globalAck.nodes; cleared by every step of a fetch
    TodoScan m_scan;            // resumed by the next RefreshTodo of the same loop of RefreshCheck
                                // (m_scanResumable)
    bool m_scanResumable = false;
    bool m_todoEveryItemForTests = false;
    // Exchanges whose replies the engine read this turn, ended on the pool after it.
    std::vector<QSharedPointer<NetworkClient>> m_spentClients;
    IdleScan m_idleScan; // the last whole scan that started nothing
    std::vector<QString> m_enumDirs; // folders created, to be looked into for new files
    quint64 m_enumRunning = 0;       // 1 + the work generation of the listing under way, 0: none
    // The journal rows of the reports the intake takes in at once (lower-cased paths), and the
    // paths it asked for; empty outside the intake.
    std::map<QString, FILE_INFO> m_intakeRows;
    std::set<QString> m_intakeAsked;
    bool m_versionHold = false;           // a newer cloud version waits: no new item starts
    bool m_deleteHold = false;            // waiting deletes are held for the user (kind 48)
    QString m_deleteHoldFile;             // where the held deletes outlive the login; empty: none yet
    std::set<QString> m_keptPaths;        // disk paths the user kept that are not back yet
    // Disk paths below kept ones that came back and that the user removed since (while the
    // engine was down): the keep asks for them no more.
    std::set<QString> m_keptRemoved;
    bool m_syncFolderWasGone = false;     // the delete guard saw the sync folder gone
    std::atomic<bool> m_clockTodo{false}; // the bench's clock of RefreshTodo (any thread)
    std::atomic<qint64> m_todoCpuNs{0};
    EchoBook m_echoes; // the engine's own changes on disk (ExpectEcho, ExpectMoveAside); any thread
    // Local moves made after the cloud (FollowReportsOfMove), while reports may still name the old
    // paths; engine thread only.
    struct LocalMove {
        QString from;
        QString to;
        qint64 untilMs = 0;
    };
    std::vector<LocalMove> m_localMoves;

    // Transfer queues. A queue mutex guards its queue and path map (and m_downSizes) for
    // lookups, insertions and removals only: no task is called while it is held, except the
    // short lookups of a task's request ids.
    mutable std::mutex m_downLock;
    std::list<TaskPtr> m_downQueue;
    std::map<PathIndex, int> m_downPaths;
    std::map<QString, quint64> m_downSizes; // local path -> size of downloads started
    mutable std::mutex m_upLock;
    std::list<TaskPtr> m_upQueue;
    std::map<PathIndex, int> m_upPaths;
    // Paused weights, each under its own mutex.
    mutable std::mutex m_downPauseLock;
    double m_downPaused = 0;
    mutable std::mutex m_upPauseLock;
    double m_upPaused = 0;
    // Request ids of pending change items; guarded by m_changeIdLock.
    mutable std::mutex m_changeIdLock;
    std::set<unsigned> m_changeIds;
    // The four transfer lists; each has its own lock.
    QCFileInfoCache m_downList;
    QCFileInfoCache m_upList;
    QCFileInfoCache m_failedList;
    QCFileInfoCache m_finishedList;
    QCCopySourceCache m_copySources;
    QCOutUploadList m_outUploads;       // its own locks; "out.dat" of the user's folder
    QCLockList<QString> m_upCancelList; // cloud paths, consumed by the change pipeline
    // Manual downloads: filled by the facade, emptied on the engine thread; the map (mirror path
    // -> request) keeps what the user asked into the mirror until it is cancelled.
    QCLockList<DOWNLOAD_REQUEST> m_downRequests;
    QCLockList<DOWNLOAD_REQUEST> m_downCancels;
    QCLockMap<DOWNLOAD_REQUEST> m_requestedDowns;
    // Files of copies outside that another transfer of the same cloud file held up, one request
    // each, asked again once that transfer has ended. Engine thread.
    std::vector<DOWNLOAD_REQUEST> m_deferredCopies;
    // Copies of folders outside that wait for a look at the cloud (LooksFirst): until a version
    // reply brings nothing newer or a comparison ends (m_cloudLooked), or m_lookDeadlineMs.
    // Engine thread.
    std::vector<DOWNLOAD_REQUEST> m_lookFirst;
    bool m_cloudLooked = false;
    qint64 m_lookDeadlineMs = 0;
    QCOutUploadList m_outDownloads; // "outdown.dat": unfinished copies outside (source: the target)
    std::function<bool()> m_structuralChangePending; // engine thread
    QCStringFlag m_cancelMarks;
    std::atomic<qint64> m_downPhaseEndMs{0};
    std::atomic<qint64> m_recheck{0};
    std::atomic<int> m_conflictHashes{0};
    // Engine thread only.
    DownloadFactory m_downloadFactory;
    double m_downWeight = 0;   // weight of the downloads the last pass counted
    QCBlockTable m_blockTable; // where full blocks of finished and running downloads lie
    // Guarded by m_hookLock.
    std::mutex m_hookLock;
    std::function<void(const QString&)> m_beforeReplaceHook;
    std::function<void(const char*)> m_stepHook;

    // Test hook; guarded by m_traceLock.
    std::mutex m_traceLock;
    std::vector<int> m_trace;

    // The index; its own lock guards it. Declared last, so it goes first: it calls back into the
    // engine while it lives.
    QCCache m_cache{*this};
    // The view thread reads the index: declared after it, so it ends before the index goes.
    QCViewInterface m_view{m_cache, *this, *this};
    // Reports into the change queue and reads the index: declared last, so it ends first.
    QCFileSystemWatcher m_watcher{*this};
};

// The one engine object.
extern QCLocalStoreMgr g_LocalStoreMgr;
