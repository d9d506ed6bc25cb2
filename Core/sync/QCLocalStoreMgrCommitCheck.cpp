// An upload never replaces a version in the cloud that this device has not seen. Every upload of a
// mirror file, a new file included (another device may have made one of its name meanwhile, in any
// letter case), waits before each request that can place the file (the upload info, which places
// content the service holds already, and the commit, after the blocks went up). The engine then
// fetches the cloud's changes and looks at the file the cloud holds at the path now, beside the
// version this device synced there (the row the item took in; when that is not the cloud's, the
// journal's row as it is now, read again):
// - the save itself (content and time: a request of an earlier start landed, its reply lost or
//   the task cancelled after it went out): nothing goes up again, the task ends as placed there;
// - none (deleted or moved elsewhere), the save's own content already, or the version synced here:
//   the request goes on, and the task keeps the version the cloud holds;
// - any other (another device's save, or a file this device never downloaded): the save is renamed
//   aside to a conflict copy (the engine's own rename, so the watcher reports the copy as a new
//   file, which goes up) and the cloud's version comes down in its place, as the cloud comparison
//   does when both sides changed.
// A version that reaches the cloud inside a look's own window (between the look and the request it
// let go) is not stopped: the upload's result sees a reply version beyond the next one after the
// version the task expected (the look's, 0 when it saw none) and tells the user, whose other
// version stays in the file's history in the cloud. Uploads from outside the mirror go where the
// user put them and pass no gate.
//
// One look serves every upload waiting when it starts; those that come while it runs wait for the
// next. An upload's wait goes to the head of the engine's queue, so that new files go up as fast as
// without a look. A look fetches only the changes after the point the last one reached: what the looks
// fetched since the tree's sync point (or, without one, the first look's listing of the whole tree
// beside the tree) is kept until that point moves, so a look's cost does not grow with the looks
// before it. Paths are found through indexes of the tree and of those changes, never by a walk.
//
// Threads: the engine thread, except the journal read and the fetch, which run on the pool.
#include "sync/CloudNow.h"

#include "Database/QCSyncDB.h"
#include "Transfer/QCUploadFile.h"
#include "common/CoreLog.h"
#include "common/PathUtils.h"
#include "network/QCRequestCommon.h"

const FILE_INFO* QCLocalStoreMgr::CloudFileAt(const QString& path) {
    const FILE_INFO* node = CloudNodeAt(path);
    return node && !node->is_dir ? node : nullptr;
}

const FILE_INFO* QCLocalStoreMgr::CloudNodeAt(const QString& path) {
    const bool current = m_looked.base == m_gsp && !m_looked.reached.isEmpty();
    const NodeMap none;
    const CloudNow cloud(m_globalAck.nodes, current ? m_looked.changed : none, &TreeIndex(),
                         current ? &m_looked.index : nullptr);
    return cloud.Node(cloud.IdAt(path));
}

QString QCLocalStoreMgr::UploadedNode(const FILE_INFO& upload, quint32 version) {
    // The reply names no node. A node known at the path took the upload when the reply's version
    // follows its own (or is its own, with the upload's content: the tree learnt it already); any
    // other (moved away meanwhile, its id still at the path in a stale tree) did not, and a version
    // 1 is a node the upload made, not known yet.
    const FILE_INFO* node = CloudFileAt(upload.path);
    const bool landed =
        node &&
        (version == 0 || node->version < version ||
         (node->version == version && node->file_hash.compare(upload.file_hash, Qt::CaseInsensitive) == 0));
    return landed ? node->nid : QString();
}

const NodeIndex& QCLocalStoreMgr::TreeIndex() {
    if (!m_treeIndex.Built())
        m_treeIndex.Build(m_globalAck.nodes);
    return m_treeIndex;
}

void QCLocalStoreMgr::PutTreeNode(const FILE_INFO& node) {
    m_globalAck.nodes[node.nid] = node;
    if (m_treeIndex.Built())
        m_treeIndex.Put(node.nid, node);
}

void QCLocalStoreMgr::ForgetLooks() {
    m_looked = Looked();
}

void QCLocalStoreMgr::CheckBeforeCommit(std::shared_ptr<QCUploadFile> task, unsigned run) {
    // At the head of the queue, as the look's end: every upload waits for them, new files too.
    Post(
        [this, task = std::move(task), run] {
            CoreDebug("[upload] waits for a look at the cloud: %s", qUtf8Printable(task->GetSvrPath()));
            m_commitChecks.emplace_back(task, run);
            StartCommitCheck();
        },
        true);
}

void QCLocalStoreMgr::StartCommitCheck() {
    if (m_commitCheckId != 0 || m_commitChecks.empty())
        return;
    const quint32 id = QCRequestCommon::GetInstance()->GetTaskID();
    m_commitCheckId = id;
    std::vector<CommitCheck> batch;
    batch.swap(m_commitChecks);
    CoreDebug("[upload] a look at the cloud for %d uploads", int(batch.size()));
    if (m_looked.base != m_gsp || m_looked.reached.isEmpty()) {
        // The tree moved on (or the last look reached no point): the changes start again from it.
        ForgetLooks();
        m_looked.base = m_gsp;
        m_looked.reached = m_gsp;
    }
    const INCR_GLOBAL_REQ request = ChangesSince(m_looked.reached);
    // Without a sync point the pool compares a copy of the tree with a listing of the whole tree.
    NodeMap tree = request.gsp.isEmpty() ? m_globalAck.nodes : NodeMap();
    RunOnPool([this, id, batch = std::move(batch), request, tree = std::move(tree)]() mutable {
        NodeMap fresh;
        QString reached;
        const bool looked = FetchCloudChanges(request, tree, fresh, &reached);
        Post(
            [this, id, batch = std::move(batch), looked, fresh = std::move(fresh), reached] {
                if (id != m_commitCheckId)
                    return; // the transfers ended meanwhile
                if (looked) {
                    for (const auto& [nid, node] : fresh) {
                        const auto held = m_looked.changed.find(nid);
                        if (held == m_looked.changed.end() || held->second.nv <= node.nv) {
                            m_looked.changed[nid] = node;
                            m_looked.index.Put(nid, node);
                        }
                    }
                    m_looked.reached = reached;
                }
                CommitCheckDone(id, batch, looked, nullptr);
            },
            true);
    });
}

void QCLocalStoreMgr::CommitCheckDone(quint32 id, const std::vector<CommitCheck>& batch, bool looked,
                                      const std::map<QString, FILE_INFO>* rows) {
    if (id != m_commitCheckId)
        return; // the transfers ended meanwhile
    const CloudNow cloud(m_globalAck.nodes, m_looked.changed, &TreeIndex(), &m_looked.index);
    bool kept = false;
    std::vector<CommitCheck> unsure;
    for (const CommitCheck& check : batch) {
        const auto& [task, run] = check;
        const QString path = task->GetSvrPath();
        if (FindUploading(path) != task)
            continue; // cancelled or ended meanwhile
        const FILE_INFO* now = looked ? cloud.Node(cloud.IdAt(path)) : nullptr;
        if (now && now->is_dir)
            now = nullptr; // the service refuses the file there: the upload's error says so
        // The version this device synced there: as the item took it in, or, when that is not the
        // cloud's, as the journal has it now (a download or an upload may have ended since).
        const FILE_INFO* synced = nullptr;
        if (rows) {
            const auto row = rows->find(path.toLower());
            if (row != rows->end() && !row->second.is_dir)
                synced = &row->second;
        } else if (const auto item = m_pending.FindId(task->GetSyncID());
                   item != m_pending.end() && item->synced.version != 0) {
            synced = &item->synced;
        }
        const FILE_INFO save = task->GetFileInfo();
        const bool ours =
            now && now->size == save.size && now->file_hash.compare(save.file_hash, Qt::CaseInsensitive) == 0;
        const bool seen = now && (ours || (synced && CloudNow::SameContent(*now, *synced)));
        if (ours && now->mtime == save.mtime)
            task->HeldByCloud(run, now->version, now->nv); // a request of an earlier start landed
        else if (!now || seen)
            task->CommitChecked(run, looked, now ? now->version : 0);
        else if (!rows)
            unsure.push_back(check);
        else
            kept = KeepSaveBeside(task, *now) || kept;
    }
    if (kept) {
        ExecDownloadTask();
        TriggerTimerEvent();
    }
    if (!unsure.empty()) {
        // The rows this thread wrote later (an upload that just finished) are read by the pool.
        std::vector<QString> paths;
        for (const CommitCheck& check : unsure)
            paths.push_back(check.first->GetSvrPath());
        QCSyncDB::Flush();
        RunOnPool([this, id, unsure = std::move(unsure), paths = std::move(paths)] {
            std::map<QString, FILE_INFO> journal;
            const bool read = QCSyncDB::GetFileInfos(paths, journal);
            PostQuiet([this, id, unsure, read, journal = std::move(journal)] {
                CommitCheckDone(id, unsure, read, &journal);
            });
        });
        return;
    }
    m_commitCheckId = 0;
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
    const bool movedAway = !StampOf(localPath).exists;
    if (!MakeConflict(localPath)) {
        // Reported as in use; nothing goes over the other version. Tried (and looked at) again later.
        if (item != m_pending.end())
            PutOff(item);
        m_cache.Update(localPath, task->GetFileInfo(), FILE_STATUS_WAIT_UP, true, false, true);
        return false;
    }
    const bool neverSynced = item == m_pending.end() || item->synced.version == 0;
    // The copy holds every save of the path made so far: the watcher reports it as a new file.
    for (const PendingChanges::iterator it : m_pending.ItemsOfPath(path)) {
        if (it == item || (!Running(*it) && it->type == SYNC_CHANGE_MOD))
            m_pending.Erase(it);
    }
    FILE_INFO row;
    if (movedAway && neverSynced && !QCSyncDB::GetFileInfo(path, row)) {
        // Renamed or moved by its user before it ever reached the cloud: the cloud's file of the
        // name is another device's, never this device's to rename. The file goes up where it is
        // now, as a new file.
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            if (it->type != SYNC_CHANGE_REN || Running(*it) || !SamePath(it->old_path, path))
                continue;
            CoreDebug("[upload] %s: its rename to %s goes up as a new file", qUtf8Printable(path),
                      qUtf8Printable(it->local.path));
            it->type = SYNC_CHANGE_MOD;
            it->old_path.clear();
            m_pending.Touch(it);
            m_cache.Update(it->path, it->local, FILE_STATUS_WAIT_UP, true, false, true);
        }
    }
    // Down under the cloud's name, which may differ from the save's in letter case.
    if (node.name.isEmpty())
        node.name = GetOnlyFilename(path);
    node.path = path.left(path.lastIndexOf(QLatin1Char('/')) + 1) + node.name;
    const QString downPath = localPath.left(localPath.lastIndexOf(QLatin1Char('/')) + 1) + node.name;
    // The tree knows the node at another path, where this device holds its copy as synced:
    // another device renamed it here. The next fetch follows that move with the copy; a download
    // now would leave a second copy of the node at the old name, which later moves of the node
    // never take along.
    const auto known = m_globalAck.nodes.find(node.nid);
    const QString was = known == m_globalAck.nodes.end() ? QString() : known->second.path;
    const bool elsewhere = !was.isEmpty() && !SamePath(was, node.path);
    FILE_INFO held;
    QString heldLocal;
    const bool heldThere = elsewhere && QCSyncDB::GetFileInfo(was, held) && held.nid == node.nid && !held.is_dir;
    if (heldThere && !known->second.is_dir && m_pending.ItemsOfPath(was).empty() && !m_pending.RenamedAwayFrom(was) &&
        SafeDiskPath(was, heldLocal) && UnchangedSinceSync(heldLocal, StampOf(heldLocal), held)) {
        CoreDebug("[upload] %s: the copy at %s follows there with the next fetch", qUtf8Printable(path),
                  qUtf8Printable(was));
        m_cache.Update(downPath, node, FILE_STATUS_NOT_DOWN, true, true, true);
        RequestVersionCheck();
        return true;
    }
    m_cache.Update(downPath, node, FILE_STATUS_WAIT_DOWN, true, true, true);
    // The node enters the tree as the look saw it, so that what another device does to it before
    // the next fetch (a move, say) is followed for the copy that comes down now; also when the tree
    // has it elsewhere, where this device's copy, changed or with work waiting, does not follow it
    // (left there, the tree would name that copy's path as the one a later move starts from, and
    // the copy that came down would stay behind at a name the cloud no longer has).
    if (known == m_globalAck.nodes.end() || elsewhere)
        PutTreeNode(node);
    QueueCloudDownload(node, downPath);
    return true;
}

void QCLocalStoreMgr::FollowNodeSavedOver(const QString& nid, const QString& savedAt) {
    // Another device moved (and maybe changed) the node while this device's user saved over its
    // copy here: the save took the old name as a new file, and the copy can no longer follow the
    // move. The node is still a file this device holds, so it comes down where the cloud has it,
    // never left "not down" out of its user's sight.
    const bool current = m_looked.base == m_gsp && !m_looked.reached.isEmpty();
    const NodeMap none;
    const CloudNow cloud(m_globalAck.nodes, current ? m_looked.changed : none, &TreeIndex(),
                         current ? &m_looked.index : nullptr);
    const FILE_INFO* node = cloud.Node(nid);
    const QString at = node && !node->is_dir ? cloud.PathOf(nid) : QString();
    QString local;
    if (at.isEmpty() || SamePath(at, savedAt) || !SafeDiskPath(at, local) || StampOf(local).exists ||
        !m_pending.ItemsOfPath(at).empty())
        return;
    // A folder above it that the look sees moved is still at its old name here: made now, its
    // new name would stand in the way of that move, and the folder's copy would stay behind.
    // (Its path resolved: the walk up ends at the top.)
    for (QString id = node->pid; !id.isEmpty() && id != QLatin1String("0");) {
        const auto held = m_globalAck.nodes.find(id);
        if (held != m_globalAck.nodes.end()) {
            if (!SamePath(NodePath(m_globalAck.nodes, id), cloud.PathOf(id))) {
                CoreDebug("[upload] %s went up as a new file: node %s, moved to %s meanwhile with its folder, "
                          "comes down after the next fetch",
                          qUtf8Printable(savedAt), qUtf8Printable(nid), qUtf8Printable(at));
                m_savedOver[nid] = savedAt;
                RequestVersionCheck();
                return;
            }
            break;
        }
        const FILE_INFO* folder = cloud.Node(id);
        id = folder ? folder->pid : QString();
    }
    CoreDebug("[upload] %s went up as a new file: node %s, moved to %s meanwhile, comes down there",
              qUtf8Printable(savedAt), qUtf8Printable(nid), qUtf8Printable(at));
    FILE_INFO down = *node;
    down.path = at;
    m_cache.Update(local, down, FILE_STATUS_WAIT_DOWN, true, true, true);
    PutTreeNode(down); // a later move of the node is followed for the copy that comes down now
    QueueCloudDownload(down, local);
    ExecDownloadTask();
}

void QCLocalStoreMgr::FollowNodesSavedOver() {
    std::map<QString, QString> waiting;
    waiting.swap(m_savedOver);
    for (const auto& [nid, savedAt] : waiting)
        FollowNodeSavedOver(nid, savedAt);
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
