// A delete looks at the cloud before it is sent: the local deletion alone does not say what the
// cloud holds there now. The changes since the engine's tree are fetched (the pages of an
// incremental fetch from the tree's sync point, read here and applied nowhere: the regular fetch
// takes them in later, from the same point), and the item is found by its node id, where another
// device may have moved it.
//
// A file: when its content differs from the journal row this device synced, another device's
// newer version is there; the delete is dropped and that version comes down. A file this device
// never synced (no row, also when read again now) takes at most the version its tree listed (not
// down) or what its own upload sent: its user's own file, deleted before it reached the cloud,
// leaves another device's file of the name (in any letter case) where it is. When the node is gone
// from the cloud the delete is done without a request; moved, the delete follows it. One look
// settles every file delete waiting at the head of the list with it, so a burst of deletes costs
// one fetch, not one each.
//
// A folder: the look fetches the changes since the tree the delete was taken from (its sync point,
// kept with the delete and in the hold's file), so the outcome does not depend on when the tree
// was last fetched. An item below it changed since that point, and that the journal does not know
// as it is now (this device's own upload, say), was never seen here; without that point (a hold
// file of an older build) only what the journal knows counts as seen. When there is none unseen,
// the folder is recycled whole. Otherwise those items stay in the cloud with every folder above
// them, which come back on disk, and the items' files come down; everything else below the folder
// is recycled item by item, as deletes of their own ahead in the pending list. What another device
// moved into the folder (a folder or a file) is not made here: the fetch moves this device's copy
// there.
//
// A folder on disk again after the look (made again, or another renamed to its name) keeps what it
// holds now; a file on disk again is not recycled. Before that is decided, the watcher hands over
// what it read and the intake takes it in: a rename to the item's name made meanwhile is then a
// rename waiting, the delete goes whole ahead of it, and the renamed item takes the name in the
// cloud too. So a file found on disk again when its delete is due is judged only here.
//
// Threads: the engine thread, except the pages, which are fetched on the pool.
#include "sync/CloudNow.h"

#include "Database/QCSyncDB.h"
#include "common/CommonDef.h"
#include "common/CoreLog.h"
#include "common/PathUtils.h"
#include "common/SafePath.h"
#include "network/CmdTable.h"
#include "network/NetworkClient.h"
#include "network/QCRequestCommon.h"
#include "network/QCResponseCommon.h"

#include <QJsonDocument>
#include <QSet>

#include <set>

namespace {

// A fetch of more pages than this is given up: the delete is put off.
constexpr int kMostPages = 1000;
// How long the engine thread waits for the watcher to hand over what it read (one turn of its
// loop: normally well below a millisecond). Longer, the delete is put off.
constexpr int kDrainMs = 2000;

// The data of the reply to the request `id`, which no handler was told of; false when there is
// none or the service refused. Any thread.
bool ReplyData(unsigned int id, QJsonObject& data) {
    QCRequestCommon* requests = QCRequestCommon::GetInstance();
    const QSharedPointer<NetworkClient> client = id ? requests->GetRequestByID(id) : nullptr;
    const QByteArray body = client ? client->responseBody() : QByteArray();
    requests->CancelTask(id);
    const QJsonObject reply = QJsonDocument::fromJson(body).object();
    if (reply.isEmpty() || QCResponseCommon::JsonInt(reply.value(QStringLiteral("errno"))) != 0)
        return false;
    data = reply.value(QStringLiteral("data")).toObject();
    return true;
}

// Every node changed after the request's sync point, read without telling the engine; `reached`
// (when given) gets the sync point of the last page, empty when it carried none. Any thread.
bool FetchChangesSince(INCR_GLOBAL_REQ request, NodeMap& nodes, QString* reached = nullptr) {
    for (int page = 0; page < kMostPages; ++page) {
        QJsonObject data;
        if (!ReplyData(QCRequestCommon::GetInstance()->DoGetIncrGlobal(request, false), data))
            return false;
        const std::shared_ptr<INCR_GLOBAL_ACK> ack = QCResponseCommon().parseIncrNode(data);
        if (!ack)
            return false;
        for (auto& node : ack->nodes) {
            const auto held = nodes.find(node.first);
            if (held == nodes.end() || held->second.nv <= node.second.nv)
                nodes[node.first] = node.second;
        }
        if (request.count <= 0 || ack->retnum < quint32(request.count) || ack->gsp.isEmpty()) {
            if (reached)
                *reached = ack->gsp;
            return true;
        }
        request.gsp = ack->gsp;
        request.spnid = ack->spnid;
    }
    return false;
}

// Without a sync point the whole tree is listed (and what changed during the listing follows);
// every node whose state differs from `tree`'s comes back, and those of `tree` gone as deleted.
// `reached` as FetchChangesSince's.
bool FetchWholeTree(const NodeMap& tree, int pageSize, NodeMap& nodes, QString* reached) {
    QCRequestCommon* requests = QCRequestCommon::GetInstance();
    QJsonObject data;
    if (!ReplyData(requests->DoGetBgsp(false), data))
        return false;
    const std::shared_ptr<BGSP_ACK> base = QCResponseCommon().parseBgsp(data);
    if (!base || base->bgsp.isEmpty())
        return false;
    NodeMap listed;
    GLOBAL_NODES_REQ request;
    request.bgsp = base->bgsp;
    request.gsp = base->bgsp;
    request.count = pageSize;
    quint32 version = base->ver;
    for (int page = 0;; ++page) {
        if (page == kMostPages || !ReplyData(requests->DoGetGlobalNodes(request, false), data))
            return false;
        const std::shared_ptr<GLOBAL_NODES_ACK> ack = QCResponseCommon().parseGlobalNode(data);
        if (!ack)
            return false;
        for (auto& node : ack->nodes)
            listed[node.first] = node.second;
        version = ack->ver;
        if (ack->retnum < quint32(pageSize) || ack->gsp.isEmpty())
            break;
        request.gsp = ack->gsp;
        request.spnid = ack->spnid;
    }
    INCR_GLOBAL_REQ since;
    since.gsp = base->bgsp;
    since.count = pageSize;
    since.uv = int(version);
    if (!FetchChangesSince(since, listed, reached))
        return false;
    for (auto& [nid, node] : listed) {
        const auto was = tree.find(nid);
        if (was == tree.end() || was->second.nv != node.nv || node.status != 0)
            nodes[nid] = node;
    }
    for (const auto& [nid, node] : tree) {
        if (listed.count(nid) == 0) {
            nodes[nid] = node;
            nodes[nid].status = 1;
        }
    }
    return true;
}

// Whether `path` lies strictly below `folder`, letter case ignored.
bool StrictlyBelow(const QString& path, const QString& folder) {
    return path.size() > folder.size() + 1 && path.at(folder.size()) == QLatin1Char('/') &&
           path.startsWith(folder, Qt::CaseInsensitive);
}

} // namespace

bool FetchCloudChanges(const INCR_GLOBAL_REQ& request, const NodeMap& tree, NodeMap& changed,
                       QString* reached) {
    return request.gsp.isEmpty() ? FetchWholeTree(tree, request.count, changed, reached)
                                 : FetchChangesSince(request, changed, reached);
}

void QCLocalStoreMgr::CheckBeforeDelete(PendingChanges::iterator item) {
    const quint32 token = QCRequestCommon::GetInstance()->GetTaskID();
    item->sync_id = token;
    m_pending.Touch(item);
    m_folderOps.insert(token);
    // A folder's: the changes since the tree this device held when it was deleted here. A file's
    // content is compared with its journal row, against the cloud as it is now.
    const INCR_GLOBAL_REQ request =
        ChangesSince(item->local.is_dir && !item->seen_gsp.isEmpty() ? item->seen_gsp : m_gsp);
    CoreDebug("[req] delete %s: what the cloud holds there first", qUtf8Printable(item->local.path));
    FetchChangesThen(request, token, &QCLocalStoreMgr::DeleteCheckDone);
}

INCR_GLOBAL_REQ QCLocalStoreMgr::ChangesSince(const QString& gsp) const {
    INCR_GLOBAL_REQ request;
    request.gsp = gsp;
    request.count = NodePageSize();
    std::shared_lock<std::shared_mutex> lock(m_userDetailLock);
    request.uv = int(m_userDetail.version);
    return request;
}

void QCLocalStoreMgr::RetargetDelete(PendingChanges::iterator item, const QString& cloudPath) {
    CoreDebug("[req] delete %s: moved in the cloud to %s", qUtf8Printable(item->local.path),
              qUtf8Printable(cloudPath));
    if (item->old_path.isEmpty())
        item->old_path = item->local.path; // its rows there go with the delete
    item->local.path = cloudPath;
    item->local.name = GetOnlyFilename(cloudPath);
    item->path = GetDiskPath(cloudPath);
    m_pending.Touch(item);
}

void QCLocalStoreMgr::FetchChangesThen(const INCR_GLOBAL_REQ& request, quint32 token,
                                       void (QCLocalStoreMgr::*done)(quint32, bool, const NodeMap&)) {
    // Without a sync point the pool compares a copy of the tree with the listing.
    NodeMap tree = request.gsp.isEmpty() ? m_globalAck.nodes : NodeMap();
    RunOnPool([this, token, request, done, tree = std::move(tree)] {
        NodeMap changed;
        const bool fetched = FetchCloudChanges(request, tree, changed);
        PostQuiet([this, token, fetched, done, changed = std::move(changed)] {
            (this->*done)(token, fetched, changed);
        });
    });
}

void QCLocalStoreMgr::DeleteCheckDone(quint32 token, bool fetched, const NodeMap& changed) {
    PendingChanges::iterator item = m_pending.FindId(token);
    if (m_folderOps.erase(token) == 0 || item == m_pending.end())
        return; // the engine cleared its work meanwhile
    const auto putOff = [this](PendingChanges::iterator it, const char* why) {
        CoreDebug("[req] delete %s: %s, put off", qUtf8Printable(it->local.path), why);
        PutOff(it);
        TriggerTimerEvent();
    };
    if (!fetched) {
        putOff(item, "the cloud's changes could not be fetched");
        return;
    }
    TestStep("delete checked");
    // A deleted file or folder on disk again: put back, made again, or another item renamed to its
    // name (which then takes its place). The watcher may hold that rename still, or the intake not
    // have taken it in: both are done first, every change the watcher read before the item was
    // seen here with them.
    bool again = item->local.is_dir ? StampOf(item->path).is_dir && !RefreshIsPathRenaming(item->local.path)
                                    : StampOf(item->path).is_file;
    for (auto it = m_pending.begin(); !again && it != m_pending.end() && it->type == SYNC_CHANGE_DEL; ++it)
        again = !Running(*it) && !it->cloud_checked && !it->local.is_dir && StampOf(it->path).is_file;
    if (again) {
        const bool drained = m_watcher.Drain(kDrainMs);
        TakeInQueuedReports();
        item = m_pending.FindId(token);
        if (item == m_pending.end())
            return;
        if (!drained) {
            putOff(item, "the watcher did not answer");
            return;
        }
    }
    item->cloud_checked = true;
    const CloudNow cloud(m_globalAck.nodes, changed);
    // The file deletes waiting at the head of the list go right after this one: one look serves
    // them all.
    std::vector<PendingChanges::iterator> files;
    std::set<QString> paths{WithoutSlash(item->local.path).toLower()};
    for (auto it = m_pending.begin(); it != m_pending.end() && it->type == SYNC_CHANGE_DEL; ++it) {
        if (it != item && !Running(*it) && !it->cloud_checked && !it->local.is_dir) {
            files.push_back(it);
            paths.insert(it->local.path.toLower());
        }
    }
    const std::map<QString, QString> ids = cloud.IdsAt(paths);
    const auto idOf = [&](const QString& path) {
        const auto found = ids.find(WithoutSlash(path).toLower());
        return found == ids.end() ? QString() : found->second;
    };
    for (const PendingChanges::iterator it : files) {
        if (!DropDeleteOfFileBack(it) && SettleFileDelete(it, cloud, idOf(it->local.path)))
            it->cloud_checked = true;
    }
    if (!item->local.is_dir) {
        if (!DropDeleteOfFileBack(item) && SettleFileDelete(item, cloud, idOf(item->local.path)))
            RunFolderOperation(item, CMD::DeleteNode);
        ExecDownloadTask();
        TriggerTimerEvent();
        return;
    }
    SettleFolderDelete(item, cloud, idOf(item->local.path));
}

bool QCLocalStoreMgr::DropDeleteOfFileBack(PendingChanges::iterator item) {
    if (item->local.is_dir)
        return false;
    const LocalStat here = StampOf(item->path);
    if (!here.is_file)
        return false;
    // Put back (restored by the user, or brought down again): a file the user has is never
    // recycled behind their back. Unchanged it is synced again; else it goes up as it is.
    CoreDebug("[req] delete %s: the file is here again, not recycled", qUtf8Printable(item->local.path));
    const QString diskPath = item->path;
    const QString cloudPath = item->local.path;
    m_pending.Erase(item); // first: no download is queued while a delete of its path waits
    FILE_INFO row;
    FILE_INFO restamped;
    if (!QCSyncDB::GetFileInfo(cloudPath, row) || row.is_dir ||
        !UnchangedSinceSync(diskPath, here, row, &restamped)) {
        NotifyFileChange(diskPath, SYNC_CHANGE_MOD, QString(), false);
        return true;
    }
    if (!restamped.path.isEmpty())
        QCSyncDB::UpdateFileInfo(restamped);
    // A newer version the tree holds did not come down while the delete waited: it does now.
    const auto node = row.nid.isEmpty() ? m_globalAck.nodes.end() : m_globalAck.nodes.find(row.nid);
    if (node != m_globalAck.nodes.end() && !node->second.is_dir && SamePath(node->second.path, row.path) &&
        !CloudNow::SameContent(node->second, row)) {
        m_cache.Update(diskPath, node->second, FILE_STATUS_WAIT_DOWN, true, true, true);
        QueueCloudDownload(node->second, diskPath);
        return true;
    }
    m_cache.Update(diskPath, row, FILE_STATUS_SYNCED, true, true, true);
    return true;
}

bool QCLocalStoreMgr::SettleFileDelete(PendingChanges::iterator item, const CloudNow& cloud, const QString& nid) {
    const FILE_INFO* now = nid.isEmpty() ? nullptr : cloud.Node(nid);
    QString path = now ? cloud.PathOf(nid) : QString();
    if (path.isEmpty()) {
        // Gone from where this device saw it: another node may stand at its path now.
        const QString other = cloud.ChangedAt(item->local.path);
        now = other.isEmpty() ? nullptr : cloud.Node(other);
        path = now ? item->local.path : QString();
    }
    if (!now || now->is_dir) {
        CoreDebug("[req] delete %s: gone from the cloud already", qUtf8Printable(item->local.path));
        DeleteDone(item, false);
        m_pending.Erase(item);
        return false;
    }
    // What this device saw there: the version it synced (the journal's row, read again when the
    // delete took in none: an upload of its own may have ended since), else the content its own
    // upload sent. Nothing else is its to recycle, whatever the name's letter case.
    FILE_INFO seen = item->synced;
    FILE_INFO row;
    if (seen.version == 0 && QCSyncDB::GetFileInfo(item->local.path, row) && !row.is_dir)
        seen = row;
    if ((seen.version == 0 && seen.file_hash.isEmpty()) || !CloudNow::SameContent(*now, seen)) {
        FILE_INFO node = *now;
        node.path = path;
        node.name = GetOnlyFilename(path);
        m_pending.Erase(item); // first: no download is queued while a delete of its path waits
        QString localPath;
        if (!SafeDiskPath(path, localPath))
            return false;
        if (seen.version == 0) {
            // Its user's own file, which never reached the cloud: the cloud's file of the name is
            // another device's, and stays (down where this device follows it).
            CoreDebug("[req] delete %s: never synced here, the cloud's %s stays", qUtf8Printable(item->local.path),
                      qUtf8Printable(path));
            m_cache.Update(localPath, node, FILE_STATUS_NOT_DOWN, true, true, true);
            return false;
        }
        // Another device's version that this one never saw: it stays and comes down.
        CoreDebug("[req] delete %s: changed elsewhere meanwhile, kept", qUtf8Printable(item->local.path));
        m_cache.Update(localPath, node, FILE_STATUS_WAIT_DOWN, true, true, true);
        QueueCloudDownload(node, localPath);
        return false;
    }
    if (path != item->local.path)
        RetargetDelete(item, path);
    return true;
}

void QCLocalStoreMgr::SettleFolderDelete(PendingChanges::iterator item, const CloudNow& cloud, const QString& nid) {
    // Where the tree had the folder, and where it is now.
    const QString seenAt = WithoutSlash(item->local.path);
    QString folder = seenAt;
    if (!nid.isEmpty() && cloud.Tree().count(nid) != 0) {
        const QString now = cloud.Node(nid) ? cloud.PathOf(nid) : QString();
        if (!cloud.Node(nid)) {
            CoreDebug("[req] delete %s: gone from the cloud already", qUtf8Printable(seenAt));
            DeleteDone(item, false);
            m_pending.Erase(item);
            TriggerTimerEvent();
            return;
        }
        if (!now.isEmpty() && now != seenAt) {
            RetargetDelete(item, now);
            folder = now;
        }
    }
    const NodeMap& tree = cloud.Tree();
    const NodeMap& changed = cloud.Changed();
    struct Below {
        FILE_INFO node;
        bool fresh = false; // changed since the tree the delete was taken from
        QString nid;
    };
    std::map<QString, Below> below; // lower-cased cloud path -> the node there now
    FILE_INFO self = item->local;
    // Without the tree the delete was taken from, no item unknown to the journal counts as seen.
    const bool unknownTree = item->seen_gsp.isEmpty();
    for (const auto& [nid, node] : tree) {
        if (changed.count(nid) != 0)
            continue;
        if (node.path.compare(seenAt, Qt::CaseInsensitive) == 0)
            self = node;
        if (!StrictlyBelow(node.path, seenAt) && !StrictlyBelow(node.path, folder))
            continue;
        Below entry{node, unknownTree, nid};
        entry.node.path = cloud.PathOf(nid); // an ancestor may have moved since
        if (StrictlyBelow(entry.node.path, folder))
            below[entry.node.path.toLower()] = entry;
    }
    std::vector<QString> freshPaths;
    if (unknownTree) {
        for (const auto& [key, entry] : below)
            freshPaths.push_back(entry.node.path);
    }
    for (const auto& [nid, node] : changed) {
        if (node.status != 0)
            continue;
        Below entry{node, true, nid};
        entry.node.path = cloud.PathOf(nid);
        if (entry.node.path.compare(folder, Qt::CaseInsensitive) == 0)
            self = entry.node;
        if (!StrictlyBelow(entry.node.path, folder))
            continue;
        freshPaths.push_back(entry.node.path);
        below[entry.node.path.toLower()] = entry;
    }
    self.path = folder;
    self.name = GetOnlyFilename(folder);
    // What the journal knows as it is now was synced here (uploaded before the tree caught up),
    // under the folder's name here when another device moved it since.
    const auto seenPath = [&](const QString& path) {
        return folder == seenAt || !StrictlyBelow(path, folder) ? path : seenAt + path.mid(folder.size());
    };
    // A file seen below that this device holds: the version it synced is what its user deleted.
    for (const auto& [key, entry] : below) {
        if (!entry.fresh && !entry.node.is_dir)
            freshPaths.push_back(entry.node.path);
    }
    if (folder != seenAt) {
        for (size_t i = 0, n = freshPaths.size(); i < n; ++i)
            freshPaths.push_back(seenPath(freshPaths[i]));
    }
    // Where the tree the delete was taken from had a node (one added since: below the nearest folder
    // it had). Moved within the folder since, a node was seen here under that path.
    const auto thenPath = [&](const QString& nid) {
        QString rest;
        QString id = nid;
        for (size_t depth = 0; depth <= tree.size() + changed.size() && id != QLatin1String("0") && !id.isEmpty();
             ++depth) {
            const auto held = tree.find(id);
            if (held != tree.end())
                return held->second.path + rest;
            const FILE_INFO* node = cloud.Node(id);
            if (!node)
                break;
            rest = QLatin1Char('/') + node->name + rest;
            id = node->pid;
        }
        return QString();
    };
    std::map<QString, QString> movedWithin; // lower-cased cloud path -> where the tree had it
    for (const auto& [key, entry] : below) {
        const QString then = entry.fresh ? thenPath(entry.nid) : QString();
        if (!then.isEmpty() && StrictlyBelow(then, seenAt) && then.compare(entry.node.path, Qt::CaseInsensitive) != 0) {
            movedWithin[key] = then;
            freshPaths.push_back(then);
        }
    }
    std::map<QString, FILE_INFO> rows;
    if (!freshPaths.empty() && !QCSyncDB::GetFileInfos(freshPaths, rows)) {
        PutOff(item);
        TriggerTimerEvent();
        return;
    }
    const auto rowOf = [&](const QString& key) {
        auto row = rows.find(key);
        return row != rows.end() ? row : rows.find(seenPath(key).toLower());
    };
    const auto journalKnows = [&](const QString& key, const FILE_INFO& node) {
        const auto holds = [&](std::map<QString, FILE_INFO>::const_iterator row) {
            if (row == rows.end() || row->second.is_dir != node.is_dir)
                return false;
            return node.is_dir || (row->second.size == node.size &&
                                   row->second.file_hash.compare(node.file_hash, Qt::CaseInsensitive) == 0);
        };
        const auto then = movedWithin.find(key);
        return holds(rowOf(key)) || (then != movedWithin.end() && holds(rows.find(then->second.toLower())));
    };
    // Another device's newer version of a file this device holds, not down yet when its user
    // deleted the folder: never this device's to recycle (as for a file's own delete).
    const auto newerThanSynced = [&](const QString& key, const FILE_INFO& node) {
        const auto row = rowOf(key);
        return !node.is_dir && row != rows.end() && !row->second.is_dir &&
               !CloudNow::SameContent(node, row->second);
    };
    // The folder is on disk again (made again by the user, or brought back for what another
    // device added to a folder below it): it stays with what it holds now, and only what is gone
    // from it is recycled. Its delete stood for the deletes of everything below it. Not when
    // another folder is being renamed or moved to its name: that one takes its place.
    const bool back = StampOf(item->path).is_dir && !RefreshIsPathRenaming(item->local.path);
    QSet<QString> unseen;  // lower-cased paths of the items never seen here
    QSet<QString> kept;    // and of the folders above them, or on disk again below a folder back
    QSet<QString> present; // the files on disk again below a folder back
    for (const auto& [key, entry] : below) {
        QString localPath;
        if (back && SafeDiskPath(entry.node.path, localPath) && StampOf(localPath).exists) {
            (entry.node.is_dir ? kept : present).insert(key);
            continue;
        }
        if (entry.fresh ? journalKnows(key, entry.node) : !newerThanSynced(key, entry.node))
            continue;
        unseen.insert(key);
        for (QString up = GetParentPath(key); StrictlyBelow(up, folder); up = GetParentPath(up))
            kept.insert(up);
    }
    if (unseen.isEmpty() && !back) {
        RunFolderOperation(item, CMD::DeleteNode);
        return;
    }
    if (back)
        CoreDebug("[req] delete %s: the folder is here again; what is gone from it is recycled",
                  qUtf8Printable(folder));
    else
        CoreDebug("[req] delete %s: %d items below it came from elsewhere meanwhile; they stay",
                  qUtf8Printable(folder), int(unseen.size()));
    // What this device knew below an item it never saw (moved there elsewhere) is neither
    // recycled nor fetched here.
    const auto belowUnseen = [&](const QString& key) {
        for (QString up = GetParentPath(key); StrictlyBelow(up, folder); up = GetParentPath(up)) {
            if (unseen.contains(up))
                return true;
        }
        return false;
    };
    // A folder or file that this device holds at another path, moved here elsewhere: made or
    // downloaded here, it would stand in the way of that move, and the copy held would be a
    // second one with no cloud item. The fetch moves it here instead. One whose copy is gone
    // from there (deleted with this very folder, say, where another device swapped two names)
    // has nothing to move: it comes down.
    // A file uploaded here whose node the tree does not hold yet is known by its row, which has
    // its content and no node id (the comparison's UploadMoves follows it the same way). A copy
    // that could not follow when the tree did (this folder was a file here then) is known by its
    // row too, left where the copy stands.
    QSet<QString> movedHere;
    std::vector<FILE_INFO> uploadedHere;
    bool uploadsRead = false;
    // Held there includes where a rename of a folder above it, made here and not sent yet, took it.
    const auto heldAt = [&](const QString& path) {
        QString local;
        return !path.isEmpty() && SafeDiskPath(path, local) && StampOf(RenamedHere(path, local)).exists;
    };
    for (const QString& key : unseen) {
        const Below& entry = below.at(key);
        const auto was = tree.find(entry.nid);
        if (was != tree.end()) {
            FILE_INFO row;
            const bool left = !entry.node.is_dir && !entry.node.file_hash.isEmpty() &&
                              QCSyncDB::GetFileInfoByHash(entry.node.file_hash, row) &&
                              row.nid == entry.nid && !SamePath(row.path, entry.node.path) &&
                              heldAt(row.path);
            if (left || (was->second.path.compare(entry.node.path, Qt::CaseInsensitive) != 0 &&
                         heldAt(was->second.path)))
                movedHere.insert(key);
            continue;
        }
        if (entry.node.is_dir || entry.node.file_hash.isEmpty())
            continue;
        if (!uploadsRead)
            uploadsRead = QCSyncDB::GetFilesWithoutNode(uploadedHere);
        for (const FILE_INFO& row : uploadedHere) {
            if (row.file_hash.compare(entry.node.file_hash, Qt::CaseInsensitive) == 0 &&
                !SamePath(row.path, entry.node.path) && heldAt(row.path)) {
                movedHere.insert(key);
                break;
            }
        }
    }
    const auto leftToFetch = [&](const QString& key) {
        for (QString up = key; StrictlyBelow(up, folder); up = GetParentPath(up)) {
            if (movedHere.contains(up))
                return true;
        }
        return false;
    };
    if (!movedHere.isEmpty())
        RequestVersionCheck();
    const QString folderKey = folder.toLower();
    std::vector<CHANGE_ITEM> recycle;
    std::vector<std::pair<FILE_INFO, QString>> fetch; // queued once the folder's delete is gone
    const QString root = GetRootPath();
    std::vector<const FILE_INFO*> folders{&self}; // the folders that come back on disk
    for (const auto& [key, entry] : below) {
        const FILE_INFO& node = entry.node;
        if (present.contains(key) || (!unseen.contains(key) && belowUnseen(key)) || leftToFetch(key))
            continue;
        if (kept.contains(key) || (unseen.contains(key) && node.is_dir)) {
            folders.push_back(&node);
            continue;
        }
        if (unseen.contains(key)) {
            QString localPath;
            if (SafeDiskPath(node.path, localPath)) {
                m_cache.Update(localPath, node, FILE_STATUS_WAIT_DOWN, true, true, true);
                fetch.emplace_back(node, localPath);
            }
            continue;
        }
        const QString parent = GetParentPath(key);
        if (parent != folderKey && !kept.contains(parent))
            continue; // recycled with a folder above it
        CHANGE_ITEM part;
        part.path = GetDiskPath(node.path);
        part.type = SYNC_CHANGE_DEL;
        part.exec_type = 3;
        part.local = node;
        part.local.version = std::max<quint32>(node.version, 1);
        if (!node.is_dir)
            part.synced = node; // unchanged since this device saw it
        part.seen_gsp = item->seen_gsp;
        part.user_op = item->user_op;
        part.cloud_checked = true;
        part.confirmed = item->confirmed; // the user's answer covers the folder's parts
        recycle.push_back(part);
    }
    TakeInWhereDeleteWasTaken(*item);
    const bool confirmed = item->confirmed;
    m_pending.Erase(item);
    for (auto it = recycle.rbegin(); it != recycle.rend(); ++it)
        m_pending.PushFront(*it);
    // The user's answer stands in the parts now: a kill before they all went finds them in the
    // hold's file. Written before the folder is made again on disk, which would make the folder's
    // own delete count as undone at the next start.
    if (confirmed)
        SaveDeleteHold();
    for (const FILE_INFO* node : folders) {
        QString localPath;
        if (!SafeDiskPath(node->path, localPath))
            continue;
        // Made again under the new name of a folder above renamed here: the old name stays gone.
        localPath = RenamedHere(node->path, localPath);
        if (!StampOf(localPath).is_dir) {
            if (!ClearFolderPlace(localPath) || !SafePath::MakeFolders(root, localPath))
                continue;
            ExpectEcho(localPath, StampOf(localPath)); // the engine's own, not a new folder to send
        }
        FILE_INFO row = *node;
        row.is_dir = true;
        row.local_path = localPath;
        QCSyncDB::UpdateFileInfo(row);
        m_cache.Update(localPath, row, FILE_STATUS_SYNCED, true, true, true);
    }
    for (const auto& [node, localPath] : fetch) {
        // The tree may still have the node where this device's copy was (deleted with the folder):
        // a later move of the node is followed for the copy that comes down now, from here.
        const auto was = m_globalAck.nodes.find(node.nid);
        if (!node.nid.isEmpty() && was != m_globalAck.nodes.end() && !SamePath(was->second.path, node.path))
            PutTreeNode(node);
        QueueCloudDownload(node, localPath);
    }
    ExecDownloadTask();
    TriggerTimerEvent();
}
