// The local change pipeline, execution: one pending item chosen by the scheduler is run, either
// as a folder operation on the service (create folder, delete, rename, move) or as an upload
// task; the replies bring the index, the journal, the views and the pending list into line with
// what the service did. The cloud copy of the facade is sent and answered here too.
//
// Folder operations run one at a time on the pool: the item is marked running under a token of its
// own, the exchange runs on a pool thread and its outcome comes back to the engine thread as a
// posted call (FolderOperationDone), so the engine takes events meanwhile. A failed exchange (no
// reply) is put off and sent again later; a refusal of the service is reported, marked in the index
// (status 4) and dropped, and a refused move of the user's own is moved back on disk.
//
// The service renames and moves by path: a rename or move looks at the cloud first and goes only
// while the node this device synced still stands at the old name. Moved elsewhere meanwhile, it
// waits for the fetch of the cloud's changes, which carries it along; gone (deleted, or another
// device's item in its place), it is split as a twice-refused move is, below.
//
// A watcher's rename or move refused because its source (3001) or its target folder (3009) is gone
// (another device moved, renamed or deleted it) is not dropped either: it waits for the fetch of
// the cloud's changes, whose comparison carries it along with a move made there, and goes again.
// Refused once more, it is split: a delete of the old name (which looks at the cloud first) and
// the item as it stands on disk, new where it is. Nothing the user moved is left on one disk only.
// Once a rename or move went through, whatever stands at the old name on disk is another item
// (SettleLeftAtOldName): never left with neither a row nor a cloud item.
//
// A rename or move refused because another item holds the name in the cloud (another device's
// save landed there first, say) yields: the other device's item keeps the name, and this one takes
// a "冲突" name, on disk and in the cloud, and goes again at once. The item holding the name is
// never touched for a change the cloud has not seen; it comes down here like any other cloud item.
// Dropped, the refused rename would leave the cloud item under its old name, which would come back
// on disk beside the renamed one. A move whose name is taken in the folder it goes to is renamed
// where it is first, then moved: the service moves an item under its old name. A rename onto the
// name the item has in the cloud already (a cloud move followed onto the name the user gave it) is
// no request at all.
//
// Threads: the engine thread, except the pool tasks, which touch nothing of the engine but what
// they were given by value and the posted call.
#include "sync/CloudNow.h"

#include "Database/QCGlobalConfig.h"
#include "Database/QCSyncDB.h"
#include "Transfer/QCUploadFile.h"
#include "common/CommonDef.h"
#include "common/CoreLog.h"
#include "common/LocalScan.h"
#include "common/PathUtils.h"
#include "common/QCClock.h"
#include "common/QCEvents.h"
#include "common/SkipRules.h"
#include "network/CmdTable.h"
#include "network/NetworkClient.h"
#include "network/QCRequestCommon.h"
#include "network/QCResponseCommon.h"
#include "network/RequestRecords.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// The service's refusals: an item of that name is there already, no such node, and no target
// folder of a move.
constexpr int kNameTaken = 3005;
constexpr int kNoNode = 3001;
constexpr int kNoTarget = 3009;
constexpr int kNoParent = 3004;

bool SameText(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// How many listed items one journal look-up takes: what a listing holds at a time.
constexpr size_t kUnknownChunk = 512;

struct UnknownFiles {
    std::vector<QString> paths; // virtual paths the journal has no row of
    QStringList tooLong;        // disk paths past the system's limit, not walked
};

// The files and folders in `dirs` (disk paths below the sync folder `root`) that the journal has
// no row of; none when the journal cannot be read. Each tree is listed once, in chunks looked up
// as they come: folders created in one batch nest, and listing each one's tree whole would cost
// memory as the batch times the depth. Any thread.
UnknownFiles JournalUnknownFiles(const QString& root, const std::vector<QString>& dirs) {
    UnknownFiles out;
    bool read = true;
    ScanFolderTrees(
        dirs, root, kUnknownChunk,
        [&](std::vector<FILE_INFO>& found) {
            std::vector<QString> paths;
            paths.reserve(found.size());
            for (const FILE_INFO& entry : found) {
                if (QCLocalStoreMgr::IsBadName(entry.path))
                    out.paths.push_back(entry.path); // no row can be its: reported, to be shown failed
                else
                    paths.push_back(entry.path);
            }
            std::map<QString, FILE_INFO> rows;
            read = read && QCSyncDB::GetFileInfos(paths, rows);
            for (size_t i = 0; read && i < paths.size(); ++i) {
                if (rows.count(paths[i].toLower()) == 0)
                    out.paths.push_back(paths[i]);
            }
        },
        &out.tooLong);
    if (!read)
        out.paths.clear();
    return out;
}

// Whether a rename or move refused for its taken name goes again under another name: the item is
// still where the user put it (on disk, or the facade's move of an item not downloaded), and the
// tries are not used up (another item may take each name again meanwhile). A change of letter case
// alone meets no other item.
bool YieldsName(const CHANGE_ITEM& item, bool present) {
    return item.exec_type == 2 && item.tries < int(ArraySize(QCLocalStoreMgr::kBackoffMs)) &&
           (present || item.user_op) && !SameText(item.old_path, item.local.path);
}

// Whether the index's record at an item's name is another item's: the cloud's node that holds the
// name now (the other kind, or a node id the item never had), which the item's own outcome leaves
// alone. Without a node id of its own, a record of the same kind counts as the item's.
bool AnothersRecord(const FileInfo& entry, const CHANGE_ITEM& item) {
    if (entry.is_dir != item.local.is_dir)
        return true;
    if (entry.nid == 0 || (item.local.nid.isEmpty() && item.synced.nid.isEmpty()))
        return false;
    const QString nid = QString::number(entry.nid);
    return nid != item.local.nid && nid != item.synced.nid;
}

// Whether `path` lies strictly below `folder` (cloud paths), letter case ignored.
bool StrictlyBelow(const QString& path, QString folder) {
    folder = WithoutSlash(folder);
    return path.size() > folder.size() + 1 && path.at(folder.size()) == QLatin1Char('/') &&
           path.startsWith(folder, Qt::CaseInsensitive);
}

} // namespace

FILE_INFO QCLocalStoreMgr::GetDiskFileInfo(const QString& diskPath) const {
    FILE_INFO info;
    // A mirror path is resolved from the sync folder: a link there describes nothing.
    const bool found = IsSyncPath(diskPath) ? GetLocalBaseFileInfo(GetRootPath(), diskPath, &info)
                                            : GetLocalBaseFileInfo(diskPath, &info);
    if (!found)
        return FILE_INFO();
    if (info.is_dir) {
        info.size = 0;
        info.attrs = 16 | (info.attrs & 3);
    }
    if (info.attrs == 0)
        info.attrs = 128;
    info.path = GetVirtualPath(diskPath);
    info.name = GetOnlyFilename(diskPath);
    return info;
}

void QCLocalStoreMgr::RefreshEnumDir(const QString& dir) {
    m_enumDirs.push_back(dir);
    RefreshEnumDirs();
}

void QCLocalStoreMgr::RefreshEnumDirs() {
    // One listing at a time, taking every folder created meanwhile: each waits for the journal's
    // spacing, and listings side by side would take the control pool's threads from the folder
    // operations.
    const quint64 listing = m_workGeneration.load() + 1;
    if (m_enumDirs.empty() || m_enumRunning == listing)
        return;
    std::vector<QString> dirs;
    dirs.swap(m_enumDirs);
    const QString root = GetRootPath();
    if (root.isEmpty())
        return;
    for (QString& dir : dirs)
        dir = GetDiskPath(dir);
    QCSyncDB::Flush(); // the read below sees the rows written so far
    // The engine thread never waits for the journal's spacing here: a burst of folder creations
    // would stall every other reply behind it.
    m_enumRunning = listing;
    RunOnPool([this, listing, root, dirs = std::move(dirs)] {
        UnknownFiles unknown = JournalUnknownFiles(root, dirs);
        PostQuiet([this, listing, root, unknown = std::move(unknown)] {
            if (m_enumRunning == listing)
                m_enumRunning = 0; // (a listing of a later work generation may run meanwhile)
            QueueUnknownFiles(root, unknown.paths);
            if (!unknown.tooLong.isEmpty() && GetRootPath() == root) {
                // The first is shown; none of them can be synced, nor what lies below them.
                CoreDebug("[Todo] %d paths past the system's limit", int(unknown.tooLong.size()));
                ErrorOnThread(SYNC_ERROR::NameTooLong, 0, unknown.tooLong.first(), nullptr);
            }
            RefreshEnumDirs(); // the folders created meanwhile
        });
    });
}

void QCLocalStoreMgr::QueueUnknownFiles(const QString& root, const std::vector<QString>& paths) {
    if (GetRootPath() != root)
        return; // another sync folder meanwhile
    for (const QString& path : paths) {
        // What was synced after the journal's read (a folder created meanwhile) is known too.
        FileInfo entry;
        if (m_cache.GetBaseInfo(GetDiskPath(path), entry) && entry.status == FILE_STATUS_SYNCED)
            continue;
        bool waiting = false;
        for (const PendingChanges::iterator it : m_pending.ItemsOfPath(path))
            waiting = waiting || (it->type == SYNC_CHANGE_MOD && it->local.path == path);
        if (waiting)
            continue;
        CoreDebug("[Todo] dir change. detect new file, add a mod event: %s", qUtf8Printable(path));
        SYNC_CHANGE_INFO change;
        change.path = GetDiskPath(path);
        change.type = SYNC_CHANGE_ADD; // a folder found here is new too, not a folder's own change
        m_changes.Add(change);
    }
}

void QCLocalStoreMgr::DBConsistRenameDir(const QString& oldDir, const QString& newDir) {
    // One batch: the rows below the folder follow it (the folder's own row is written by the
    // caller), so a rename of a big folder costs one journal job, not one per row.
    CoreDebug("[DB_CONSIST] rename dir %s to %s", qUtf8Printable(oldDir), qUtf8Printable(newDir));
    FILE_INFO self;
    const bool hadSelf = QCSyncDB::GetFileInfo(newDir, self);
    if (!QCSyncDB::RenameFolder(oldDir, newDir, QString(), QString()))
        CoreDebug("[DB_CONSIST] rename dir failed");
    else if (hadSelf)
        QCSyncDB::UpdateFileInfo(self);
}

void QCLocalStoreMgr::DBConsistDeleteDir(const QString& dir) {
    CoreDebug("[DB_CONSIST] delete dir %s", qUtf8Printable(dir));
    if (WithoutSlash(dir).size() < 2 || !QCSyncDB::DeleteFolder(dir))
        CoreDebug("[DB_CONSIST] delete dir failed");
}

int QCLocalStoreMgr::RefreshExec(PendingChanges::iterator item) {
    switch (item->exec_type) {
    case 1: {
        if (!StampOf(item->path).is_dir) {
            CoreDebug("[req] skip create dir. local not found %s", qUtf8Printable(item->path));
            return 5;
        }
        if (Unreadable(item->path)) {
            // Made unreadable since it was taken in: never shown synced over contents unknown.
            MarkUnreadable(item->path, item->local);
            item->error = SYNC_ERROR::NoPerm;
            return 2;
        }
        const FILE_INFO disk = GetDiskFileInfo(item->path);
        item->local.mtime = disk.mtime;
        item->local.ctime = disk.ctime;
        item->local.attrs = disk.attrs;
        if (WithoutSlash(item->local.path).size() < 2)
            return 5;
        RunFolderOperation(item, CMD::CreateDir);
        return 0;
    }
    case 3: {
        if (WithoutSlash(item->local.path).size() < 2) {
            CoreDebug("[req] delete invalid dir[%s] skip it", qUtf8Printable(item->local.path));
            return 3;
        }
        FILE_INFO row;
        const bool hasRow = item->local.version == 0 && QCSyncDB::GetFileInfo(item->local.path, row);
        if (item->local.version == 0 && !hasRow) {
            CoreDebug("[req] skip delete no_db&no_cache record [%s]", qUtf8Printable(item->local.path));
            return 3;
        }
        // A delete never goes on the local deletion alone: another device may have changed the
        // file, added to the folder or moved it since this one last looked.
        if (hasRow && row.is_dir)
            item->local.is_dir = true;
        // A file on disk again is judged after a look, with what the watcher read taken in: it may
        // be another file renamed to its name.
        if (!item->local.is_dir && StampOf(item->path).is_file)
            item->cloud_checked = false;
        if (!item->cloud_checked)
            CheckBeforeDelete(item);
        else
            RunFolderOperation(item, CMD::DeleteNode);
        return 0;
    }
    case 2:
        if (item->old_path == item->local.path)
            return SettleRenameInPlace(item) ? 4 : RefreshExec(item); // (made a save: no rename now)
        // The service renames by path: what stands at the old name may be another device's item
        // by now, which this device must never rename for a change of its own.
        if (!item->cloud_checked) {
            CheckBeforeMove(item);
            return 0;
        }
        RunFolderOperation(item, item->rename_first || SameText(GetParentPath(item->old_path),
                                                                GetParentPath(item->local.path))
                                     ? CMD::Rename
                                     : CMD::Move);
        return 0;
    case 4:
        break;
    default:
        CoreDebug("[req] unknown exec type %d", item->exec_type);
        return 2;
    }
    if (item->src_path.isEmpty() && m_pending.RenamedAwayAfter(item)) {
        // The file of this change was renamed away since (a swap through a temporary name, say):
        // its content goes with that rename, whose reply sends what changed, and what stands here
        // now is another item with work of its own. Sent here, it would land in the wrong node.
        CoreDebug("[req] upload, but %s was renamed away since, skip it", qUtf8Printable(item->local.path));
        return 4;
    }
    if (NeedSkipSync(item->path, false)) {
        m_cache.Update(item->path, item->local, FILE_STATUS_IGNORE, true, false, true);
        return 3;
    }
    const QString file = item->src_path.isEmpty() ? item->path : item->src_path;
    const QFileInfo info(file);
    // A mirror file is looked at from the sync folder: a link there, or a file behind one, is not
    // synced (nothing it leads to is ever read), nor is a pipe, a socket or a device.
    const LocalStat mirror = item->src_path.isEmpty() ? StampOf(file) : LocalStat();
    if (mirror.denied) { // its folder was made unreadable since it was taken in
        MarkUnreadable(item->path, item->local);
        item->error = SYNC_ERROR::NoPerm;
        return 2;
    }
    if (item->src_path.isEmpty() && !mirror.Synced()) {
        CoreDebug("[req] upload, but not find %s, skip it", qUtf8Printable(file));
        SaveBelowRenamedFolder(*item);
        return 3;
    }
    if (mirror.is_dir) {
        // A folder took the file's place (the cloud's, its file kept aside): nothing to send, and
        // putting it off would only wait for a file that does not come back.
        CoreDebug("[req] upload, but a folder is at %s, skip it", qUtf8Printable(file));
        return 3;
    }
    if (!info.exists()) {
        CoreDebug("[req] upload, but not find %s, skip it", qUtf8Printable(file));
        return 3;
    }
    if (!info.isFile() || !info.isReadable()) {
        CoreDebug("[COPY] get attr failed %s", qUtf8Printable(file));
        return 1;
    }
    quint64 largest = 0;
    {
        std::shared_lock<std::shared_mutex> lock(m_userDetailLock);
        largest = m_userDetail.max_file_size;
    }
    if (largest != 0 && quint64(info.size()) > largest) {
        // It will not fit however often it is tried: shown and given up until the file changes.
        OnError(SYNC_ERROR::CloudBigFile, 0, file, nullptr);
        item->error = SYNC_ERROR::CloudBigFile;
        return 2;
    }
    const FILE_INFO disk = GetDiskFileInfo(file);
    item->local.size = disk.size;
    item->local.mtime = disk.mtime;
    item->local.ctime = disk.ctime;
    item->local.is_dir = false;
    item->local.attrs = disk.attrs;
    item->local.local_path = file;
    {
        std::shared_lock<std::shared_mutex> lock(g_Config.accountLock);
        item->local.qid = g_Config.qid;
    }
    auto task = std::make_shared<QCUploadFile>(*this, *this, item->local);
    task->SetDiskName(item->path);
    if (!item->src_path.isEmpty())
        task->SetSourcePath(item->src_path);
    else
        task->SetMirrorRoot(GetRootPath());
    const quint32 id = QCRequestCommon::GetInstance()->GetTaskID();
    item->sync_id = id;
    m_pending.Touch(item);
    task->SetSyncID(id);
    if (item->fast)
        task->SetFast();
    // A mirror file may meet a version in the cloud that this device has not seen, a new file one
    // that another device made meanwhile: the upload looks first (QCLocalStoreMgrCommitCheck.cpp).
    if (item->src_path.isEmpty())
        task->SetCheckFirst();
    AddUploadTask(task);
    NotifyUIEvent(task->ListedInfo(), 3);
    m_cache.Update(item->path, item->local, FILE_STATUS_UPING, true, false, true);
    task->SetNew(false);
    CoreDebug("[req] upload filesize=%llu, %s", static_cast<unsigned long long>(item->local.size),
              qUtf8Printable(item->local.path));
    task->DoSync();
    return 0;
}

bool QCLocalStoreMgr::SaveBelowRenamedFolder(const CHANGE_ITEM& item) {
    // Saved just before its folder was renamed on disk: the folder's rename waits behind this
    // upload, and once it goes the file's journal row follows it unchanged, so nothing else would
    // send the save. It goes up under the new name, after the rename.
    for (const CHANGE_ITEM& rename : m_pending) {
        if (rename.type != SYNC_CHANGE_REN || rename.old_path.isEmpty() ||
            !StrictlyBelow(item.local.path, rename.old_path))
            continue;
        const QString moved = GetDiskPath(rename.local.path + item.local.path.mid(WithoutSlash(rename.old_path).size()));
        if (StampOf(moved).is_file) {
            CoreDebug("[req] %s: its folder is renamed, the save goes up as %s", qUtf8Printable(item.local.path),
                      qUtf8Printable(moved));
            NotifyFileChange(moved, SYNC_CHANGE_MOD, QString(), false);
        }
        return true;
    }
    return false;
}

void QCLocalStoreMgr::RunFolderOperation(PendingChanges::iterator item, int command) {
    const quint32 token = QCRequestCommon::GetInstance()->GetTaskID();
    item->sync_id = token;
    m_pending.Touch(item);
    m_folderOps.insert(token);
    const FILE_INFO record = item->local;
    const QString oldPath = item->old_path;
    RunOnPool([this, token, command, record, oldPath] {
        QCRequestCommon* requests = QCRequestCommon::GetInstance();
        unsigned int id = 0;
        if (command == CMD::CreateDir) {
            CREATEDIR_REQ request;
            request.path = record.path;
            request.mtime = record.mtime;
            request.ctime = record.ctime;
            request.attrs = record.attrs;
            id = requests->DoCreateDir(request);
        } else if (command == CMD::DeleteNode) {
            DELETE_REQ request;
            request.path = record.path;
            request.is_dir = record.is_dir;
            id = requests->DoDelete(request);
        } else {
            RENAME_REQ request;
            request.old_path = oldPath;
            request.is_dir = record.is_dir;
            if (command == CMD::Rename) {
                request.new_path = record.name;
                id = requests->DoRename(request);
            } else {
                const QString parent = GetParentPath(record.path);
                request.new_path = parent.isEmpty() ? QStringLiteral("/") : parent;
                id = requests->DoMove(request);
            }
        }
        PostQuiet([this, token, command, id] { FolderOperationDone(token, command, id); });
    });
}

void QCLocalStoreMgr::FolderOperationDone(quint32 token, int command, unsigned int requestId) {
    QCRequestCommon* requests = QCRequestCommon::GetInstance();
    const PendingChanges::iterator item = m_pending.FindId(token);
    if (m_folderOps.erase(token) == 0 || item == m_pending.end()) {
        requests->CancelTask(requestId); // the engine cleared its work meanwhile
        return;
    }
    const QSharedPointer<NetworkClient> client = requestId ? requests->GetRequestByID(requestId) : nullptr;
    if (!client) {
        // No reply: the exchange failed (the network, the service unavailable). Sent again later.
        CoreDebug("[req] %s %s: no reply, put off", qUtf8Printable(GetCmdString(command)),
                  qUtf8Printable(item->local.path));
        requests->CancelTask(requestId);
        PutOff(item);
        TriggerTimerEvent();
        return;
    }
    item->sync_id = requestId;
    m_pending.Touch(item);
    QCRequestCommon::ParseResponse(command, requestId, client);
    requests->CancelTask(requestId);
    const PendingChanges::iterator left = m_pending.FindId(requestId);
    if (left != m_pending.end())
        PutOff(left); // the reply reached no handler (the engine stopping): tried again later
    TriggerTimerEvent();
}

void QCLocalStoreMgr::ProcServerFileOperate(int command, unsigned int id, QJsonValue& data, int kind,
                                            int serviceErrno, QString errmsg) {
    if (command == CMD::Copy) {
        const QSharedPointer<NetworkClient> client = QCRequestCommon::GetInstance()->GetRequestByID(id);
        if (!client)
            return;
        const QString source = WithoutSlash(client->GetParam(QStringLiteral("src_name")));
        const QString target = MyCombinePath(WithoutSlash(client->GetParam(QStringLiteral("dest"))),
                                             client->GetParam(QStringLiteral("new_name")));
        CloudCopyDone(source, target.startsWith(QLatin1Char('/')) ? target : QLatin1Char('/') + target, kind,
                      serviceErrno, errmsg);
        return;
    }
    const PendingChanges::iterator item = m_pending.FindId(id);
    if (item == m_pending.end()) {
        CoreDebug("[resp] unknown id(%u), %d, %s", id, kind, qUtf8Printable(errmsg));
        return;
    }
    const QString oldDisk = item->old_path.isEmpty() ? QString() : GetDiskPath(item->old_path);
    const bool transient = kind == SYNC_ERROR::Network || kind == SYNC_ERROR::Server ||
                           kind == SYNC_ERROR::XmlCorrupt || kind == SYNC_ERROR::Maintain;
    if (transient && item->tries < int(ArraySize(kBackoffMs))) {
        // No answer of the service's own (a gateway's error page, a reply cut short): sent again
        // after a pause, reported only once the pauses are used up.
        CoreDebug("[resp] %s %s failed (%d): put off", qUtf8Printable(GetCmdString(command)),
                  qUtf8Printable(item->local.path), kind);
        PutOff(item);
        TriggerTimerEvent();
        return;
    }
    if (kind == 0 && item->exec_type == 1 && serviceErrno == kNameTaken && FolderNameTaken(item))
        return;
    if (kind != 0) {
        if (serviceErrno == kNameTaken && YieldsName(*item, StampOf(item->path).exists)) {
            ++item->tries;
            // A move that also renames met its old name in the folder it goes to: the name the user
            // gave it may be free there, so it is renamed where it is first. Any other request
            // takes a "冲突" name.
            const bool renamesToo =
                command == CMD::Move && !SameText(GetOnlyFilename(item->old_path), item->local.name);
            if (renamesToo || TakeConflictName(item)) {
                item->rename_first = item->rename_first || command == CMD::Move;
                RunFolderOperation(item, CMD::Rename);
                return;
            }
        }
        if (RetryRefusedMove(item, serviceErrno))
            return;
        if (item->exec_type == 1 && serviceErrno == kNoParent && !item->fetch_first) {
            // Its parent is gone from the cloud (another device deleted it, or put a file in its
            // place): the cloud's changes come first, and the folder goes again where they leave
            // it. Put off instead, it would hold up the fetch behind any rename waiting after it.
            CoreDebug("[resp] create dir %s: no parent folder in the cloud, the cloud's changes first",
                      qUtf8Printable(item->local.path));
            FetchBeforeMove(item);
            return;
        }
        CMD_STAT_DEBUG context;
        context.command = GetCmdString(command);
        OnError(kind, serviceErrno, item->path, &context);
        if (item->exec_type == 1) {
            // A folder the service would not make stays a failed item that what waits inside it
            // waits behind (shown failed too), tried again only after the usual pauses: made anew
            // at once for each item inside, it would be asked for again and again.
            m_cache.Update(item->path, item->local, FILE_STATUS_ERR, true, true, true);
            FailWaitingBelow(item->local.path, false);
            PutOff(item);
            TriggerTimerEvent();
            return;
        }
        const LocalStat moving = StampOf(item->path);
        const bool moveBack =
            command == CMD::Move && item->user_op && moving.Synced() && !StampOf(oldDisk).exists;
        if (moveBack && SafePath::Rename(GetRootPath(), item->path, oldDisk, false)) {
            // The user's move is refused: the item goes back where the service still has it.
            ExpectEcho(oldDisk, moving);
            m_cache.Delete(item->path, true);
            FILE_INFO back = item->local;
            back.path = item->old_path;
            back.name = GetOnlyFilename(item->old_path);
            m_cache.Update(oldDisk, back, FILE_STATUS_SYNCED, true, false, true);
        } else {
            m_cache.Update(item->path, item->local, FILE_STATUS_ERR, true, true, true);
            if (command == CMD::Rename && kind == SYNC_ERROR::NoPerm && StampOf(item->path).exists)
                m_cache.Delete(item->path, true);
        }
    } else {
        CoreDebug("[resp] success, type:%d(%s) %s", item->exec_type, qUtf8Printable(GetCmdString(command)),
                  qUtf8Printable(item->local.path));
        FILE_INFO& record = item->local;
        switch (item->exec_type) {
        case 1: {
            QJsonObject object = data.toObject();
            const std::shared_ptr<NODE_CHANGE_ACK> reply =
                object.isEmpty() ? nullptr : QCResponseCommon().parseCreateDir(object);
            if (reply) {
                record.version = reply->ver;
                record.nid = reply->nid;
                record.nv = reply->nv;
            } else if (const FILE_INFO* there = CloudNodeAt(record.path); there && there->is_dir) {
                record.version = there->version; // the folder of the name, made elsewhere
                record.nid = there->nid;
                record.nv = there->nv;
            }
            if (record.version == 0)
                record.version = 1;
            record.is_dir = true;
            AddOwnNode(record);
            // Many new folders are created side by side: their rows and the look for files
            // already inside them go to the journal in batches.
            QCSyncDB::UpdateFileInfoLater(record);
            m_cache.Update(item->path, record, FILE_STATUS_SYNCED, true, true, true);
            if (serviceErrno != kNameTaken)
                ++m_changeCount;
            m_enumDirs.push_back(record.path);
            break;
        }
        case 2: {
            // A rename leaves the node's content and version as they were: the row keeps the
            // version the reply names (its own without one). Counted up here, the next look would
            // take the cloud for newer: a needless download, or a save made meanwhile kept aside
            // as a conflict with this device's own rename.
            QJsonObject replied = data.toObject();
            const std::shared_ptr<NODE_CHANGE_ACK> ack =
                replied.isEmpty() ? nullptr : QCResponseCommon().parseCreateDir(replied);
            if (ack && ack->ver != 0)
                record.version = ack->ver;
            const QString oldName = GetOnlyFilename(item->old_path);
            const QString oldParent = GetParentPath(item->old_path);
            const QString newParent = GetParentPath(record.path);
            // Where the service has it now, when that is a step on the way: a move keeps its old
            // name, a rename its old folder. The other half follows from there, so the item ends
            // where the user put it.
            const auto at = [](const QString& parent, const QString& name) {
                return MyCombinePath(parent.isEmpty() ? QStringLiteral("/") : parent, name);
            };
            const QString between = command == CMD::Move && oldName != record.name ? at(newParent, oldName)
                                    : command == CMD::Rename && !SameText(oldParent, newParent)
                                        ? at(oldParent, record.name)
                                        : QString();
            if (!between.isEmpty()) {
                FILE_INFO row = record;
                row.path = between;
                row.name = GetOnlyFilename(between);
                MoveOwnNode(item->old_path, between, data);
                m_cache.Rename(oldDisk, GetDiskPath(between)); // what lies below goes along
                MoveRequests(oldDisk, GetDiskPath(between));
                SettleLeftAtOldName(item->old_path, item->path);
                QCSyncDB::DeleteByPath(item->old_path);
                QCSyncDB::UpdateFileInfo(row);
                if (record.is_dir)
                    DBConsistRenameDir(item->old_path, between);
                SettleWaitingRename(item->old_path, between);
                ++m_changeCount;
                CoreDebug("[resp] %s is at %s; %s follows", qUtf8Printable(item->old_path),
                          qUtf8Printable(between), qUtf8Printable(record.path));
                item->old_path = between;
                item->rename_first = false;
                item->sync_id = 0;
                item->exec_type = 0;
                item->tick = 0; // settled: next in line
                m_pending.Touch(item);
                TriggerTimerEvent();
                return;
            }
            MoveOwnNode(item->old_path, record.path, data);
            FileInfo entry;
            if (m_cache.GetBaseInfo(oldDisk, entry)) {
                record.is_sync = entry.is_sync;
                record.spare_flag = entry.spare_flag;
                record.is_link = entry.is_link;
            }
            if (command == CMD::Move)
                record.is_link = false;
            m_cache.Rename(oldDisk, item->path);
            // A request made while the rename waited names the item where the cloud had it.
            MoveRequests(oldDisk, item->path);
            ++m_changeCount;
            // A later rename of the user's (of the item or a folder above it), waiting to go up,
            // took the copy on: it is looked at where it stands, and that rename takes its entry.
            const QString nowCloud = m_pending.AfterRenames(record.path);
            const QString nowDisk = nowCloud == record.path ? item->path : GetDiskPath(nowCloud);
            const bool here = StampOf(nowDisk).Synced();
            m_cache.Update(item->path, record, here ? FILE_STATUS_SYNCED : FILE_STATUS_NOT_DOWN, true, true,
                           true);
            // A file renamed on disk has a new status change time: once its content is known
            // to be unchanged, its row takes the new stat.
            FILE_INFO restamped;
            const bool unchanged =
                !record.is_dir && here && UnchangedSinceSync(nowDisk, StampOf(nowDisk), record, &restamped);
            FILE_INFO stored = restamped.path.isEmpty() ? record : restamped;
            FILE_INFO was;
            // Renamed with no change: the node and content it was synced with go along, so that a
            // later look knows the node as this device's own.
            if (!stored.is_dir && QCSyncDB::GetFileInfo(item->old_path, was) && !was.is_dir &&
                was.size == stored.size && was.mtime == stored.mtime) {
                if (stored.nid.isEmpty())
                    stored.nid = was.nid;
                if (stored.file_hash.isEmpty())
                    stored.file_hash = was.file_hash;
            }
            SettleLeftAtOldName(item->old_path, item->path);
            QCSyncDB::DeleteByPath(item->old_path);
            QCSyncDB::UpdateFileInfo(stored);
            SettleWaitingRename(item->old_path);
            if (record.is_dir) {
                DBConsistRenameDir(item->old_path, record.path);
                // A delete waiting below the old name (a refused move split behind the rename)
                // goes where the folder is now, with the rows.
                for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
                    if (it != item && !Running(*it) && it->type == SYNC_CHANGE_DEL &&
                        StrictlyBelow(it->local.path, item->old_path))
                        RetargetDelete(it, record.path + it->local.path.mid(WithoutSlash(item->old_path).size()));
                }
                RefreshEnumDir(record.path);
            } else if (here) {
                if (!unchanged) {
                    bool merged = false;
                    for (const PendingChanges::iterator it : m_pending.ItemsOfPath(nowCloud)) {
                        if (it->sync_id == 0 && it->type == SYNC_CHANGE_MOD) {
                            it->tick = QCClock::NowMs();
                            m_pending.Touch(it);
                            merged = true;
                            break;
                        }
                    }
                    if (!merged)
                        NotifyFileChange(nowDisk, SYNC_CHANGE_MOD, QString(), false);
                }
            }
            break;
        }
        case 3:
            if (serviceErrno != 0 && !item->gone_checked) {
                // Not found where it was sent: gone, or moved meanwhile. The cloud is looked at
                // again, and a moved item is deleted where it is now.
                CoreDebug("[resp] delete %s: not found (%d), looked up again", qUtf8Printable(record.path),
                          serviceErrno);
                item->gone_checked = true;
                item->cloud_checked = false;
                item->sync_id = 0;
                item->tick = 0;
                m_pending.Touch(item);
                TriggerTimerEvent();
                return;
            }
            DeleteDone(item, serviceErrno == 0);
            break;
        default:
            CoreDebug("[resp], unknow exec_type:%d", item->exec_type);
            break;
        }
    }
    if (command == CMD::Move) {
        auto* event = new QCFileCloudMoveEvent();
        event->data.error_type = kind;
        event->data.error_code = serviceErrno;
        event->data.message = errmsg;
        event->data.source = oldDisk;
        event->data.destination = item->path;
        g_Config.CallOuter(event);
    }
    m_pending.Erase(item);
    TriggerTimerEvent();
}

bool QCLocalStoreMgr::FolderNameTaken(PendingChanges::iterator item) {
    // The tree may hold a folder there that has just given way to a file: the cloud's changes
    // come first, then the folder goes again.
    if (!item->fetch_first) {
        CoreDebug("[resp] create dir %s: the name is taken, the cloud's changes first",
                  qUtf8Printable(item->local.path));
        FetchBeforeMove(item);
        return true;
    }
    const FILE_INFO* there = CloudNodeAt(item->local.path);
    if (there && there->is_dir)
        return false; // a folder of the name: this one is made
    // Another device's file holds the name: the folder yields, as a refused rename does. With
    // nothing known there, it goes again after the usual pause.
    if (there && TakeConflictName(item)) {
        RunFolderOperation(item, CMD::CreateDir);
        return true;
    }
    PutOff(item);
    TriggerTimerEvent();
    return true;
}

bool QCLocalStoreMgr::TakeConflictName(PendingChanges::iterator item) {
    const QString from = item->path;
    const QString to = ConflictCopyName(from);
    const QString cloudTo = GetVirtualPath(to);
    const LocalStat here = StampOf(from);
    if (here.exists) {
        // The engine's own rename: the watcher's report of it is no change to send. (A save
        // reported late under the old name finds no file; the rename's reply sends the change.)
        ExpectEcho(to, here);
        if (!here.Synced() || !SafePath::Rename(GetRootPath(), from, to, false)) {
            CoreDebug("[resp] %s cannot take the name %s", qUtf8Printable(from), qUtf8Printable(to));
            return false;
        }
    }
    CoreDebug("[resp] %s: the name is taken in the cloud, the item takes %s",
              qUtf8Printable(item->local.path), qUtf8Printable(cloudTo));
    // A rename waiting from the name, of another file on disk (names swapped here), renames the
    // cloud's item that holds the name: it stays where it is.
    std::vector<std::pair<PendingChanges::iterator, QString>> others;
    for (auto it = m_pending.begin(); here.is_file && it != m_pending.end(); ++it) {
        if (it != item && !Running(*it) && it->type == SYNC_CHANGE_REN && SamePath(it->old_path, item->local.path)) {
            const LocalStat theirs = StampOf(it->path);
            if (theirs.is_file && theirs.inode != here.inode)
                others.emplace_back(it, it->old_path);
        }
    }
    // The waiting work of the item, and a request of the facade's, follow it.
    FollowCloudMove(item->local.path, cloudTo, true);
    for (const auto& [it, oldPath] : others) {
        it->old_path = oldPath;
        m_pending.Touch(it);
    }
    MoveRequests(from, to);
    item->local.path = cloudTo;
    item->local.name = GetOnlyFilename(cloudTo);
    item->path = to;
    m_pending.Touch(item);
    FileInfo entry;
    if (m_cache.GetBaseInfo(from, entry) && !AnothersRecord(entry, *item)) {
        m_cache.Rename(from, to);
        m_cache.Update(to, item->local, FILE_STATUS_CHECKING, true, false, true);
    }
    return true;
}

bool QCLocalStoreMgr::SettleRenameInPlace(PendingChanges::iterator item) {
    // The cloud has the item under this very name already (the engine followed another device's
    // same rename, say): nothing to send. What changed since its sync goes up as a save.
    FILE_INFO row;
    const LocalStat here = StampOf(item->path);
    const bool synced = QCSyncDB::GetFileInfo(item->local.path, row) && row.path == item->local.path &&
                        row.is_dir == here.is_dir &&
                        (row.is_dir || UnchangedSinceSync(item->path, here, row));
    CoreDebug("[req] %s is the cloud's name already: %s", qUtf8Printable(item->local.path),
              synced ? "nothing to send" : "sent as a save");
    if (synced)
        m_cache.Update(item->path, row, FILE_STATUS_SYNCED, true, true, true);
    if (synced || !here.Synced())
        return true;
    item->type = SYNC_CHANGE_MOD;
    item->exec_type = here.is_dir ? 1 : 4;
    item->local.is_dir = here.is_dir;
    item->old_path.clear();
    TakeSyncedRow(*item);
    m_pending.Touch(item);
    return false;
}

void QCLocalStoreMgr::SettleLeftAtOldName(const QString& oldPath, const QString& newDisk) {
    // The item left its old name in the cloud; what stands there on disk now is another item: a
    // copy of the node that came down there meanwhile (its rename made elsewhere, or a requested
    // download, came first), left as it was synced, goes the way of a copy the cloud no longer has
    // there; anything else is new. Left alone, it would have neither a row nor a cloud item.
    const QString disk = GetDiskPath(oldPath);
    if (SameText(disk, newDisk))
        return; // a change of letter case: the other spelling is a case twin, held back on its own
    const LocalStat here = StampOf(disk);
    if (!here.Synced())
        return;
    for (const PendingChanges::iterator it : m_pending.ItemsOfPath(oldPath)) {
        if (it->type == SYNC_CHANGE_REN && SamePath(it->local.path, oldPath)) {
            CoreDebug("[resp] %s: another item is renamed to the old name", qUtf8Printable(oldPath));
            return; // names swapped here: that rename takes the name, with what stands there
        }
    }
    FILE_INFO row;
    const bool copy = !here.is_dir && QCSyncDB::GetFileInfo(oldPath, row) && row.path == oldPath &&
                      !row.is_dir && row.inode != 0 && row.inode == here.inode &&
                      UnchangedSinceSync(disk, here, row);
    CoreDebug("[resp] %s: another item is at the old name, %s", qUtf8Printable(oldPath),
              copy ? "the node's copy goes" : "new");
    if (!copy || !MoveToTrash(disk, oldPath, TrashFolder(), here))
        NotifyFileChange(disk, SYNC_CHANGE_ADD, QString(), false);
}

void QCLocalStoreMgr::DeleteDone(PendingChanges::iterator item, bool counted) {
    // A file waiting to go up there stays, and so does the cloud's other item that holds the name.
    FileInfo entry;
    if (!(m_cache.GetBaseInfo(item->path, entry) &&
          (entry.status == FILE_STATUS_WAIT_UP || AnothersRecord(entry, *item))))
        m_cache.Delete(item->path, true);
    for (const QString& path : {item->local.path, item->old_path}) {
        if (path.isEmpty())
            continue;
        QCSyncDB::DeleteByPath(path);
        if (item->local.is_dir)
            DBConsistDeleteDir(path);
    }
    if (counted)
        ++m_changeCount;
    // Put back while the delete was on its way: with neither a row nor a cloud item now, it is new.
    if (StampOf(item->path).exists)
        NotifyFileChange(item->path, SYNC_CHANGE_ADD, QString(), false);
    TakeInWhereDeleteWasTaken(*item);
}

void QCLocalStoreMgr::TakeInWhereDeleteWasTaken(const CHANGE_ITEM& item) {
    // A delete that followed a move made elsewhere leaves where it was taken in (old_path): what
    // the user put there meanwhile (a file in place of a folder, which the offline comparison
    // leaves to the delete) is new.
    if (item.type != SYNC_CHANGE_DEL || item.old_path.isEmpty() || SamePath(item.old_path, item.local.path))
        return;
    const QString disk = GetDiskPath(item.old_path);
    if (StampOf(disk).exists)
        NotifyFileChange(disk, SYNC_CHANGE_ADD, QString(), false);
}

bool QCLocalStoreMgr::RetryRefusedMove(PendingChanges::iterator item, int serviceErrno) {
    // The facade's own move goes back instead (the user is told it failed).
    if (item->exec_type != 2 || item->user_op || (serviceErrno != kNoNode && serviceErrno != kNoTarget))
        return false;
    if (!item->fetch_first) {
        // Another device moved, renamed or deleted the source or the target folder: the cloud's
        // changes come first. A move made there carries the item along (its old name, or the
        // folder it went into, follows on disk), and it goes again from where the cloud has it.
        CoreDebug("[resp] %s -> %s refused (%d): the cloud's changes first", qUtf8Printable(item->old_path),
                  qUtf8Printable(item->local.path), serviceErrno);
        FetchBeforeMove(item);
        return true;
    }
    // Refused again with the cloud's changes known: the source or the target is gone from the
    // cloud.
    CoreDebug("[resp] %s -> %s refused again (%d)", qUtf8Printable(item->old_path),
              qUtf8Printable(item->local.path), serviceErrno);
    SplitMove(item);
    return true;
}

void QCLocalStoreMgr::FetchBeforeMove(PendingChanges::iterator item) {
    item->fetch_first = true;
    item->cloud_checked = false; // where the fetch leaves its source is looked at again
    item->sync_id = 0;
    item->tick = QCClock::NowMs();
    m_pending.Touch(item);
    m_versionHold = true;
    TriggerTimerEvent();
}

void QCLocalStoreMgr::SplitMove(PendingChanges::iterator item) {
    // What stands on disk goes up where it is, and the old name goes as a delete does: it looks at
    // the cloud first and takes only what this device saw there.
    CoreDebug("[Todo] %s -> %s: a delete and a new item", qUtf8Printable(item->old_path),
              qUtf8Printable(item->local.path));
    const QString oldDisk = GetDiskPath(item->old_path);
    const QString newDisk = item->path;
    // Unless the index holds another item at the old name already (another device's, put there
    // after it deleted the one moved): nothing of this device's is left there, and a delete taken
    // in there would take that item for the one moved.
    FileInfo there;
    const bool anothers = m_cache.GetBaseInfo(oldDisk, there) && AnothersRecord(there, *item);
    FILE_INFO row;
    if (anothers && QCSyncDB::GetFileInfo(item->old_path, row) && SameText(row.path, item->old_path) &&
        row.is_dir == item->local.is_dir && (row.nid.isEmpty() || row.nid == item->local.nid)) {
        QCSyncDB::DeleteByPath(item->old_path);
        if (row.is_dir)
            DBConsistDeleteDir(item->old_path);
    }
    m_pending.Erase(item);
    if (!anothers)
        NotifyFileChange(oldDisk, SYNC_CHANGE_DEL, QString(), false);
    NotifyFileChange(newDisk, SYNC_CHANGE_ADD, QString(), false);
    TriggerTimerEvent();
}

void QCLocalStoreMgr::UploadMovedOwnItem(PendingChanges::iterator item, const FILE_INFO& cloudsAtOld) {
    // No delete at the old name: what stands there in the cloud is not what left it here, and
    // shows not down (unless the user put something there since), under the cloud's letter case
    // (its path, where given): the local spelling was this device's own file's.
    QString oldDisk;
    const bool cloudCase =
        SamePath(cloudsAtOld.path, item->old_path) && SafeDiskPath(cloudsAtOld.path, oldDisk);
    const QString atOld = cloudCase ? cloudsAtOld.path : item->old_path;
    if (!cloudCase)
        oldDisk = GetDiskPath(atOld);
    const QString newDisk = item->path;
    FILE_INFO there = cloudsAtOld;
    there.path = atOld;
    there.name = GetOnlyFilename(atOld);
    const bool taken = StampOf(GetDiskPath(item->old_path)).exists || StampOf(oldDisk).exists;
    m_pending.Erase(item);
    if (!taken)
        m_cache.Update(oldDisk, there, FILE_STATUS_NOT_DOWN, true, true, true);
    NotifyFileChange(newDisk, SYNC_CHANGE_ADD, QString(), false);
    TriggerTimerEvent();
}

void QCLocalStoreMgr::CheckBeforeMove(PendingChanges::iterator item) {
    const quint32 token = QCRequestCommon::GetInstance()->GetTaskID();
    item->sync_id = token;
    m_pending.Touch(item);
    m_folderOps.insert(token);
    const INCR_GLOBAL_REQ request = ChangesSince(m_gsp);
    CoreDebug("[req] %s -> %s: what the cloud holds at the old name first", qUtf8Printable(item->old_path),
              qUtf8Printable(item->local.path));
    FetchChangesThen(request, token, &QCLocalStoreMgr::MoveCheckDone);
}

void QCLocalStoreMgr::MoveCheckDone(quint32 token, bool fetched, const NodeMap& changed) {
    const PendingChanges::iterator item = m_pending.FindId(token);
    if (m_folderOps.erase(token) == 0 || item == m_pending.end())
        return; // the engine cleared its work meanwhile
    if (!fetched) {
        CoreDebug("[req] %s: the cloud's changes could not be fetched, put off", qUtf8Printable(item->old_path));
        PutOff(item);
        TriggerTimerEvent();
        return;
    }
    item->cloud_checked = true;
    const int command = item->rename_first || SameText(GetParentPath(item->old_path), GetParentPath(item->local.path))
                            ? CMD::Rename
                            : CMD::Move;
    // The node this device synced at the old name: the journal's, else the tree's.
    const CloudNow cloud(m_globalAck.nodes, changed);
    const QString oldKey = WithoutSlash(item->old_path).toLower();
    FILE_INFO row;
    QString nid = QCSyncDB::GetFileInfo(item->old_path, row) && SameText(row.path, item->old_path) ? row.nid
                                                                                                  : QString();
    if (nid.isEmpty()) {
        const auto ids = CloudNow(m_globalAck.nodes, NodeMap()).IdsAt({oldKey});
        nid = ids.empty() ? QString() : ids.begin()->second;
        // A file at the old name now that is not the one moved here (of another size, or of a
        // content no row knows): another device's, made while its user made this one. It is never
        // moved for a change of this device's own: the file goes up where it stands, and the
        // other device's stays.
        QString there = cloud.ChangedAt(WithoutSlash(item->old_path));
        if (there.isEmpty() && !nid.isEmpty() && SameText(cloud.PathOf(nid), WithoutSlash(item->old_path)))
            there = nid;
        // So is an item of the other kind there (a file another device put in place of the folder
        // renamed here after it deleted that folder).
        const FILE_INFO* node = there.isEmpty() ? nullptr : cloud.Node(there);
        const LocalStat moved = StampOf(item->path);
        FILE_INFO known;
        if (node && !item->user_op &&
            (node->is_dir != item->local.is_dir ||
             (!node->is_dir && ((moved.is_file && moved.size != quint64(node->size)) ||
                                !QCSyncDB::GetFileInfoByHash(node->file_hash, known))))) {
            CoreDebug("[req] %s: node %s was never synced here, not this item's to move",
                      qUtf8Printable(item->old_path), qUtf8Printable(there));
            FILE_INFO at = *node;
            at.path = cloud.PathOf(there);
            UploadMovedOwnItem(item, at);
            return;
        }
    }
    const QString now = nid.isEmpty() || !cloud.Node(nid) ? QString() : cloud.PathOf(nid);
    if (nid.isEmpty() || SameText(now, WithoutSlash(item->old_path))) {
        RunFolderOperation(item, command);
        return;
    }
    // Moved elsewhere meanwhile: the fetch carries the item along, and it goes from there. Moved
    // again after that fetch, it is followed again (a few times): split, the delete of the old
    // name would follow the node and recycle what another device just renamed.
    if (!now.isEmpty() && (!item->fetch_first || item->refetches < 3)) {
        CoreDebug("[req] %s is at %s in the cloud now: the cloud's changes first", qUtf8Printable(item->old_path),
                  qUtf8Printable(now));
        if (item->fetch_first)
            ++item->refetches;
        FetchBeforeMove(item);
        return;
    }
    CoreDebug("[req] %s: node %s is gone from there in the cloud", qUtf8Printable(item->old_path),
              qUtf8Printable(nid));
    if (item->user_op) {
        // The facade's own move is refused as the service would refuse it.
        QJsonValue none;
        ProcServerFileOperate(command, token, none, SYNC_ERROR::Logic, kNoNode, QString());
        return;
    }
    SplitMove(item);
}

// --- Cloud copy ----------------------------------------------------------------------------------

void QCLocalStoreMgr::ProcCloudCopy(const QString& source, const QString& target) {
    FileInfo entry;
    const bool isDir = m_cache.GetBaseInfo(GetDiskPath(source), entry) && entry.is_dir;
    RunOnPool([this, source, target, isDir] {
        RENAME_REQ request;
        request.old_path = source;
        request.new_path = target;
        request.is_dir = isDir;
        if (QCRequestCommon::GetInstance()->DoCopy(request) == 0) {
            Post([this, source, target] { CloudCopyDone(source, target, SYNC_ERROR::Network, 0, QString()); },
                 false);
        }
    });
}

void QCLocalStoreMgr::CloudCopyDone(const QString& source, const QString& target, int kind, int serviceErrno,
                                    const QString& errmsg) {
    const QString sourceDisk = GetDiskPath(source);
    const QString targetDisk = GetDiskPath(target);
    if (kind == 0) {
        // Only now does an old mirror copy of the target make way: unchanged since its last sync
        // it goes to the private trash, changed it is kept as a conflict copy.
        const LocalStat here = StampOf(targetDisk);
        if (here.exists) {
            FILE_INFO row;
            const bool same = QCSyncDB::GetFileInfo(target, row) && UnchangedSinceSync(targetDisk, here, row);
            if (same)
                MoveToTrash(targetDisk, target, TrashFolder(), here);
            else
                MakeConflict(targetDisk);
        }
        ++m_changeCount;
        FileInfo entry;
        if (m_cache.GetBaseInfo(sourceDisk, entry)) {
            FILE_INFO copy = ui2base(entry);
            copy.is_share = false;
            copy.is_sync = false;
            copy.is_link = false;
            copy.path = target;
            copy.name = GetOnlyFilename(target);
            copy.version = 1;
            m_cache.Update(targetDisk, copy, FILE_STATUS_NOT_DOWN, true, true, true);
            m_view.NotifyUpdateCurrent(targetDisk);
        }
    }
    auto* event = new QCFileCloudCopyEvent();
    event->data.error_type = kind;
    event->data.error_code = serviceErrno;
    event->data.message = errmsg;
    event->data.source = sourceDisk;
    event->data.destination = targetDisk;
    g_Config.CallOuter(event);
}
