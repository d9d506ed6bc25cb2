/*
 * Turns each call of the user interface into calls on the configuration (g_Config) and the engine
 * (g_LocalStoreMgr). Paths from the caller become mirror paths through GetCachePath, and those
 * become cloud paths through GetVirtualPath before they go into an engine event. Mirror commands
 * check the engine status, the index and the disk. Then they act on disk through SafePath,
 * announcing the expected watcher echo first, and report the change themselves as a user
 * operation. Init comes before the other calls; Uninit stops the engine before it drops the
 * configuration.
 */
#include "sync/VUZeroz.h"

#include "Database/QCGlobalConfig.h"
#include "common/CommonDef.h"
#include "common/CoreLog.h"
#include "common/PathUtils.h"
#include "common/QCEvents.h"
#include "common/SafePath.h"
#include "common/SkipRules.h"
#include "network/QCRequestCommon.h"
#include "sync/QCLocalStoreMgr.h"
#include "sync/SyncErrorText.h"

#include <QDir>
#include <QFileInfo>

namespace {

// How long Uninit waits for the engine thread once every request has been stopped.
constexpr int kEngineEndMs = 5000;

// `path` is `folder` itself or lies below it; letter case ignored.
bool InFolder(const QString& folder, const QString& path) {
    // The boundary check keeps sibling names out: with folder "/a/b", both "/a/b" and "/a/b/c"
    // match, but "/a/bc" does not, because the character after the prefix is 'c'. An empty folder
    // contains nothing.
    return !folder.isEmpty() && path.startsWith(folder, Qt::CaseInsensitive) &&
           (path.size() == folder.size() || path.at(folder.size()) == QLatin1Char('/'));
}

} // namespace

VUZeroz* VUZeroz::GetInstance() {
    // A function-local static, built on the first call, with initialisation thread-safe under
    // C++11; the copy operations are deleted, so this stays the only instance.
    static VUZeroz instance;
    return &instance;
}

bool VUZeroz::Init(QObject* receiver) {
    // Both calls' results are ignored, so Init reports true whatever happens.
    g_Config.Init(CLOUD_DEV_TYPE::Linux, receiver);
    g_LocalStoreMgr.init();
    return true;
}

bool VUZeroz::Uninit(bool cleanCache) {
    // The engine ends first: its way out (the clean, when asked for, once its transfers ended)
    // commits the journal, which needs the user's configuration still in place.
    if (cleanCache)
        g_LocalStoreMgr.RequestCleanOnExit();
    g_LocalStoreMgr.stop();
    const bool ended = g_LocalStoreMgr.Wait(kEngineEndMs);
    if (!ended)
        qWarning("[engine] the engine thread did not end within %d ms", kEngineEndMs);
    // The configuration is dropped even when the wait timed out.
    g_Config.Uninit();
    return ended;
}

QString VUZeroz::SetUser(const QString& accountId, const QString& password, bool autoLogin,
                         const QString& enterpriseId) {
    // An empty account returns before any setting is touched.
    if (accountId.isEmpty())
        return QString();
    g_Config.ChangeUser(accountId, 1, enterpriseId);
    // With an empty password the auto-login setting is left as it was, but SetPwd still stores the
    // empty password.
    if (!password.isEmpty())
        g_Config.SetAutoLogin(autoLogin);
    g_Config.SetPwd(password);
    // Eid is read after ChangeUser, so it is the id configured for the new user.
    return enterpriseId.isEmpty() ? g_Config.Eid() : enterpriseId;
}

bool VUZeroz::Login() {
    g_LocalStoreMgr.Request(REQUEST_LOGIN);
    return true;
}

bool VUZeroz::Retry() {
    g_LocalStoreMgr.RestartSync();
    return true;
}

bool VUZeroz::Request(REQUEST_TYPE type) {
    // A start over never takes a place where something stands: refused here, so the caller can
    // say so (the engine looks again when it comes to it).
    if (type == REQUEST_START_OVER && !SyncFolderMark::NothingAt(g_Config.GetSyncPath()))
        return false;
    // The engine is started before the request is queued, so a login or start finds a running
    // thread to take it.
    if (type == REQUEST_LOGIN || type == REQUEST_START_SYNC)
        g_LocalStoreMgr.Start();
    g_LocalStoreMgr.Request(type);
    // On logout both lists are saved on the caller's thread, right after the request was queued.
    if (type == REQUEST_LOGOUT) {
        g_LocalStoreMgr.CopySources().Save();
        g_LocalStoreMgr.OutUploads().Save(false);
    }
    return true;
}

SYNC_INFO VUZeroz::Status() const {
    SYNC_INFO info;
    g_LocalStoreMgr.QueryStatusDetail(info);
    return info;
}

bool VUZeroz::GetEnterpriseList() {
    g_LocalStoreMgr.AddCoreEvent(std::make_shared<QCGetEnterpriseListEvent>());
    return true;
}

void VUZeroz::GetJumpUrl(const QString& key, const QString& argument) {
    g_LocalStoreMgr.AddCoreCritalEvent(std::make_shared<QCGetJumpUrlTicketEvent>(key, argument));
}

void VUZeroz::GetFileOperateJumpUrl(const QString& key, const QString& path) {
    if (path.isEmpty())
        return;
    const QString mirror = GetCachePath(path);
    FileInfo known;
    // An item not uploaded yet has no node id: its path names it.
    if (!mirror.isEmpty() && g_LocalStoreMgr.Cache().GetBaseInfo(mirror, known) && known.nid != 0) {
        g_LocalStoreMgr.AddCoreCritalEvent(std::make_shared<QCGetJumpUrlTicketEvent>(
            key, QString::number(known.nid), QString::fromUtf8(known.qid), true));
        return;
    }
    // With no sync folder configured, mirror is empty and the raw path is converted as given.
    const QString cloud = g_LocalStoreMgr.GetVirtualPath(mirror.isEmpty() ? path : mirror);
    g_LocalStoreMgr.AddCoreCritalEvent(
        std::make_shared<QCGetJumpUrlTicketEvent>(key, cloud, QString(), false));
}

QString VUZeroz::GetUserString(const QString& key, const QString& def) {
    return g_Config.ReadUserProfile(key, def);
}

int VUZeroz::GetUserInt(const QString& key, int def) {
    return g_Config.ReadUserProfileInt(key, def);
}

QString VUZeroz::GetAppdataPath() const {
    // The path is read under a shared lock of pathsLock, so readers do not block each other.
    std::shared_lock<std::shared_mutex> lock(g_Config.pathsLock);
    return g_Config.appdata_path;
}

QString VUZeroz::GetCachePath(const QString& path) {
    const QString sync = g_Config.GetSyncPath();
    if (path.isEmpty() || sync.isEmpty())
        return QString();
    // The match ignores case, so with sync "/home/u/Sync" both "/home/u/sync/a" and
    // "/home/u/Sync/a" come back unchanged. A path outside it, like "/docs/a", is joined to the
    // sync folder by MyCombinePath.
    if (InFolder(sync, path))
        return path;
    return MyCombinePath(sync, path);
}

bool VUZeroz::GetFileInfo(const QString& path, FileInfo& info) {
    // The private folder is no item of the index, whatever the index answers for it.
    if (path.isEmpty() || IsIgnoreCacheFile(path))
        return false;
    return g_LocalStoreMgr.Cache().GetFileInfoProgress(GetCachePath(path), info);
}

bool VUZeroz::GetPathInfo(const QString& path, bool recursive, std::list<FileInfo>& entries) {
    const QString mirror = GetCachePath(path);
    if (mirror.isEmpty())
        return false;
    QCCache& cache = g_LocalStoreMgr.Cache();
    // The index lists nothing below a path it does not hold, as below an empty folder.
    FileInfo self;
    // The root may lack a record of its own in the index; any other folder must be held there.
    if (!QCCache::IsRootPath(cache.MakePathIndex(mirror)) && !cache.GetBaseInfo(mirror, self))
        return false;
    std::vector<FileInfo> found;
    if (cache.QueryExt(mirror, recursive, found) < 0)
        return false;
    // Entries are replaced only on success, so a failed lookup or query leaves them untouched.
    entries.assign(found.begin(), found.end());
    return true;
}

bool VUZeroz::ViewList(const QString& path, int count) {
    return g_LocalStoreMgr.View().RefreshList(path, count);
}

bool VUZeroz::ViewCustomDir(const QString& path, int count) {
    return g_LocalStoreMgr.View().RefreshCustomDir(path, count);
}

bool VUZeroz::ViewSearch(const QString& text, int count) {
    return g_LocalStoreMgr.View().RefreshSearch(text, count);
}

void VUZeroz::MapSyncPath(const QString& localFolder, const QString&) {
    CoreDebug("SetDiskRoot %s", qUtf8Printable(localFolder));
    // A refused folder leaves the watcher and the running login as they were.
    if (!g_Config.SetSyncPath(localFolder)) {
        CoreDebug("[engine] sync folder %s refused", qUtf8Printable(localFolder));
        return;
    }
    g_LocalStoreMgr.WatchSyncFolder();
    // Only a login whose files belong to another folder starts again; one that has not set its
    // files up yet takes the new folder by itself.
    const QString root = g_LocalStoreMgr.GetRootPath();
    // An empty root means the login has not set its files up yet, so nothing restarts.
    if (!root.isEmpty() && root.compare(g_Config.GetSyncPath(), Qt::CaseInsensitive) != 0)
        g_LocalStoreMgr.ChangeSyncPath();
}

// --- Mirror commands -----------------------------------------------------------------------------

namespace {

bool Stopped() {
    return g_LocalStoreMgr.QueryStatus() == UI_STATUS_STOPPED;
}

bool Known(const QString& mirror, FileInfo* out = nullptr) {
    FileInfo info;
    // The record is copied out even when the lookup fails, so the caller must check the result
    // first.
    const bool known = g_LocalStoreMgr.Cache().GetBaseInfo(mirror, info);
    if (out)
        *out = info;
    return known;
}

} // namespace

int VUZeroz::Rename(const QString& oldPath, const QString& newPath) {
    if (Stopped())
        return 5;
    const QString oldMirror = GetCachePath(oldPath);
    const QString newMirror = GetCachePath(newPath);
    if (oldMirror.isEmpty() || newMirror.isEmpty())
        return 3;
    // A rename that changes only letter case skips the target-exists check; otherwise the target
    // must be free both in the index and on disk.
    if (oldMirror.compare(newMirror, Qt::CaseInsensitive) != 0 &&
        (Known(newMirror) || QFileInfo::exists(newMirror)))
        return 1;
    // An item with no mirror copy on disk, one not downloaded for instance, is only reported.
    if (QFileInfo::exists(oldMirror)) {
        // The stamp is taken from the old path before the rename moves it, and the echo is
        // registered before the watcher can see the new name.
        g_LocalStoreMgr.ExpectEcho(newMirror, g_LocalStoreMgr.StampOf(oldMirror));
        if (!SafePath::Rename(g_LocalStoreMgr.GetRootPath(), oldMirror, newMirror, false))
            return 2;
    }
    // Reported here, not left to the watcher, whose echo of it is dropped.
    g_LocalStoreMgr.NotifyFileChange(newMirror, SYNC_CHANGE_REN, oldMirror, true);
    return 0;
}

int VUZeroz::Move(const QString& sourcePath, const QString& targetFolder) {
    if (Stopped())
        return 5;
    const QString srcMirror = GetCachePath(sourcePath);
    QString dstFolder = GetCachePath(targetFolder);
    // Trailing slashes are stripped so the comparison with the sync path and the combined
    // destination see a plain folder path.
    while (dstFolder.endsWith(QLatin1Char('/')))
        dstFolder.chop(1);
    const QString sync = g_Config.GetSyncPath();
    if (srcMirror.isEmpty() || dstFolder.isEmpty())
        return 3;
    FileInfo folder;
    // The target must be the sync root itself or a folder known to the index.
    if (dstFolder.compare(sync, Qt::CaseInsensitive) != 0 && !(Known(dstFolder, &folder) && folder.is_dir))
        return 3;
    FileInfo source;
    if (!Known(srcMirror, &source))
        return 3;
    // Only items that are synced, or known but not downloaded, may move, and only when no engine
    // work is pending below them.
    if ((source.status != FILE_STATUS_SYNCED && source.status != FILE_STATUS_NOT_DOWN) ||
        g_LocalStoreMgr.HasWorkBelow(srcMirror))
        return 2;
    const QString dst = MyCombinePath(dstFolder, GetOnlyFilename(srcMirror));
    if (Known(dst) || QFileInfo::exists(dst))
        return 1;
    if (QFileInfo::exists(srcMirror)) {
        g_LocalStoreMgr.ExpectEcho(dst, g_LocalStoreMgr.StampOf(srcMirror));
        const QString root = g_LocalStoreMgr.GetRootPath();
        // The target folder may be in the index yet absent on disk, so it is made before the
        // rename.
        if (!SafePath::MakeFolders(root, dstFolder) || !SafePath::Rename(root, srcMirror, dst, false))
            return 2;
    }
    g_LocalStoreMgr.NotifyFileChange(dst, SYNC_CHANGE_REN, srcMirror, true);
    return 0;
}

int VUZeroz::Recycle(const QString& path) {
    if (Stopped())
        return 5;
    const QString mirror = GetCachePath(path);
    if (mirror.isEmpty())
        return 3;
    // The trash move happens only for a copy on disk; the delete is reported either way.
    if (QFileInfo::exists(mirror)) {
        if (!g_LocalStoreMgr.MoveToTrash(mirror, g_LocalStoreMgr.GetVirtualPath(mirror),
                                         g_LocalStoreMgr.TrashFolder()))
            return 2;
    }
    g_LocalStoreMgr.NotifyFileChange(mirror, SYNC_CHANGE_DEL, QString(), true);
    return 0;
}

int VUZeroz::CloudCopyTo(const QString& sourcePath, const QString& targetPath) {
    const QString dstMirror = GetCachePath(targetPath);
    // Nothing is checked here, not even the engine status, and the result is always 0.
    g_LocalStoreMgr.AddCoreEvent(std::make_shared<VUZerozCopyToEvent>(
        g_LocalStoreMgr.GetVirtualPath(GetCachePath(sourcePath)), g_LocalStoreMgr.GetVirtualPath(dstMirror)));
    return 0;
}

bool VUZeroz::DownloadStart(const QString& cloudPath, const QString& targetFolder) {
    // Downloads are refused both when the engine thread is not running and when its status is
    // stopped.
    if (!g_LocalStoreMgr.running() || g_LocalStoreMgr.QueryStatus() == UI_STATUS_STOPPED)
        return false;
    DOWNLOAD_REQUEST request;
    request.path = GetCachePath(cloudPath);
    request.target = targetFolder;
    request.to_cache = targetFolder.isEmpty();
    if (request.to_cache)
        CoreDebug("[download] to_cache %s", qUtf8Printable(request.path));
    else
        CoreDebug("[download] to_out %s -> %s", qUtf8Printable(request.path), qUtf8Printable(targetFolder));
    // A copy to an outside folder may not land inside the sync folder, whether IsSyncPath or the
    // prefix check InFolder finds it there.
    if (request.path.isEmpty() || (!request.to_cache && (g_LocalStoreMgr.IsSyncPath(targetFolder) ||
                                                         InFolder(g_Config.GetSyncPath(), targetFolder))))
        return false;
    FileInfo known;
    // A synced file whose mirror copy exists is answered at once with a message to the user
    // interface; nothing is queued.
    if (request.to_cache && g_LocalStoreMgr.Cache().GetBaseInfo(request.path, known) &&
        known.status == FILE_STATUS_SYNCED && !known.is_dir && QFileInfo::exists(request.path)) {
        g_LocalStoreMgr.UIEventSendMsg(known, false);
        return true;
    }
    g_LocalStoreMgr.QueueDownloadRequest(request);
    return true;
}

bool VUZeroz::DownloadCancel(const QString& cloudPath, bool failed) {
    DOWNLOAD_REQUEST request;
    request.path = GetCachePath(cloudPath);
    CoreDebug("[UI] download cancel %s", qUtf8Printable(request.path));
    request.remove_task = failed;
    // An empty mirror path queues nothing; the result is false either way.
    if (!request.path.isEmpty())
        g_LocalStoreMgr.QueueDownloadCancel(request);
    return false;
}

QString VUZeroz::ErrorText(int kind, const QString& item) const {
    // Only the message of the composed error is used.
    return ComposeSyncError(kind, 0, item, nullptr, g_Config.GetSyncPath()).message;
}

bool VUZeroz::GetTaskList(TASKLIST_NOTIFY& list) {
    g_LocalStoreMgr.GetTaskDetail(list.type, list);
    return true;
}

bool VUZeroz::PauseTask(const QString& path) {
    if (path.isEmpty())
        return false;
    g_LocalStoreMgr.AddCoreCritalEvent(
        std::make_shared<QCPauseTaskEvent>(g_LocalStoreMgr.GetVirtualPath(path)));
    return true;
}

bool VUZeroz::ResumeTask(const QString& path) {
    if (path.isEmpty())
        return false;
    g_LocalStoreMgr.AddCoreCritalEvent(
        std::make_shared<QCResumeTaskEvent>(g_LocalStoreMgr.GetVirtualPath(path)));
    return true;
}

bool VUZeroz::CancelAllTask() {
    // Everything the user asked for goes, whatever the engine is doing: the downloads on the
    // engine thread, and each out-upload as its own cancel would go (a copy the mirror got from
    // its source goes to the trash, the entry leaves "out.dat" and a running upload of it ends).
    g_LocalStoreMgr.AddCoreCritalEvent(std::make_shared<QCCancelAllTaskEvent>());
    // Each pending out-upload is cancelled on this thread by its cloud path, alongside the queued
    // cancel of the downloads.
    for (const OUT_UPLOAD_FILE& pending : g_LocalStoreMgr.OutUploads().Pending())
        g_LocalStoreMgr.CancelOutUpload(pending.cloud_path);
    // The result is false regardless of what was cancelled.
    return false;
}

void VUZeroz::DeleteHistoryTask() {
    // The engine alone writes the history file: the request only queues.
    g_LocalStoreMgr.AddCoreEvent(std::make_shared<QCDeleteHistoryEvent>());
}

bool VUZeroz::Upload(const QString& cloudPath, const QString& localFile) {
    CoreDebug("Upload=%s", qUtf8Printable(cloudPath));
    return g_LocalStoreMgr.QueueOutUpload(cloudPath, localFile);
}

bool VUZeroz::UploadCancel(const QString& cloudPath) {
    return g_LocalStoreMgr.CancelOutUpload(cloudPath);
}

bool VUZeroz::IsOutUpload(const QString& cloudPath) {
    return g_LocalStoreMgr.IsOutUpload(cloudPath);
}
