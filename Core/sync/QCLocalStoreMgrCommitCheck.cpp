// An upload of a file synced here looks at the cloud before it places the file: another device may
// have saved its own version since this one synced, and a save must never replace that version
// unseen. The upload task waits before each request that can place the file (the upload info,
// which places content the service holds already, and the commit, after the blocks went up); the
// engine reads the journal row this device synced, fetches the cloud's changes since its tree (as
// a delete's look does) and compares the node at the file's path with that row:
// - the same content, the save's own content already, or no file there any more (deleted or moved
//   elsewhere): the request goes on, and the task keeps the version the cloud holds;
// - another version: the save is renamed aside to a conflict copy (the engine's own rename, so the
//   watcher reports the copy as a new file, which goes up) and the cloud's version comes down in
//   its place, as the cloud comparison does when both sides changed.
// A version that reaches the cloud between the look and the commit is not stopped: the upload's
// result sees a reply version beyond the next one after the look's and tells the user, whose other
// version stays in the file's history in the cloud.
//
// One look serves every upload waiting when it starts; those that come while it runs wait for the
// next. A new file (no journal row) is never looked for: its item carries no synced row.
//
// Threads: the engine thread, except the journal read and the fetch, which run on the pool.
#include "sync/CloudNow.h"

#include "Database/QCSyncDB.h"
#include "Transfer/QCUploadFile.h"
#include "common/CoreLog.h"
#include "common/PathUtils.h"
#include "network/QCRequestCommon.h"

#include <algorithm>

void QCLocalStoreMgr::CheckBeforeCommit(std::shared_ptr<QCUploadFile> task, unsigned run) {
    PostQuiet([this, task = std::move(task), run] {
        CoreDebug("[upload] waits for a look at the cloud: %s", qUtf8Printable(task->GetSvrPath()));
        m_commitChecks.emplace_back(task, run);
        StartCommitCheck();
    });
}

void QCLocalStoreMgr::StartCommitCheck() {
    if (m_commitCheckId != 0 || m_commitChecks.empty())
        return;
    const quint32 id = QCRequestCommon::GetInstance()->GetTaskID();
    m_commitCheckId = id;
    std::vector<CommitCheck> batch;
    batch.swap(m_commitChecks);
    CoreDebug("[upload] a look at the cloud for %d uploads", int(batch.size()));
    std::vector<QString> paths;
    for (const CommitCheck& check : batch)
        paths.push_back(check.first->GetSvrPath());
    const INCR_GLOBAL_REQ request = ChangesSince(m_gsp);
    // Without a sync point the pool compares a copy of the tree with the listing.
    NodeMap tree = m_gsp.isEmpty() ? m_globalAck.nodes : NodeMap();
    // The rows this thread wrote later (an upload that just finished) are read by the pool.
    QCSyncDB::Flush();
    RunOnPool([this, id, batch = std::move(batch), paths = std::move(paths), request,
               tree = std::move(tree)]() mutable {
        std::map<QString, FILE_INFO> rows;
        NodeMap changed;
        bool looked = QCSyncDB::GetFileInfos(paths, rows);
        // Only a file synced here has a version to lose.
        if (looked &&
            std::any_of(rows.begin(), rows.end(), [](const auto& row) { return !row.second.is_dir; }))
            looked = FetchCloudChanges(request, tree, changed);
        PostQuiet([this, id, batch = std::move(batch), looked, rows = std::move(rows),
                   changed = std::move(changed)] { CommitCheckDone(id, batch, looked, rows, changed); });
    });
}

void QCLocalStoreMgr::CommitCheckDone(quint32 id, const std::vector<CommitCheck>& batch, bool looked,
                                      const std::map<QString, FILE_INFO>& rows, const NodeMap& changed) {
    if (id != m_commitCheckId)
        return; // the transfers ended meanwhile
    m_commitCheckId = 0;
    const CloudNow cloud(m_globalAck.nodes, changed);
    std::set<QString> paths;
    for (const auto& [key, row] : rows) {
        if (!row.is_dir)
            paths.insert(key);
    }
    const std::map<QString, QString> ids = looked ? cloud.IdsAt(paths) : std::map<QString, QString>();
    bool kept = false;
    for (const auto& [task, run] : batch) {
        const QString path = task->GetSvrPath();
        if (FindUploading(path) != task)
            continue; // cancelled or ended meanwhile
        const auto row = rows.find(path.toLower());
        const FILE_INFO* now = nullptr;
        if (looked && row != rows.end() && !row->second.is_dir) {
            // The node the tree holds there, unless it moved away; else one that came there since.
            const auto nid = ids.find(path.toLower());
            if (nid != ids.end() && cloud.Node(nid->second) &&
                cloud.PathOf(nid->second).compare(path, Qt::CaseInsensitive) == 0)
                now = cloud.Node(nid->second);
            else if (const QString other = cloud.ChangedAt(path); !other.isEmpty())
                now = cloud.Node(other);
        }
        if (now && now->is_dir)
            now = nullptr; // the service refuses the file there: the upload's error says so
        const FILE_INFO save = task->GetFileInfo();
        const bool ours =
            now && now->size == save.size && now->file_hash.compare(save.file_hash, Qt::CaseInsensitive) == 0;
        if (now && !ours && !CloudNow::SameContent(*now, row->second)) {
            kept = KeepSaveBeside(task, *now) || kept;
            continue;
        }
        task->CommitChecked(run, looked, now ? now->version : 0);
    }
    if (kept) {
        ExecDownloadTask();
        TriggerTimerEvent();
    }
    StartCommitCheck(); // the uploads that came while this look ran
}

bool QCLocalStoreMgr::KeepSaveBeside(const std::shared_ptr<QCUploadFile>& task, FILE_INFO node) {
    const QString path = task->GetSvrPath();
    const QString localPath = task->GetDiskName();
    CoreDebug("[upload] %s: another version reached the cloud first (version %u): the save here is kept "
              "beside it",
              qUtf8Printable(path), node.version);
    const TaskPtr ended = task;
    if (!RemoveTask(ended))
        return false;
    ended->End();
    const PendingChanges::iterator item = m_pending.FindId(task->GetSyncID());
    if (!MakeConflict(localPath)) {
        // Reported as in use; nothing goes over the other version. Tried (and looked at) again later.
        if (item != m_pending.end())
            PutOff(item);
        m_cache.Update(localPath, task->GetFileInfo(), FILE_STATUS_WAIT_UP, true, false, true);
        return false;
    }
    // The copy holds every save of the path made so far: the watcher reports it as a new file.
    for (const PendingChanges::iterator it : m_pending.ItemsOfPath(path)) {
        if (it == item || (!Running(*it) && it->type == SYNC_CHANGE_MOD))
            m_pending.Erase(it);
    }
    node.path = path;
    node.name = GetOnlyFilename(path);
    m_cache.Update(localPath, node, FILE_STATUS_WAIT_DOWN, true, true, true);
    QueueCloudDownload(node, localPath);
    return true;
}

void QCLocalStoreMgr::TakeSyncedRow(CHANGE_ITEM& item) {
    // Read only for a file the index knows as more than a new file waiting to go up, so that a
    // burst of new files costs no read of the journal each.
    FileInfo entry;
    FILE_INFO row;
    if (item.src_path.isEmpty() && !item.local.is_dir && m_cache.GetBaseInfo(item.path, entry) &&
        !entry.is_dir && entry.status != FILE_STATUS_WAIT_UP && entry.status != FILE_STATUS_IGNORE &&
        JournalRow(item.local.path, row) && !row.is_dir)
        item.synced = row;
}
