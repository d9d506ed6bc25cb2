// Journal rows that the cloud comparison settles beside its orphans (rows whose node the cloud no
// longer lists): rows the cloud replaced by a node of the other kind, and rows it only cannot see.
//
// A node deleted in the cloud is looked for where the tree last had it, and where its parent and
// its last name put it now: it may have come and gone between two fetches (an upload of this
// device's, whose commit names no node), or its folder may have moved in the same cycle, its rows
// going along. A row there that names another node is that node's. Never: a deletion lost because
// the tree did not hold the node where the journal has it, leaving the copy and its row here.
//
// A local item of the other kind where the cloud still holds what this device synced is a change
// made here, which goes up as the local side sends it (the old item's delete, then the new one):
// no change of kind in the cloud. Never: this device's own new item taken for what the cloud put
// there, and kept aside under a conflict name.
//
// A kind change in the cloud (a file replaced by a folder, a folder by a file) is a cloud
// deletion followed by an addition at the same path. The rows of the old item go with the
// orphans, so its files that the last sync left unchanged go to the trash as any cloud deletion's
// do (the mass deletion hold included); only what changed here since stays, and is then kept
// aside once as a conflict copy.
// The path then takes the cloud's kind. Never: a row of the old kind left beside the new item (the
// offline comparison would take it for a local change on every pass).
//
// Out of sight: a node below a parent that the tree lacks, or in a cycle of parents, has no path,
// yet its rows are not deleted in the cloud. Only the rows at and below the folder that held it
// wait, not every deletion of the comparison.
//
// Threads: the engine thread, inside a comparison.
#include "sync/QCLocalStoreMgr.h"

#include "Database/QCSyncDB.h"
#include "common/CoreLog.h"
#include "common/PathUtils.h"
#include "sync/CloudNodeNames.h"

#include <QHash>

#include <algorithm>
#include <set>

bool QCLocalStoreMgr::TakeKindChange(const FILE_INFO& cloud, std::map<QString, FILE_INFO>& replaced,
                                     std::vector<FILE_INFO>& changes) {
    FILE_INFO synced;
    if (QCSyncDB::GetFileInfo(cloud.path, synced) && synced.is_dir == cloud.is_dir &&
        (synced.nid.isEmpty() ? !cloud.is_dir : synced.nid == cloud.nid) &&
        (cloud.is_dir || (synced.version == cloud.version &&
                          synced.file_hash.compare(cloud.file_hash, Qt::CaseInsensitive) == 0))) {
        CoreDebug("[compare] %s: a %s here where this device synced a %s: to go up",
                  qUtf8Printable(cloud.path), cloud.is_dir ? "file" : "folder",
                  cloud.is_dir ? "folder" : "file");
        return false;
    }
    CoreDebug("[compare] %s: the cloud has a %s where a %s was", qUtf8Printable(cloud.path),
              cloud.is_dir ? "folder" : "file", cloud.is_dir ? "file" : "folder");
    std::vector<QString> paths{cloud.path};
    QCSyncDB::GetAllPath(paths, cloud.path);
    std::map<QString, FILE_INFO> rows;
    if (QCSyncDB::GetFileInfos(paths, rows))
        replaced.insert(rows.begin(), rows.end());
    changes.push_back(cloud);
    return true;
}

std::vector<QString> QCLocalStoreMgr::PlacedDeletions(const NodeMap& nodes, const NodeMap& changed,
                                                      const std::map<QString, QString>& oldPaths) {
    std::map<QString, QString> placed; // node id -> path
    std::vector<QString> paths;
    for (const auto& [nid, node] : changed) {
        if (node.status == 0 || nodes.count(nid) != 0 || !CloudNode::UsableName(node.name))
            continue;
        const auto parent = nodes.find(node.pid);
        if (!CloudNode::IsRootId(node.pid) && (parent == nodes.end() || parent->second.path.isEmpty()))
            continue; // its folder went too: its rows go with the folder's
        const QString path =
            (CloudNode::IsRootId(node.pid) ? QString() : parent->second.path) + QLatin1Char('/') + node.name;
        const auto was = oldPaths.find(nid);
        if (was == oldPaths.end() || was->second.compare(path, Qt::CaseInsensitive) != 0) {
            placed[nid] = path;
            paths.push_back(path);
        }
    }
    std::map<QString, FILE_INFO> rows;
    std::vector<QString> gone;
    if (placed.empty() || !QCSyncDB::GetFileInfos(paths, rows))
        return gone;
    for (const auto& [nid, path] : placed) {
        // A row that names another node is that node's.
        const auto row = rows.find(path.toLower());
        if (row != rows.end() && row->second.is_dir == changed.at(nid).is_dir &&
            (row->second.nid.isEmpty() || row->second.nid == nid))
            gone.push_back(path);
    }
    return gone;
}

void QCLocalStoreMgr::SettleKindChanges(const std::vector<FILE_INFO>& changes, bool changesOnly) {
    for (const FILE_INFO& node : changes) {
        const QString& localPath = node.local_path;
        FILE_STATUS status = FILE_STATUS_NOT_DOWN;
        if (StampOf(localPath).exists) {
            // What the trash did not take changed here since the last sync.
            CoreDebug("[compare] %s changed here: kept aside", qUtf8Printable(node.path));
            if (!MakeConflict(localPath))
                status = FILE_STATUS_ERR;
        } else if (node.is_dir) {
            if (SafePath::MakeFolders(GetRootPath(), localPath) && QCSyncDB::UpdateFileInfo(node))
                status = FILE_STATUS_SYNCED;
        } else {
            QueueCloudDownload(node, localPath);
            status = FILE_STATUS_WAIT_DOWN;
            m_cloudCheckDirty = true;
        }
        m_cache.Update(localPath, node, status, changesOnly, true, true);
    }
}

size_t QCLocalStoreMgr::HoldOutOfSight(const NodeMap& nodes, std::map<QString, FILE_INFO>& orphans) {
    if (orphans.empty())
        return 0;
    // Each pathless node's names below the break in its ancestry ("/a/b"), empty when it has no
    // path for another reason (a name that cannot be one, a case twin): walked up as the paths are,
    // each node once.
    QHash<QString, QString> tails;
    QHash<QString, int> onChain; // node id -> index in `chain`
    std::vector<NodeMap::const_iterator> chain;
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
        if (!it->second.path.isEmpty() || tails.contains(it->first))
            continue;
        chain.clear();
        onChain.clear();
        QString above; // the tail of the node above the chain's last
        bool outOfSight = false;
        size_t cycleFrom = SIZE_MAX; // the chain from here on is a cycle: nothing above is real
        for (auto walk = it;;) {
            const auto known = tails.constFind(walk->first);
            if (known != tails.constEnd()) {
                above = known.value();
                outOfSight = !above.isEmpty();
                break;
            }
            const auto again = onChain.constFind(walk->first);
            if (again != onChain.constEnd()) {
                outOfSight = true;
                cycleFrom = size_t(again.value());
                break;
            }
            onChain.insert(walk->first, int(chain.size()));
            chain.push_back(walk);
            const QString& pid = walk->second.pid;
            if (CloudNode::IsRootId(pid))
                break;
            const auto parent = nodes.find(pid);
            if (parent == nodes.end()) {
                outOfSight = true;
                break;
            }
            if (!parent->second.path.isEmpty())
                break;
            walk = parent;
        }
        for (size_t i = chain.size(); i-- > 0;) {
            const FILE_INFO& node = chain[i]->second;
            const bool top = i >= cycleFrom || (i + 1 == chain.size() && above.isEmpty());
            QString tail;
            if (outOfSight && CloudNode::UsableName(node.name) && (top || !above.isEmpty()))
                tail = (top ? QString() : above) + QLatin1Char('/') + node.name;
            tails.insert(chain[i]->first, tail);
            above = tail;
        }
    }
    // The folders that held them: where a row's path ends with a node's tail.
    QHash<QString, std::vector<QString>> byName; // a row's last name -> its keys (lower-cased)
    for (const auto& entry : orphans)
        byName[GetOnlyFilename(entry.first)].push_back(entry.first);
    std::set<QString> folders;
    for (auto it = tails.constBegin(); it != tails.constEnd(); ++it) {
        const QString tail = it.value().toLower();
        const auto rows = byName.constFind(GetOnlyFilename(tail));
        if (tail.isEmpty() || rows == byName.constEnd())
            continue;
        for (const QString& key : rows.value()) {
            if (key.endsWith(tail))
                folders.insert(key.left(key.size() - tail.size()));
        }
    }
    size_t held = 0;
    for (const QString& folder : folders) {
        held += orphans.erase(folder);
        const QString below = folder + QLatin1Char('/'); // "/": the root held everything
        for (auto row = orphans.lower_bound(below); row != orphans.end() && row->first.startsWith(below);) {
            row = orphans.erase(row);
            ++held;
        }
        CoreDebug("[compare] rows at and below %s kept: nodes of it are out of sight",
                  qUtf8Printable(folder.isEmpty() ? QStringLiteral("/") : folder));
    }
    return held;
}
