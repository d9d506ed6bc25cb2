// The setting up of a login's files, the sync folder's paths and its watch, and the device's
// information.
//
// Threads: the paths may be read from any thread (the root path under m_rootLock); the setting up
// runs on the engine thread.
#include "sync/QCLocalStoreMgr.h"

#include "Database/QCGlobalConfig.h"
#include "Database/QCSyncDB.h"
#include "common/CommonDef.h"
#include "common/CoreLog.h"
#include "common/PathUtils.h"
#include "common/SkipRules.h"
#include "network/QCRequestCommon.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSysInfo>
#include <QUuid>

#include <algorithm>
#include <set>

namespace {

const QString kPrivateFolder = QStringLiteral(".Nimbocache");

// `path` is `folder` itself or lies below it; letter case ignored. Never for an empty folder.
bool Inside(QString folder, const QString& path) {
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    if (folder.isEmpty() || !path.startsWith(folder, Qt::CaseInsensitive))
        return false;
    return path.size() == folder.size() || path.at(folder.size()) == QLatin1Char('/') ||
           folder == QLatin1String("/");
}

// The current account's data folder (its journal and lists); empty while none is set.
QString UserFolder() {
    QString qid;
    QString eid;
    int type = 0;
    {
        std::shared_lock<std::shared_mutex> lock(g_Config.accountLock);
        qid = g_Config.qid;
        eid = g_Config.eid;
        type = g_Config.type;
    }
    return g_Config.GetUserDataPath(qid, type, eid);
}

// The private folder of an existing sync folder. Never with mkpath: were the folder gone meanwhile,
// that would make it again, empty, in its place.
bool MakePrivateFolder(const QString& syncFolder) {
    const QString privateRoot = MyCombinePath(syncFolder, kPrivateFolder);
    return QFileInfo(privateRoot).isDir() || QDir(syncFolder).mkdir(kPrivateFolder);
}

} // namespace

// --- Configuration readiness and paths ------------------------------------------------------------

void QCLocalStoreMgr::SetRootPath(const QString& root) {
    FolderIdentity identity;
    identity.Check(root);
    std::lock_guard<std::mutex> lock(m_rootLock);
    m_rootPath = root;
    m_rootIdentity = identity;
}

QString QCLocalStoreMgr::GetRootPath() const {
    std::lock_guard<std::mutex> lock(m_rootLock);
    return m_rootPath;
}

bool QCLocalStoreMgr::SyncFolderGone() const {
    QString root;
    FolderIdentity identity;
    {
        std::lock_guard<std::mutex> lock(m_rootLock);
        root = m_rootPath;
        identity = m_rootIdentity;
    }
    // A copy: a folder not known at the start is taken as the one it finds, as before.
    return identity.Check(root) != FolderIdentity::State::Same;
}

QString QCLocalStoreMgr::GetPrivateRoot() const {
    const QString sync = g_Config.GetSyncPath();
    return sync.isEmpty() ? QString() : MyCombinePath(sync, kPrivateFolder);
}

QString QCLocalStoreMgr::GetBlockPath() const {
    const QString root = GetPrivateRoot();
    return root.isEmpty() ? QString() : MyCombinePath(root, QStringLiteral("blocks"));
}

QString QCLocalStoreMgr::GetDropPath() const {
    const QString root = GetPrivateRoot();
    return root.isEmpty() ? QString() : MyCombinePath(root, QStringLiteral("files"));
}

bool QCLocalStoreMgr::IsSyncPath(const QString& path) const {
    const QString root = GetRootPath();
    if (root.isEmpty() || IsIgnoreCacheFile(path) || !Inside(root, path))
        return false;
    return !Inside(MyCombinePath(root, kPrivateFolder), path);
}

QString QCLocalStoreMgr::GetVirtualPath(QString localPath) const {
    if (localPath == QStringLiteral("回收站"))
        return QString();
    QString sync = g_Config.GetSyncPath();
    while (sync.size() > 1 && sync.endsWith(QLatin1Char('/')))
        sync.chop(1);
    if (!Inside(sync, localPath))
        return localPath;
    return localPath.mid(sync.size());
}

QString QCLocalStoreMgr::GetDiskPath(const QString& cloudPath) const {
    QString root = GetRootPath();
    if (root.isEmpty())
        root = g_Config.GetSyncPath();
    // Without a sync folder there is no local copy: never a path of the file system's root.
    return root.isEmpty() ? QString() : MyCombinePath(root, cloudPath);
}

// --- The folder watcher ----------------------------------------------------------------------------

void QCLocalStoreMgr::WatchSyncFolder() {
    const QString folder = g_Config.GetSyncPath();
    if (folder.isEmpty())
        return;
    // The engine's own cache folder lies inside the mirror; its churn is never a user's change.
    m_watcher.addExcludePath(MyCombinePath(folder, QStringLiteral(".Nimbocache")));
    if (!m_watcher.addWatchPath(folder))
        CoreDebug("[monitor] directory monitor failed");
}

bool QCLocalStoreMgr::KnownBelow(const QString& folder, std::map<QString, FILE_INFO>& out) {
    const QString root = GetRootPath();
    if (root.isEmpty() || !Inside(root, folder))
        return false;
    std::vector<QString> paths;
    std::map<QString, FILE_INFO> rows;
    if (!QCSyncDB::GetAllPath(paths, GetVirtualPath(folder)) || !QCSyncDB::GetFileInfos(paths, rows))
        return false;
    for (auto& entry : rows) {
        FILE_INFO& row = entry.second;
        row.path = GetDiskPath(row.path);
        out[row.path.toLower()] = row;
    }
    // Items made here that the journal does not hold until they are uploaded. Cloud items without
    // a local copy (not down, downloading, failed) are not expected on disk.
    // A folder without an entry of its own may still hold some (the index makes no parents): then
    // the whole tree is listed and what lies below the folder kept.
    std::vector<FileInfo> entries;
    m_cache.ListAll(m_cache.CheckPathExists(folder) ? folder : root, entries);
    for (const FileInfo& entry : entries) {
        const quint32 status = entry.status;
        if (entry.path.size() <= folder.size() || !Inside(folder, entry.path))
            continue;
        if (status != FILE_STATUS_WAIT_UP && status != FILE_STATUS_UPING && status != FILE_STATUS_CHECKING &&
            status != FILE_STATUS_IGNORE)
            continue;
        FILE_INFO item = ui2base(entry);
        item.path = entry.path;
        out.emplace(entry.path.toLower(), item);
    }
    return true;
}
void QCLocalStoreMgr::CheckConfigReady() {
    const LOCAL_STATUS status = m_status.load();
    if (status != LOCAL_STATUS_LOGIN_OK && status != LOCAL_STATUS_LOGIN_RETRY)
        return;
    const QString syncFolder = g_Config.GetSyncPath();
    if (syncFolder.isEmpty())
        return;
    const QString root = GetRootPath();
    if (status == LOCAL_STATUS_LOGIN_RETRY ? (!root.isEmpty() && root == syncFolder) : !root.isEmpty())
        return;

    const QString userFolder = UserFolder();
    // The login cannot go on without its files: it fails with a report instead of failing later.
    const auto fail = [this](int kind, const QString& item) {
        CloseJournal();
        SetRootPath(QString());
        m_status = LOCAL_STATUS_WAIT_LOGIN;
        ErrorOnThread(kind, 0, item, nullptr);
    };
    if (userFolder.isEmpty() || !QDir().mkpath(userFolder)) {
        fail(SYNC_ERROR::DiskDir, userFolder);
        return;
    }
    g_Config.db_path = MyCombinePath(userFolder, QStringLiteral("filecache.db"));
    g_Config.nodes_path = MyCombinePath(userFolder, QStringLiteral("nodes_page.dat"));
    CoreDebug("init db");
    CloseJournal(); // the journal of an earlier sync folder
    if (!QCSyncDB::Init() || !m_folderMark.Load()) {
        fail(SYNC_ERROR::DBCurrupt, g_Config.db_path);
        return;
    }
    // Never over a folder that is not the one the journal synced: nothing is made or marked in
    // it, and the setup goes on once that folder is back. Only a folder nothing was synced in
    // (a first set-up) is made here, with its parents.
    const SyncFolderMark::State state = m_folderMark.Check(syncFolder);
    if (state == SyncFolderMark::State::Gone) {
        EnterFolderGone();
        return;
    }
    if (state == SyncFolderMark::State::New && !QDir().mkpath(syncFolder)) {
        fail(SYNC_ERROR::DiskDir, syncFolder);
        return;
    }
    if (!MakePrivateFolder(syncFolder)) {
        fail(SYNC_ERROR::DiskDir, GetPrivateRoot());
        return;
    }
    if (!m_folderMark.Current(syncFolder) && !m_folderMark.Mark(syncFolder))
        CoreDebug("[engine] the journal could not keep the sync folder's mark");
    SetRootPath(syncFolder);
    WatchSyncFolder(); // again after a logout, or when the folder was missing before
    if (status == LOCAL_STATUS_LOGIN_RETRY)
        ChangeStatus(LOCAL_STATUS_LOGIN_OK, true);
    RunOnPool([] { QCRequestCommon::GetInstance()->DoGetUserDetail(false, false); });
    g_Config.history_path = MyCombinePath(userFolder, QStringLiteral("history.dat"));
    LoadFinishTaskList();
    m_copySources.Load(MyCombinePath(userFolder, QStringLiteral("cpsrc.dat")));
    m_outUploads.Load(MyCombinePath(userFolder, QStringLiteral("out.dat")));
    // Copies outside that a quit or a crash cut short are asked for again once downloads may run.
    m_outDownloads.Load(MyCombinePath(userFolder, QStringLiteral("outdown.dat")));
    for (const OUT_UPLOAD_FILE& copy : m_outDownloads.Pending()) {
        DOWNLOAD_REQUEST again;
        again.path = GetDiskPath(copy.cloud_path);
        again.target = QFileInfo(copy.source).path();
        const bool asked = std::any_of(m_deferredCopies.begin(), m_deferredCopies.end(), [&](const auto& d) {
            return d.path == again.path && d.target == again.target;
        });
        if (!asked)
            m_deferredCopies.push_back(again);
    }
    LoadDeleteHold(userFolder);
}

void QCLocalStoreMgr::InitDevInfo() {
    // A device id made once per machine and kept in its "config.ini", so the service sees one
    // device across logins.
    if (g_Config.devid.isEmpty()) {
        QString id = g_Config.ReadGlobalProfile(QStringLiteral("devid"), QString());
        if (id.isEmpty()) {
            id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            g_Config.SaveGlobalProfile(QStringLiteral("devid"), id);
        }
        g_Config.devid = id;
    }
    if (g_Config.pid.isEmpty())
        g_Config.pid = QStringLiteral("ak");
    g_Config.os_name = QSysInfo::prettyProductName();
    g_Config.os_version = QSysInfo::productVersion();
    g_Config.kernel_version = QSysInfo::kernelVersion();
    CoreDebug("[sysver] %s %s", qUtf8Printable(g_Config.os_version), qUtf8Printable(g_Config.kernel_version));
    // The application's own version when it sets one; the core's otherwise.
    const QString appVersion = QCoreApplication::applicationVersion();
    if (!appVersion.isEmpty())
        g_Config.v = appVersion;
    CoreDebug("[system] DEV[%s %s] os%s %s %s", qUtf8Printable(g_Config.devtype), qUtf8Printable(g_Config.v),
              qUtf8Printable(g_Config.os_name), qUtf8Printable(g_Config.devid),
              qUtf8Printable(g_Config.devname));
}

void QCLocalStoreMgr::ChangeSyncPath() {
    Post([this] { ProcSyncPathChange(); }, true);
}

void QCLocalStoreMgr::ProcSyncPathChange() {
    CoreDebug("[engine] the sync folder changed: log in again");
    ClearAll(false);
    CloseJournal();
    InitAll(false);
    SendUserStatusChangeEvent();
    ProcUserLogin();
}

// --- The sync folder gone and back ----------------------------------------------------------------

void QCLocalStoreMgr::CheckSyncFolder() {
    if (m_folderGone.load()) {
        if (m_folderMark.Check(g_Config.GetSyncPath()) == SyncFolderMark::State::Gone)
            EnterFolderGone(); // again: a request may have moved the status meanwhile
        else
            LeaveFolderGone();
        return;
    }
    // A stop leaves everything as it is; the start that ends it passes here before it does anything.
    if (m_status.load() != LOCAL_STATUS_STOP && !GetRootPath().isEmpty() && SyncFolderGone())
        EnterFolderGone();
}

void QCLocalStoreMgr::EnterFolderGone() {
    if (!m_folderGone.exchange(true))
        CoreDebug("[engine] the sync folder %s is gone: nothing is synced until it is back",
                  qUtf8Printable(g_Config.GetSyncPath()));
    if (!m_folderMark.SetGone(true))
        CoreDebug("[engine] the journal could not keep that the sync folder is gone");
    if (m_status.load() != LOCAL_STATUS_STOP) {
        ChangeStatus(LOCAL_STATUS_STOP, false);
        ClearAll(false); // transfers end; the next start fetches and compares whole
    }
    m_changes.Stop();
    ShowErrorOnce(SYNC_ERROR::FolderGone, g_Config.GetSyncPath());
}

void QCLocalStoreMgr::LeaveFolderGone() {
    CoreDebug("[engine] the sync folder is back");
    m_folderGone = false;
    m_changes.Stop(); // what the watcher reported while it was gone
    ClearErrorOf(SYNC_ERROR::FolderGone);
    // The watch may still hold what stood in the folder's place (an empty mount point).
    m_watcher.clearAll();
    WatchSyncFolder();
    const QString root = GetRootPath();
    if (root.isEmpty()) {
        ChangeStatus(LOCAL_STATUS_LOGIN_OK, true); // the login's files are set up now
        return;
    }
    SetRootPath(root); // as it is now: a copy of it with its marker is taken
    if (!m_folderMark.Current(root) && (!MakePrivateFolder(root) || !m_folderMark.Mark(root)))
        CoreDebug("[engine] the journal could not keep the sync folder's mark");
    DropDeletesOfItemsPresent();
    StartSync(false); // its first comparison takes the folder back (TakeBackFolder)
}

void QCLocalStoreMgr::StartOverFolder() {
    const QString folder = g_Config.GetSyncPath();
    if (!m_folderGone.load() || folder.isEmpty()) {
        CoreDebug("[engine] the sync folder is not gone: nothing is started over");
        return;
    }
    // Back meanwhile: it is synced again, and nothing of it is given up.
    if (m_folderMark.Check(folder) != SyncFolderMark::State::Gone) {
        LeaveFolderGone();
        return;
    }
    // A new, empty folder: another folder standing in the place with something in it (another
    // disk mounted there) is never taken, nor are its files sent to the cloud.
    if (!SyncFolderMark::NothingAt(folder)) {
        CoreDebug("[engine] something else stands at %s: nothing is started over", qUtf8Printable(folder));
        return;
    }
    CoreDebug("[engine] the user starts over in a new sync folder %s", qUtf8Printable(folder));
    if (!QDir().mkpath(folder) || !MakePrivateFolder(folder)) {
        CoreDebug("[engine] the new sync folder cannot be made: it stays gone");
        return;
    }
    // The old folder's work and rows are forgotten, never turned into deletions: the new folder
    // is compared with the cloud as at a first sync, which deletes nothing there.
    ClearAll(true);
    DropDeleteHold(UserFolder());
    if (!QCSyncDB::DeleteFolder(QStringLiteral("/")) || !m_folderMark.MarkAnew(folder)) {
        CoreDebug("[engine] the journal could not forget the old sync folder: it stays gone");
        return;
    }
    LeaveFolderGone();
}

void QCLocalStoreMgr::TakeBackFolder() {
    if (!m_folderMark.WasGone())
        return;
    // A copy of it (another inode) may lack what was added after the copy: nothing is deleted
    // for it, and its missing items are not down.
    const QString root = GetRootPath();
    bool sameInode = false;
    if (m_folderMark.Check(root, &sameInode) == SyncFolderMark::State::Same && sameInode) {
        ReportMissingItems(root);
        TakeInQueuedReports();
    }
    if (!m_folderMark.SetGone(false))
        CoreDebug("[engine] the journal could not keep that the sync folder is back");
}

void QCLocalStoreMgr::ReportMissingItems(const QString& root) {
    std::map<QString, FILE_INFO> rows;
    if (!QCSyncDB::GetAll(rows))
        return;
    std::set<QString> missingFolders; // lower-cased cloud paths
    const auto inMissingFolder = [&missingFolders](QString path) {
        for (path = GetParentPath(path); path.size() > 1; path = GetParentPath(path)) {
            if (missingFolders.count(path) != 0)
                return true;
        }
        return false;
    };
    for (const auto& row : rows) {
        if (inMissingFolder(row.first))
            continue;
        const QString disk = MyCombinePath(root, row.second.path);
        if (!IsSyncPath(disk) || StampOf(disk).exists)
            continue;
        if (row.second.is_dir)
            missingFolders.insert(row.first);
        NotifyFileChange(disk, SYNC_CHANGE_DEL, QString(), false);
    }
}
