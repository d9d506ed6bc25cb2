// The cloud comparison: the fetched cloud tree against the journal and the mirror folder.
//
// Moves made in the cloud are followed first, by node id (ApplyCloudMoves). A move waits while an
// item that the same cycle moves away still holds its target, and while the folder it goes into
// has still to arrive; moves that wait for each other (names swapped) are untied by putting one
// item aside under a temporary name beside it. What else stands at a target makes way: unchanged
// since its sync it goes to the private trash, anything else of the user's is kept as a conflict
// copy. Every disk step of this that moves or drops journal rows is written to the journal and
// committed before it is made (QCLocalStoreMgrMoveSteps.cpp), so a kill at any step leaves a
// journal that the next start brings in line with the disk; an item it finds under a parked name
// moves on from there (JournalMoves). Never: a local copy left at the old name with neither a
// journal row nor a cloud item (it would go up again at the next start, bringing back the name
// another device renamed away); a step made on disk before its record is committed.
//
// A change of letter case alone is followed by what this device synced (FollowCloudCase). A file
// its user made and never synced, under the cloud's name in another case, lost a race for the name
// to another device: it goes aside as a conflict copy under its own name, never into the other
// device's file, and the cloud's file takes the name.
#include "sync/QCLocalStoreMgr.h"

#include "sync/CloudNodeNames.h"

#include "Database/QCGlobalConfig.h"
#include "Database/QCSyncDB.h"
#include "common/CommonDef.h"
#include "common/CoreLog.h"
#include "common/Hash.h"
#include "common/LocalScan.h"
#include "common/PathUtils.h"
#include "common/SkipRules.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QScopeGuard>
#include <QSet>

#include <set>

#include <algorithm>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t kBatchRows = 2000;
constexpr size_t kMassDeleteFloor = 100;
// How long the comparison waits for the watcher to hand over what it read (one turn of its loop:
// normally well below a millisecond).
constexpr int kDrainMs = 2000;

using CloudNode::IsRootId;
using CloudNode::UsableName;

// Whether `path` lies strictly below `folder` (both without a trailing "/").
bool IsBelow(const QString& path, const QString& folder) {
    return path.size() > folder.size() + 1 && path.startsWith(folder) && path.at(folder.size()) == QLatin1Char('/');
}

bool SameJournalRow(const FILE_INFO& row, const FILE_INFO& cloud) {
    return row.path == cloud.path && row.size == cloud.size && row.mtime == cloud.mtime &&
           row.ctime == cloud.ctime && row.version == cloud.version && row.is_dir == cloud.is_dir &&
           row.nid == cloud.nid && row.file_hash.compare(cloud.file_hash, Qt::CaseInsensitive) == 0;
}

} // namespace

// Journal writes of one comparison, sent in batches.
class QCLocalStoreMgr::JournalBatch {
public:
    void Store(const FILE_INFO& row) {
        m_rows.push_back(row);
        FlushIfFull();
    }
    void Delete(const QString& path) {
        m_deletes.push_back(path);
        FlushIfFull();
    }
    void Flush() {
        QElapsedTimer timer;
        timer.start();
        m_written += m_rows.size() + m_deletes.size();
        if (!m_deletes.empty() && !QCSyncDB::DeleteByPaths(m_deletes))
            CoreDebug("[compare] %lu journal deletions failed", static_cast<unsigned long>(m_deletes.size()));
        if (!m_rows.empty() && !QCSyncDB::UpdateFileInfos(m_rows))
            CoreDebug("[compare] %lu journal writes failed", static_cast<unsigned long>(m_rows.size()));
        m_deletes.clear();
        m_rows.clear();
        m_ms += timer.elapsed();
    }
    size_t Written() const { return m_written; }
    qint64 Ms() const { return m_ms; }

private:
    void FlushIfFull() {
        if (m_rows.size() + m_deletes.size() >= kBatchRows)
            Flush();
    }
    std::vector<FILE_INFO> m_rows;
    std::vector<QString> m_deletes;
    size_t m_written = 0; // rows stored or deleted
    qint64 m_ms = 0;      // spent in the journal
};

size_t QCLocalStoreMgr::CalcServerPaths(NodeMap& nodes) {
    // 1: being walked, 2: done (its path set, empty when unusable).
    QHash<QString, char> state;
    state.reserve(int(nodes.size()));
    size_t skipped = 0;
    std::vector<NodeMap::iterator> chain;
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
        chain.clear();
        QString base;
        bool usable = true;
        auto walk = it;
        while (true) {
            const char seen = state.value(walk->first, 0);
            if (seen == 2) {
                base = walk->second.path;
                usable = !base.isEmpty();
                break;
            }
            if (seen == 1) { // a parent cycle: everything on this walk hangs below it
                usable = false;
                break;
            }
            state.insert(walk->first, 1);
            chain.push_back(walk);
            if (IsRootId(walk->second.pid)) {
                base = QString();
                break;
            }
            const auto parent = nodes.find(walk->second.pid);
            if (parent == nodes.end()) {
                usable = false;
                break;
            }
            walk = parent;
        }
        for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
            FILE_INFO& node = (*link)->second;
            usable = usable && UsableName(node.name);
            node.path = usable ? base + QLatin1Char('/') + node.name : QString();
            if (!usable)
                ++skipped;
            base = node.path;
            state.insert((*link)->first, 2);
        }
    }
    return skipped + LeaveOutCaseTwins(nodes);
}

size_t QCLocalStoreMgr::LeaveOutCaseTwins(NodeMap& nodes) {
    // The service keeps one item per name in a folder whatever the case; a reply with two such
    // names would give two nodes one journal row and one local entry. The first node keeps the
    // name; the other is left out with everything below it.
    QHash<QString, QString> owners; // lower-cased path -> node id
    owners.reserve(int(nodes.size()));
    QHash<QString, bool> out;       // node id -> left out
    for (auto& [nid, node] : nodes) {
        if (node.path.isEmpty())
            continue;
        const QString key = node.path.toLower();
        const auto owner = owners.constFind(key);
        if (owner == owners.constEnd())
            owners.insert(key, nid);
        else
            out.insert(nid, true);
    }
    if (out.isEmpty())
        return 0;
    size_t skipped = 0;
    std::vector<QString> chain;
    for (auto& [nid, node] : nodes) {
        if (node.path.isEmpty())
            continue;
        // Whether the node or an ancestor was left out, remembered along the walk.
        chain.clear();
        bool leftOut = false;
        for (QString id = nid; !IsRootId(id) && chain.size() <= nodes.size();) {
            const auto known = out.constFind(id);
            if (known != out.constEnd()) {
                leftOut = known.value();
                break;
            }
            chain.push_back(id);
            const auto it = nodes.find(id);
            if (it == nodes.end())
                break;
            id = it->second.pid;
        }
        for (const QString& id : chain)
            out.insert(id, leftOut);
        if (leftOut) {
            CoreDebug("[compare] %s left out: another node has its name in another letter case",
                      qUtf8Printable(node.path));
            node.path.clear();
            ++skipped;
        }
    }
    return skipped;
}

QString QCLocalStoreMgr::NodePath(const NodeMap& nodes, const QString& nid) {
    QString path;
    QSet<QString> seen;
    QString id = nid;
    while (!IsRootId(id)) {
        const auto it = nodes.find(id);
        if (it == nodes.end() || seen.contains(id) || !UsableName(it->second.name))
            return QString();
        seen.insert(id);
        path = QLatin1Char('/') + it->second.name + path;
        id = it->second.pid;
    }
    return path;
}

QString QCLocalStoreMgr::RenamedHere(const QString& cloudPath, const QString& localPath) {
    if (!m_pending.HasRenameOrDelete())
        return localPath;
    for (const CHANGE_ITEM& item : m_pending) {
        if (item.type != SYNC_CHANGE_REN || !item.local.is_dir || Running(item) || item.old_path.isEmpty() ||
            !IsBelow(cloudPath, item.old_path))
            continue;
        const QString disk = item.path + cloudPath.mid(item.old_path.size());
        return IsSyncPath(disk) ? disk : localPath;
    }
    return localPath;
}

bool QCLocalStoreMgr::SafeDiskPath(const QString& cloudPath, QString& localPath) const {
    localPath = GetDiskPath(cloudPath);
    const QString root = GetRootPath();
    // A cloud name the local side leaves out (the private folder's, say) has no local copy.
    return !root.isEmpty() && IsSyncedPath(cloudPath) &&
           IsBelow(QDir::cleanPath(localPath), QDir::cleanPath(root));
}

QString QCLocalStoreMgr::HashLocalFile(const QString& path) const {
    const int fd = SafePath::Open(GetRootPath(), path, O_RDONLY);
    if (fd < 0)
        return QString();
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return QString();
    }
    qint64 total = 0;
    return QString::fromLatin1(CloudHashDevice(file, total));
}

void QCLocalStoreMgr::QueueCloudDownload(const FILE_INFO& node, const QString& localPath) {
    FILE_INFO task = node;
    task.local_path = localPath;
    task.is_download = true;
    if (!AddDownloadTask(task))
        CoreDebug("[compare] %s waits: no download task", qUtf8Printable(node.path));
}

bool QCLocalStoreMgr::CompareAllForTests() {
    return CallForTests([this] { CompareCloud(m_globalAck.nodes, {}, nullptr); }, 60000, false);
}

bool QCLocalStoreMgr::CompareForTests(NodeMap nodes, std::map<QString, QString> oldPaths, bool changedOnly) {
    const NodeMap changed = nodes;
    return CallForTests([&] { CompareCloud(nodes, oldPaths, changedOnly ? &changed : nullptr); }, 30000,
                        false);
}

std::vector<FILE_INFO> QCLocalStoreMgr::TakeCloudDownloadsForTests() {
    std::list<TaskPtr> tasks;
    {
        std::lock_guard<std::mutex> lock(m_downLock);
        tasks.swap(m_downQueue);
        m_downPaths.clear();
    }
    std::vector<FILE_INFO> taken;
    for (const TaskPtr& task : tasks) {
        taken.push_back(task->GetFileInfo());
        task->End();
    }
    return taken;
}

void QCLocalStoreMgr::JournalMoves(const NodeMap& nodes, const std::map<QString, FILE_INFO>& db,
                                   std::map<QString, QString>& oldPaths) {
    QHash<QString, int> rowsOfNode;
    for (const auto& row : db) {
        if (!row.second.nid.isEmpty())
            ++rowsOfNode[row.second.nid];
    }
    for (const auto& entry : db) {
        const FILE_INFO& row = entry.second;
        if (row.nid.isEmpty() || rowsOfNode.value(row.nid) != 1)
            continue;
        const auto node = nodes.find(row.nid);
        if (node == nodes.end() || node->second.path.isEmpty() || node->second.is_dir != row.is_dir)
            continue;
        // The tree before names where the node was, the row where its local copy is: after a kill
        // cut following short (steps made and their rows stored, the tree not yet), the row is
        // ahead. A change of letter case alone is the comparison's to follow (FollowCloudCase).
        const auto known = oldPaths.find(row.nid);
        if (known != oldPaths.end() && known->second.compare(row.path, Qt::CaseInsensitive) == 0)
            continue;
        if (node->second.path.compare(row.path, Qt::CaseInsensitive) != 0)
            oldPaths[row.nid] = row.path;
        else if (known != oldPaths.end())
            oldPaths.erase(known); // followed already
    }
    // A file uploaded here as new has a row without the node's id until a listing shows it at the
    // row's path. Moved elsewhere before that (by another device, or while this one was down),
    // its row is at no node's path: the one node of its content that neither a row nor the tree
    // before knew is where it went. Taken for gone, the local copy would go to the trash.
    std::set<QString> nodePaths;
    std::multimap<QString, const FILE_INFO*> unknownByHash; // content -> nodes no row knows
    for (const auto& [nid, node] : nodes) {
        if (node.path.isEmpty())
            continue;
        nodePaths.insert(node.path.toLower());
        if (!node.is_dir && !node.file_hash.isEmpty() && !rowsOfNode.contains(nid) &&
            !db.count(node.path.toLower()) && (!oldPaths.count(nid) || oldPaths.at(nid).isEmpty()))
            unknownByHash.emplace(node.file_hash.toLower(), &node);
    }
    std::map<QString, std::vector<const FILE_INFO*>> rowsByHash; // content -> rows at no node's path
    for (const auto& [key, row] : db) {
        if (row.nid.isEmpty() && !row.is_dir && !row.file_hash.isEmpty() && !nodePaths.count(key))
            rowsByHash[row.file_hash.toLower()].push_back(&row);
    }
    for (const auto& [hash, rows] : rowsByHash) {
        if (rows.size() != 1 || unknownByHash.count(hash) != 1)
            continue;
        const FILE_INFO& node = *unknownByHash.find(hash)->second;
        oldPaths[node.nid] = rows.front()->path;
    }
}

void QCLocalStoreMgr::UploadMoves(const NodeMap& nodes, const NodeMap* changed,
                                  const std::map<QString, FILE_INFO>& db, std::map<QString, QString>& oldPaths) {
    const auto fresh = [&oldPaths](const FILE_INFO& node) {
        return !node.is_dir && node.status == 0 && !node.path.isEmpty() && !node.file_hash.isEmpty() &&
               !oldPaths.count(node.nid);
    };
    std::vector<FILE_INFO> rows;
    QSet<QString> known; // node ids the journal holds
    if (changed) {
        const bool any = std::any_of(changed->begin(), changed->end(), [&](const auto& entry) {
            const auto node = nodes.find(entry.first);
            return node != nodes.end() && fresh(node->second);
        });
        if (!any || !QCSyncDB::GetFilesWithoutNode(rows))
            return;
    } else {
        for (const auto& [key, row] : db) {
            if (!row.nid.isEmpty())
                known.insert(row.nid);
            else if (!row.is_dir)
                rows.push_back(row);
        }
    }
    std::multimap<QString, size_t> byContent;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].file_hash.isEmpty())
            byContent.emplace(rows[i].file_hash.toLower(), i);
    }
    if (byContent.empty())
        return;
    // The new nodes holding a row's content, with the rows.
    std::map<QString, std::vector<size_t>> found;
    const auto look = [&](const FILE_INFO& node) {
        if (!fresh(node) || known.contains(node.nid))
            return;
        const auto range = byContent.equal_range(node.file_hash.toLower());
        std::vector<size_t> of;
        for (auto it = range.first; it != range.second; ++it) {
            if (SamePath(rows[it->second].path, node.path))
                return; // its row is at its path: no move
            of.push_back(it->second);
        }
        if (!of.empty())
            found[node.nid] = std::move(of);
    };
    if (changed) {
        for (const auto& entry : *changed) {
            const auto node = nodes.find(entry.first);
            if (node != nodes.end())
                look(node->second);
        }
    } else {
        for (const auto& entry : nodes)
            look(entry.second);
    }
    if (found.empty())
        return;
    // A row at a path where a node of its content stands is that node's.
    QHash<QString, QString> contentAt; // lower-cased path -> content
    for (const auto& [nid, node] : nodes) {
        if (!node.is_dir && !node.path.isEmpty())
            contentAt.insert(node.path.toLower(), node.file_hash.toLower());
    }
    std::map<size_t, int> claims;
    for (auto& [nid, of] : found) {
        of.erase(std::remove_if(of.begin(), of.end(),
                                [&](size_t i) {
                                    return contentAt.value(rows[i].path.toLower()) == rows[i].file_hash.toLower();
                                }),
                 of.end());
        for (size_t i : of)
            ++claims[i];
    }
    for (const auto& [nid, of] : found) {
        if (of.size() != 1 || claims[of.front()] != 1)
            continue; // not told apart: the comparison takes each for what it is
        CoreDebug("[compare] %s, uploaded here, is the cloud's %s", qUtf8Printable(rows[of.front()].path),
                  qUtf8Printable(nodes.at(nid).path));
        oldPaths[nid] = rows[of.front()].path;
    }
}

bool QCLocalStoreMgr::ApplyCloudMoves(NodeMap& nodes, const std::map<QString, QString>& oldPaths) {
    struct Move {
        QString nid;
        QString was; // the old cloud path
        QString to;
        QString hash; // the node's content now
        bool is_dir = false;
        bool forTarget = false; // waits for another item to leave its target
        QString parked;         // where it was put aside (with its rows) until then
    };
    std::map<QString, Move> sorted; // by old cloud path, parents first
    for (const auto& moved : oldPaths) {
        const auto it = nodes.find(moved.first);
        // A change of letter case alone is a move too: the disk tells the names apart.
        if (it == nodes.end() || it->second.path.isEmpty() || moved.second.isEmpty() ||
            it->second.path == moved.second)
            continue;
        sorted[moved.second] = Move{moved.first,       moved.second, it->second.path, it->second.file_hash,
                                    it->second.is_dir, false,        QString()};
    }
    std::vector<Move> pending;
    for (auto& entry : sorted)
        pending.push_back(std::move(entry.second));
    // Folders moved so far: their old path and where they are now. What moved with a folder is
    // found where the folder went; what left it in the same cycle moves on from there.
    std::map<QString, QString> movedFolders;
    const auto now = [&](const QString& was) {
        QString at = was;
        int longest = 0;
        for (const auto& folder : movedFolders) {
            if (folder.first.size() > longest && IsBelow(was, folder.first)) {
                longest = folder.first.size();
                at = folder.second + was.mid(folder.first.size());
            }
        }
        return at;
    };
    // Whether `path` (or, with `self` false, only a folder above it) is in `paths`.
    const auto covered = [](const std::set<QString>& paths, const QString& path, bool self) {
        for (QString at = self ? path : GetParentPath(path); at.size() > 1; at = GetParentPath(at)) {
            if (paths.count(at) != 0)
                return true;
        }
        return false;
    };
    std::set<QString> froms; // where the items still to move are now
    std::set<QString> tos;
    for (const Move& move : pending) {
        froms.insert(move.was);
        tos.insert(move.to);
    }
    // A folder now at `at`: what is still to move below it is there.
    const auto folderAt = [&](const Move& move, const QString& from, const QString& at) {
        movedFolders[move.was] = at;
        const QString below = from + QLatin1Char('/');
        std::vector<QString> along;
        for (auto it = froms.lower_bound(below); it != froms.end() && it->startsWith(below);) {
            along.push_back(at + it->mid(from.size()));
            it = froms.erase(it);
        }
        froms.insert(along.begin(), along.end());
    };
    const QString root = GetRootPath();
    bool rowsChanged = false;
    // A move waits while its target, or a folder above it, still holds an item that this cycle
    // moves away (another device renamed a file aside to give its name to another, say), and
    // while the folder it goes into has still to arrive. Moves that wait for each other (names
    // swapped) are untied by moving one item aside, under a temporary name beside it that is never
    // synced, until its target is free. Should nothing be ordered any more, the rest go as they
    // come.
    bool inOrder = true;
    while (!pending.empty()) {
        std::vector<Move> later;
        bool progress = false;
        for (Move& move : pending) {
            const QString from = move.parked.isEmpty() ? now(move.was) : move.parked;
            move.forTarget = from != move.to && covered(froms, move.to, true);
            if (inOrder && (move.forTarget || covered(tos, move.to, false))) {
                later.push_back(std::move(move));
                continue;
            }
            froms.erase(from);
            tos.erase(move.to);
            progress = true;
            if (from == move.to)
                continue; // went along with its folder
            rowsChanged = true;
            QString at = from;
            if (FollowOneCloudMove(move.nid, move.hash, from, move.to, move.is_dir, root))
                at = move.to;
            else if (!move.parked.isEmpty() &&
                     FollowOneCloudMove(move.nid, move.hash, from, now(move.was), move.is_dir, root))
                at = now(move.was); // back where it was
            if (IsParkedName(GetOnlyFilename(at)))
                m_needCompare = true; // the next whole comparison moves it on from there
            if (move.is_dir)
                folderAt(move, from, at);
        }
        pending.swap(later);
        if (progress)
            continue;
        // Each waits for another: the first that waits for its target and has a local copy is
        // put aside, beside itself, so that every report of the watcher names a path of its own.
        // One whose copy is gone (renamed away here) cannot be: its rows would go over those of
        // the item that still stands at its target.
        const auto canPark = [&](const Move& move) {
            const QString at = now(move.was);
            QString local;
            QString parkedLocal;
            return move.forTarget && move.parked.isEmpty() && SafeDiskPath(at, local) && StampOf(local).Synced() &&
                   SafeDiskPath(ParkedPath(at), parkedLocal) && !StampOf(parkedLocal).exists;
        };
        const auto aside = std::find_if(pending.begin(), pending.end(), canPark);
        if (aside == pending.end()) {
            inOrder = false;
            continue;
        }
        const QString at = now(aside->was);
        const QString parked = ParkedPath(at);
        CoreDebug("[compare] cloud moved %s -> %s: put aside until its name is free", qUtf8Printable(at),
                  qUtf8Printable(aside->to));
        if (!FollowOneCloudMove(aside->nid, aside->hash, at, parked, aside->is_dir, root)) {
            inOrder = false;
            continue;
        }
        froms.erase(at);
        aside->parked = parked;
        if (aside->is_dir)
            folderAt(*aside, at, parked);
    }
    ClearMoveStep();
    return rowsChanged;
}

bool QCLocalStoreMgr::FollowOneCloudMove(const QString& nid, const QString& hash, const QString& from,
                                         const QString& to, bool isDir, const QString& root) {
    if (from == to)
        return true; // went along with its folder
    FILE_INFO row;
    const bool hasRow = QCSyncDB::GetFileInfo(from, row);
    // A file row without a node id is the node's only when it holds the node's content: a save
    // uploaded here after the node moved away made a new file at the old name, whose id is not
    // known yet.
    const bool another = !row.nid.isEmpty()
                             ? row.nid != nid
                             : !row.is_dir && !isDir && row.file_hash.compare(hash, Qt::CaseInsensitive) != 0;
    if (hasRow && another) {
        // What this device has there is another node's (it took the name here already).
        CoreDebug("[compare] cloud moved %s -> %s: another item is here", qUtf8Printable(from),
                  qUtf8Printable(to));
        return false;
    }
    QString oldLocal;
    QString newLocal;
    if (!SafeDiskPath(from, oldLocal) || !SafeDiskPath(to, newLocal))
        return false;
    // What the user asked to have here (the item, or a file below the folder) is the cloud's
    // item's, wherever the local copy ends up: the request goes along, or it names a path the
    // cloud no longer has.
    MoveRequests(GetDiskPath(from), GetDiskPath(to));
    oldLocal = RenamedHere(from, oldLocal);
    newLocal = RenamedHere(to, newLocal);
    const LocalStat here = StampOf(oldLocal);
    // A file that is not what its row says may hold the content of the node that has its name
    // now: a download of that node put it there, and a kill took the row it wrote. It is that
    // node's copy, never this node's to carry along (sent up from there, it would undo the move).
    if (hasRow && !row.is_dir && !isDir && here.is_file && !UnchangedSinceSync(oldLocal, here, row)) {
        const FILE_INFO* now = CloudFileAt(from);
        if (now && now->nid != nid && HoldsContent(oldLocal, here, now->file_hash)) {
            CoreDebug("[compare] cloud moved %s -> %s: the copy here is node %s's, now at the name",
                      qUtf8Printable(from), qUtf8Printable(to), qUtf8Printable(now->nid));
            return false;
        }
    }
    const bool caseOnly = from.compare(to, Qt::CaseInsensitive) == 0;
    if (!hasRow) {
        // A folder whose own row is missing (its files were fetched on request) still holds
        // synced rows below it; a file without a row is not the engine's to move.
        std::vector<QString> below;
        if (!isDir || !here.Synced() || !here.is_dir || !QCSyncDB::GetAllPath(below, from) || below.empty())
            return false;
        row.is_dir = true;
    }
    LocalStat there = StampOf(newLocal);
    FILE_INFO atTarget;
    // The local copy is at the new path already and the journal knows nothing there: the engine
    // followed this move before it was stopped, and the journal's part was not stored.
    const bool already = hasRow && !caseOnly && !here.exists && !here.denied && there.Synced() &&
                         there.is_dir == row.is_dir && !QCSyncDB::GetFileInfo(to, atTarget);
    // The user renamed the file away from there too (the cloud's move may be that very rename,
    // its reply lost): what stands at the old name now is another item (the other half of a
    // swap, say), which its own rename brings there. The rows follow the cloud, the disk stays as
    // the user left it, and the waiting rename goes on from the new name.
    if (hasRow && !already && !row.is_dir && here.exists && m_pending.RenamesAwayExactly(from)) {
        CoreDebug("[compare] cloud moved %s -> %s: renamed away here too, the rows follow", qUtf8Printable(from),
                  qUtf8Printable(to));
        FollowCloudMove(from, to, false);
        MoveJournalRows(nid, from, to, row.is_dir);
        return true;
    }
    const bool follows = !already && here.Synced() && here.is_dir == row.is_dir;
    // This device's own save at the target went into the node there (another device renamed it
    // there just before the save's commit): the target is the node's copy already, never to make
    // way, and what stands at the old name is an older version of the node.
    FILE_INFO targetRow;
    const bool targetIsNode = follows && !caseOnly && !row.is_dir && there.is_file && !hash.isEmpty() &&
                              QCSyncDB::GetFileInfo(to, targetRow) && !targetRow.is_dir &&
                              (targetRow.nid.isEmpty() || targetRow.nid == nid) &&
                              targetRow.file_hash.compare(hash, Qt::CaseInsensitive) == 0 &&
                              UnchangedSinceSync(newLocal, there, targetRow);
    if (targetIsNode)
        CoreDebug("[compare] cloud moved %s -> %s: the copy there holds the node's content", qUtf8Printable(from),
                  qUtf8Printable(to));
    if (follows && !caseOnly && there.exists && !targetIsNode) {
        MakeWayForCloudMove(to, newLocal, there);
        there = StampOf(newLocal);
    }
    const bool renamed = follows && (caseOnly || !there.exists) &&
                         SafePath::MakeFolders(root, GetParentPath(newLocal)) &&
                         RecordMoveStep(nid, from, to, row.is_dir, here) &&
                         SafePath::Rename(root, oldLocal, newLocal, false);
    const bool moved = already || renamed;
    CoreDebug("[compare] cloud moved %s -> %s: local copy %s", qUtf8Printable(from), qUtf8Printable(to),
              already ? "moved before"
              : moved ? "follows"
                      : "stays");
    if (renamed) {
        ExpectEcho(newLocal, here); // the watcher's report of it is the engine's own
        FollowReportsOfMove(oldLocal, newLocal);
        TestStep(IsParkedName(GetOnlyFilename(to))     ? "move parked"
                 : IsParkedName(GetOnlyFilename(from)) ? "move unparked"
                                                       : "local moved");
    }
    if (!moved && follows && there.exists && !row.is_dir &&
        RecordMoveStep(nid, from, QString(), false, here)) {
        // The file cannot follow, its target being taken: what the last sync left goes the way
        // of a copy the cloud no longer has there, and a change of this device's is kept as a
        // conflict copy, which goes up as a new file.
        if (UnchangedSinceSync(oldLocal, StampOf(oldLocal), row))
            MoveToTrash(oldLocal, from, TrashFolder());
        else
            MakeConflict(oldLocal);
        TestStep("made way");
    }
    const bool gone = !StampOf(oldLocal).exists;
    if (moved || gone)
        FollowCloudMove(from, to, moved);
    // Renamed here and not sent yet (the rename now goes from `to`): the rows go along, for the
    // rename to carry them to where the user put the item. Until it went, the index shows what is
    // below `to` not down: the next whole comparison shows it as it stands then. So do the rows
    // of an item moved within a folder deleted here and not sent yet: that delete takes what this
    // device knew there, and would keep whatever it finds without rows as come from elsewhere.
    const bool renamedHere = !moved && gone && m_pending.RenamedAwayFrom(to);
    const bool carried = renamedHere || (!moved && gone && m_pending.DeletedWith(from, to));
    if (carried) {
        CoreDebug("[compare] %s: %s here, its rows wait at %s", qUtf8Printable(from),
                  renamedHere ? "renamed" : "deleted", qUtf8Printable(to));
        m_needCompare = true;
    }
    if (!moved && !gone) {
        // Its rows stay with the copy (with a folder, so that nothing in it is taken for new): the
        // next cycle compares the whole tree and follows the move again once it can, or else
        // takes the copy as one the cloud no longer has there. Dropped, they would leave the copy
        // as nobody's at the old name, neither followed nor removed.
        m_needCompare = true;
    } else {
        MoveJournalRows(nid, from, moved || carried ? to : QString(), row.is_dir);
        if (renamedHere)
            RecordWaitingRename(from, to);
    }
    return moved;
}

void QCLocalStoreMgr::MakeWayForCloudMove(const QString& to, const QString& newLocal,
                                          const LocalStat& there) {
    // What stands at the target is this device's own (a file it made or changed, or one whose node
    // the cloud no longer has there): synced and unchanged it goes to the private trash, anything
    // else of the user's is kept as a conflict copy, which goes up as a new file. A folder with
    // synced rows stays: the deletion or move of its own node settles it.
    FILE_INFO row;
    const bool synced = QCSyncDB::GetFileInfo(to, row) && row.path == to && row.is_dir == there.is_dir;
    std::vector<QString> below;
    if (!there.Synced() || (there.is_dir && (synced || !QCSyncDB::GetAllPath(below, to) || !below.empty())))
        return;
    CoreDebug("[compare] %s makes way for the cloud's move", qUtf8Printable(to));
    if (synced && !RecordMoveStep(row.nid, to, QString(), false, there))
        return;
    const bool trashed =
        synced && UnchangedSinceSync(newLocal, there, row) && MoveToTrash(newLocal, to, TrashFolder(), there);
    if (!trashed && !MakeConflict(newLocal))
        return;
    TestStep("made way");
    if (synced)
        MoveJournalRows(row.nid, to, QString(), false);
}

bool QCLocalStoreMgr::CompareCloud(NodeMap& nodes, const std::map<QString, QString>& oldPaths,
                                   const NodeMap* changed) {
    // What cannot be seen in a folder that is not there must not drop the journal's rows.
    if (m_folderGone.load() || (!GetRootPath().isEmpty() && SyncFolderGone())) {
        EnterFolderGone();
        return false;
    }
    TakeBackFolder();
    FinishMoveStep(); // a step that a kill cut short: the journal matches the disk again first
    TakeBackWaitingRenames();
    // What the user renamed or deleted before the comparison (while the engine started, or while
    // it fetched) waits on the pending list first: a cloud move of its item carries the rename or
    // the delete along, never takes the file for gone.
    TakeInWatcherReports(kDrainMs);
    {
        std::unique_lock<std::shared_mutex> lock(m_userDetailLock);
        m_userDetail.count_node = quint32(nodes.size());
    }
    m_fetchedNodes = quint64(nodes.size());
    QElapsedTimer timer;
    timer.start();
    m_cloudCompared = false;
    m_cloudCheckDirty = false;
    QCSyncDB::BeginTransaction();

    const size_t unusable = CalcServerPaths(nodes);
    std::map<QString, FILE_INFO> db;
    std::map<QString, QString> moves = oldPaths;
    if (!changed) {
        // The tree before this listing may be unknown (a restart after a stop mid-cycle, or right
        // after the engine's own uploads): the journal's node ids tell what moved.
        QCSyncDB::GetAll(db);
        JournalMoves(nodes, db, moves);
    }
    UploadMoves(nodes, changed, db, moves);
    if (ApplyCloudMoves(nodes, moves) && !changed)
        QCSyncDB::GetAll(db);

    // The nodes to compare, with their journal rows and local entries.
    std::vector<NodeMap::iterator> work;
    std::map<QString, FILE_INFO> local;
    size_t journalFiles = 0;
    std::map<QString, FILE_INFO> orphans;
    QStringList unreadable; // folders whose contents cannot be seen: unknown, not absent
    // Whatever ends the comparison (a stop in the middle of it too) ends the refill it began.
    const auto refillEnd = qScopeGuard([this] { m_cache.EndRefill(); });
    if (!changed) {
        // Every item is stored again; until then the view thread and the window still find it.
        m_cache.BeginRefill();
        work.reserve(nodes.size());
        for (auto it = nodes.begin(); it != nodes.end(); ++it)
            work.push_back(it);
        for (const auto& row : db)
            journalFiles += row.second.is_dir ? 0 : 1;
        const QString root = GetRootPath();
        std::vector<FILE_INFO> shadowed;
        BuildLocalFileMap(local, root, root, false, &shadowed, &unreadable);
        // Of local names that differ only in letter case, the one the journal holds is the
        // cloud item's copy; a case twin held back never is.
        for (FILE_INFO& other : shadowed) {
            const QString key = other.path.toLower();
            FILE_INFO& kept = local[key];
            const auto row = db.find(key);
            if ((row != db.end() && row->second.path == other.path) ||
                (m_cache.IsCaseTwin(GetDiskPath(kept.path)) && !m_cache.IsCaseTwin(GetDiskPath(other.path))))
                std::swap(kept, other);
        }
    } else {
        // Only what the cycle changed: the changed nodes, the subtrees whose path changed, and the
        // rows of deleted nodes.
        std::vector<QString> movedFolders;
        std::vector<QString> goneFolders;
        std::vector<std::pair<QString, QString>> folderMoves; // old path, new path
        std::vector<std::pair<QString, QString>> goneNodes;   // node id, old path
        for (const auto& was : oldPaths) {
            const auto node = nodes.find(was.first);
            const QString now = node == nodes.end() ? QString() : node->second.path;
            if (was.second.isEmpty() || now == was.second)
                continue;
            QString oldLocal;
            if (SafeDiskPath(was.second, oldLocal))
                m_cache.Delete(oldLocal, true);
            if (node == nodes.end()) {
                goneFolders.push_back(was.second);
                goneNodes.emplace_back(was.first, was.second);
            } else if (node->second.is_dir && !now.isEmpty()) {
                movedFolders.push_back(now);
                folderMoves.emplace_back(was.second, now);
            }
        }
        // A node deleted below a folder that moved in the same changes: its rows went along with
        // the folder's (renamed or moved there before it was deleted, it still has its old name
        // here).
        for (const auto& [nid, was] : goneNodes) {
            const std::pair<QString, QString>* above = nullptr;
            for (const auto& move : folderMoves) {
                if (IsBelow(was.toLower(), move.first.toLower()) &&
                    (!above || move.first.size() > above->first.size()))
                    above = &move;
            }
            FILE_INFO row;
            const QString along = above ? above->second + was.mid(above->first.size()) : QString();
            if (!along.isEmpty() && QCSyncDB::GetFileInfo(along, row) && (row.nid.isEmpty() || row.nid == nid))
                goneFolders.push_back(along);
        }
        for (const QString& gone : PlacedDeletions(nodes, *changed, oldPaths)) {
            QString local;
            if (SafeDiskPath(gone, local))
                m_cache.Delete(local, true);
            goneFolders.push_back(gone);
        }
        std::sort(movedFolders.begin(), movedFolders.end());
        // The folders above a changed item: one made here for it (a file that came down on
        // request or followed a move into a folder held in part) gets its row, as the whole
        // comparison gives it, so that the cloud's deletion of the folder takes it here too.
        std::set<QString> above;
        for (const auto& change : *changed) {
            const auto node = nodes.find(change.first);
            if (node == nodes.end())
                continue;
            QString up = GetParentPath(node->second.path);
            while (up.size() > 1 && above.insert(up.toLower()).second)
                up = GetParentPath(up);
        }
        const auto rowless = [&](const FILE_INFO& node) {
            QString localPath;
            FILE_INFO row;
            return node.is_dir && !above.empty() && above.count(node.path.toLower()) != 0 &&
                   SafeDiskPath(node.path, localPath) && StampOf(localPath).is_dir &&
                   !QCSyncDB::GetFileInfo(node.path, row);
        };
        for (auto it = nodes.begin(); it != nodes.end(); ++it) {
            const QString& path = it->second.path;
            bool take = changed->count(it->first) > 0;
            for (size_t i = 0; !take && i < movedFolders.size(); ++i)
                take = IsBelow(path, movedFolders[i]);
            if (take || rowless(it->second))
                work.push_back(it);
        }
        // As the full comparison's scan sees it: never a link, nor what lies behind one.
        const auto takeLocal = [&](const QString& path, const QString& localPath) {
            const LocalStat here = StampOf(localPath);
            if (!here.Synced())
                return;
            FILE_INFO entry;
            entry.path = path;
            entry.is_dir = here.is_dir;
            entry.size = here.size;
            KeepStat(entry, here);
            local[entry.path.toLower()] = entry;
        };
        std::vector<QString> paths;
        for (const auto& it : work) {
            if (it->second.path.isEmpty())
                continue;
            paths.push_back(it->second.path);
            QString localPath;
            if (!SafeDiskPath(it->second.path, localPath))
                continue;
            if (Unreadable(localPath))
                unreadable.append(it->second.path);
            takeLocal(it->second.path, localPath);
        }
        for (const QString& gone : goneFolders) {
            paths.push_back(gone);
            QCSyncDB::GetAllPath(paths, gone);
        }
        QCSyncDB::GetFileInfos(paths, db);
        // A copy whose row holds the name in another letter case (saved here while the cloud's
        // node got its name elsewhere) is found by the row's name, as the full scan finds it: it
        // then takes the cloud's case instead of counting as gone.
        for (const auto& it : work) {
            const auto row = db.find(it->second.path.toLower());
            QString rowLocal;
            if (row != db.end() && row->second.path != it->second.path && !local.count(row->first) &&
                SafeDiskPath(row->second.path, rowLocal) && !Unreadable(rowLocal))
                takeLocal(row->second.path, rowLocal);
        }
        // A file of the user's own under a node's name in another letter case, with no row (made
        // here while another device made the cloud's): found as the full scan finds it, by one
        // listing of each folder concerned, so that it goes aside (CompareCloudFile) instead of
        // standing beside the cloud's copy under a second name.
        std::map<QString, std::set<QString>> unfound; // disk folder -> lower-cased names
        for (const auto& it : work) {
            const FILE_INFO& node = it->second;
            const QString key = node.path.toLower();
            QString localPath;
            if (!node.path.isEmpty() && !node.is_dir && !local.count(key) && !db.count(key) &&
                SafeDiskPath(node.path, localPath))
                unfound[GetParentPath(localPath)].insert(GetOnlyFilename(key));
        }
        for (const auto& [folder, names] : unfound) {
            std::map<QString, QStringList> found; // lower-cased name -> the names in any case
            for (const QString& name : NamesIgnoringCase(GetRootPath(), folder, names))
                found[name.toLower()] << name;
            for (const auto& [lower, here] : found) {
                if (here.size() == 1) { // two of them: case twins, of which the scan holds one back
                    const QString diskPath = MyCombinePath(folder, here.front());
                    takeLocal(GetVirtualPath(diskPath), diskPath);
                }
            }
        }
        // Rows of deleted nodes, unless a node holds their path now. A row of a node the tree still
        // holds is another item's that took the path: a folder renamed here onto the deleted one's
        // name (its rows moved there already) is not deleted with it.
        for (const QString& gone : goneFolders) {
            std::vector<QString> below{gone};
            QCSyncDB::GetAllPath(below, gone);
            for (const QString& path : below) {
                const auto row = db.find(path.toLower());
                if (row != db.end() && (row->second.nid.isEmpty() || nodes.count(row->second.nid) == 0))
                    orphans.insert(*row);
            }
        }
    }

    const auto unseen = [&unreadable](const QString& path) {
        for (const QString& folder : unreadable) {
            if (folder.isEmpty() || path.compare(folder, Qt::CaseInsensitive) == 0 ||
                (path.startsWith(folder, Qt::CaseInsensitive) && path.at(folder.size()) == QLatin1Char('/')))
                return true;
        }
        return false;
    };

    // And what changed before the disk was read: a file missing there because its user just
    // renamed or deleted it keeps its row for that rename or delete, never "not down" as if
    // deleted while the engine was down.
    TakeInWatcherReports(kDrainMs);
    JournalBatch journal;
    size_t counts[12] = {};
    std::map<QString, FILE_INFO> replaced; // rows of items the cloud replaced by another kind
    std::vector<FILE_INFO> kindChanges;
    TestStep("walk begun");
    for (const auto& entry : work) {
        FILE_INFO& node = entry->second;
        if (node.path.isEmpty())
            continue;
        node.attrs = 0;
        if (stoped())
            return false;
        QString localPath;
        if (!SafeDiskPath(node.path, localPath)) {
            CoreDebug("bad server path %s\n", qUtf8Printable(node.path));
            continue;
        }
        if (unseen(node.path)) {
            // What the engine cannot read keeps its rows, and nothing is fetched into it.
            m_cache.Update(localPath, node, FILE_STATUS_ERR, changed != nullptr, true, true, 0,
                           SYNC_ERROR::NoPerm);
            ++counts[FILE_STATUS_ERR];
            db.erase(node.path.toLower());
            orphans.erase(node.path.toLower());
            continue;
        }
        FollowCloudCase(node, localPath, local);
        QString reason;
        FILE_STATUS status;
        const auto here = local.find(node.path.toLower());
        if (here != local.end() && here->second.is_dir != node.is_dir) {
            local.erase(here);
            node.local_path = localPath;
            // Until the old item is settled; a change of this device's until it goes up.
            status =
                TakeKindChange(node, replaced, kindChanges) ? FILE_STATUS_NOT_DOWN : FILE_STATUS_CHECKING;
        } else if (node.is_dir) {
            status = CompareCloudDir(node, localPath, local, db, journal);
        } else {
            status = CompareCloudFile(node, localPath, reason, local, db, journal);
            if (status == FILE_STATUS_WAIT_DOWN)
                QueueCloudDownload(node, localPath);
            if (status != FILE_STATUS_SYNCED && status != FILE_STATUS_NOT_DOWN)
                m_cloudCheckDirty = true;
        }
        // Its arguments cost two conversions a node: only when the lines are on.
        if (!reason.isEmpty() && CoreLog::Enabled())
            CoreDebug("[compare] %s: %s", qUtf8Printable(node.path), qUtf8Printable(reason.trimmed()));
        ++counts[std::min<int>(status, 11)];
        m_cache.Update(localPath, node, status, changed != nullptr, true, true);
        db.erase(node.path.toLower());
        orphans.erase(node.path.toLower());
    }
    if (!changed) {
        ShowLocalFailures(local, unreadable);
        m_cache.EndRefill(); // what was not stored again is gone
    }
    journal.Flush();
    CoreDebug("[compare] journal: %lu rows in %lld ms", static_cast<unsigned long>(journal.Written()),
              static_cast<long long>(journal.Ms()));
    if (!changed)
        orphans.swap(db);
    if (unusable > 0)
        HoldOutOfSight(nodes, orphans);
    orphans.insert(replaced.begin(), replaced.end());
    for (auto it = orphans.begin(); it != orphans.end();) {
        QString localPath;
        const bool hidden = unseen(it->second.path) ||
                            (SafeDiskPath(it->second.path, localPath) && StampOf(localPath).denied);
        it = hidden ? orphans.erase(it) : std::next(it); // deleted in the cloud, kept here: unseen
    }
    CoreDebug("[compare] %s, %lu nodes of %lu in %lld ms: %lu synced, %lu not down, %lu to download, %lu "
              "checking, %lu err, %lu unusable",
              changed ? "changes" : "whole tree", static_cast<unsigned long>(work.size()),
              static_cast<unsigned long>(nodes.size()), static_cast<long long>(timer.elapsed()),
              static_cast<unsigned long>(counts[2]), static_cast<unsigned long>(counts[11]),
              static_cast<unsigned long>(counts[10]), static_cast<unsigned long>(counts[8]),
              static_cast<unsigned long>(counts[4]), static_cast<unsigned long>(unusable));

    if (changed && orphans.size() > kMassDeleteFloor)
        journalFiles = size_t(std::max<qint64>(0, QCSyncDB::FileCount()));
    ApplyCloudDeletions(orphans, journalFiles);
    // A kind change whose old item is held for the user waits for the answer with it.
    kindChanges.erase(std::remove_if(kindChanges.begin(), kindChanges.end(),
                                     [this](const FILE_INFO& node) { return CloudDeletionHeld(node.path); }),
                      kindChanges.end());
    SettleKindChanges(kindChanges, changed != nullptr);
    const bool committed = QCSyncDB::Commit();
    CompareCloudDeleteLocal(orphans);
    m_comparedOnce = true;
    ChangeStatus(LOCAL_STATUS_CHECK_CLOUD, true);
    m_view.FlushCurrentView(); // the shown folder lists the new state
    m_cloudCompared = true;
    // Requested items follow the cloud: they are checked again after every comparison.
    const auto requested = m_requestedDowns.GetAll();
    for (const auto& entry : requested) {
        CoreDebug("[UI] download resume %s", qUtf8Printable(entry.first));
        m_downRequests.Add(entry.second);
    }
    if (!requested.empty())
        CheckManualDownRequest();
    ExecDownloadTask();
    return committed;
}

void QCLocalStoreMgr::FollowCloudCase(const FILE_INFO& cloud, const QString& localPath,
                                      std::map<QString, FILE_INFO>& local) {
    const QString key = cloud.path.toLower();
    const auto found = local.find(key);
    if (found == local.end() || found->second.path == cloud.path)
        return;
    // The local copy has the cloud's name in another letter case (renamed so on another device).
    // It takes the cloud's case unless that name is taken here: the disk tells the two apart.
    const QString was = found->second.path;
    const QString oldLocal = GetDiskPath(was);
    const LocalStat here = StampOf(oldLocal);
    if (!here.Synced() || here.is_dir != cloud.is_dir || StampOf(localPath).exists)
        return;
    // A file this device never synced is its user's own, made while another device made the
    // cloud's: it keeps its name (the comparison keeps it beside the cloud's file as a conflict
    // copy), unless it holds the cloud's content. Never renamed into the other device's file.
    FILE_INFO row;
    const bool synced = !cloud.is_dir && QCSyncDB::GetFileInfo(was, row);
    if (!cloud.is_dir && !synced && !(here.size == cloud.size && HoldsContent(oldLocal, here, cloud.file_hash)))
        return;
    if (!SafePath::Rename(GetRootPath(), oldLocal, localPath, false))
        return;
    CoreDebug("[compare] %s follows the cloud's letter case: %s", qUtf8Printable(was), qUtf8Printable(cloud.path));
    ExpectEcho(localPath, here);
    // The index keeps a key's first letter case: its entries take the new one (the comparison
    // stores the item again), or what walks the index (a requested download) finds the old name.
    m_cache.Rename(oldLocal, localPath);
    found->second.path = cloud.path;
    if (!cloud.is_dir) {
        // The rename changed the file's status time: the comparison reads the stat it left.
        const LocalStat moved = StampOf(localPath);
        if (moved.is_file && moved.inode == here.inode)
            KeepStat(found->second, moved);
        if (synced) { // one key holds both cases: the row is rewritten
            row.path = cloud.path;
            row.name = cloud.name;
            row.local_path = localPath;
            QCSyncDB::UpdateFileInfo(row);
        }
        return;
    }
    QCSyncDB::RenameFolder(was, cloud.path, oldLocal, localPath);
    // The entries below went along.
    const QString below = key + QLatin1Char('/');
    for (auto it = local.lower_bound(below); it != local.end() && it->first.startsWith(below); ++it) {
        if (it->second.path.startsWith(was + QLatin1Char('/')))
            it->second.path = cloud.path + it->second.path.mid(was.size());
    }
}

FILE_STATUS QCLocalStoreMgr::CompareCloudFile(FILE_INFO& cloud, const QString& localPath, QString& reason,
                                              std::map<QString, FILE_INFO>& local,
                                              std::map<QString, FILE_INFO>& db, JournalBatch& journal) {
    const QString key = cloud.path.toLower();
    const auto row = db.find(key);
    const auto found = local.find(key);
    cloud.local_path = localPath;
    if (found == local.end()) {
        // The local copy is gone: the file is "not down" again. While its delete waits the row
        // stays: it tells the delete what this device synced.
        if (row == db.end())
            return FILE_STATUS_NOT_DOWN;
        if (!DeleteWaits(cloud.path)) {
            journal.Delete(cloud.path);
            return FILE_STATUS_NOT_DOWN;
        }
        return RenamedHereStatus(cloud, row->second, journal);
    }
    const FILE_INFO here = found->second;
    local.erase(found);
    const auto conflict = [&] {
        return MakeConflict(localPath) ? FILE_STATUS_NOT_DOWN : FILE_STATUS_ERR;
    };
    if (here.path != cloud.path && row == db.end()) {
        // The user's own file under the name in another letter case (FollowCloudCase left it): it
        // goes aside under its own name, and the cloud's file takes the name.
        reason = QStringLiteral("another file of the name in another letter case here. conflict");
        return MakeConflict(GetDiskPath(here.path)) ? FILE_STATUS_NOT_DOWN : FILE_STATUS_ERR;
    }
    const LocalStat disk = StatOfRecord(here);
    // The local copy holds the cloud's content (equal size and time prove nothing): the row keeps
    // the cloud's record with the stat of the copy, as after a download.
    const auto takeCloud = [&] {
        if (here.is_dir || here.size != cloud.size || !HoldsContent(localPath, disk, cloud.file_hash))
            return false;
        LocalStat left = disk;
        if (here.mtime != cloud.mtime) {
            const bool set = SafePath::SetTimes(GetRootPath(), localPath, cloud.mtime, cloud.mtime);
            const LocalStat now = StampOf(localPath);
            left = set && now.is_file && now.inode == disk.inode && now.size == disk.size ? now : LocalStat();
        }
        FILE_INFO kept = cloud;
        if (left.is_file) // else the row keeps no stat: the next look hashes the file
            KeepStat(kept, left);
        journal.Store(kept);
        return true;
    };
    if (row == db.end()) {
        if (takeCloud()) {
            reason = QStringLiteral("no db, file same");
            return FILE_STATUS_SYNCED;
        }
        reason = QStringLiteral("no db, file not same. conflict");
        return conflict();
    }
    const FILE_INFO& was = row->second;
    // Whether the local copy is what the last sync left, asked once (it may hash the file).
    int unchanged = -1;
    FILE_INFO restamped;
    const auto localUnchanged = [&] {
        if (unchanged < 0)
            unchanged = UnchangedSinceSync(localPath, disk, was, &restamped) ? 1 : 0;
        return unchanged == 1;
    };
    // A row without the cloud node's id (written before ids were kept, or by an upload) takes it;
    // one whose file needed its content read to be known unchanged takes the file's stat.
    const auto keepRow = [&] {
        if (was.nid != cloud.nid || !restamped.path.isEmpty()) {
            FILE_INFO kept = restamped.path.isEmpty() ? was : restamped;
            kept.nid = cloud.nid;
            journal.Store(kept);
        }
    };
    if (cloud.mtime == here.mtime && cloud.size == here.size && cloud.mtime == was.mtime &&
        cloud.version == was.version && localUnchanged()) {
        if ((here.attrs & 7u) != 0 && (cloud.attrs & 7u) == 0)
            reason = QStringLiteral("fix cloud attr bug");
        keepRow();
        return FILE_STATUS_SYNCED;
    }
    if (here.is_dir != was.is_dir) {
        // A row of the other kind, left by a kill before the journal took this file's upload,
        // say: a file holding the cloud's content is the cloud's file, nothing to keep aside.
        if (takeCloud()) {
            reason = QStringLiteral("a row of the other kind, file same");
            return FILE_STATUS_SYNCED;
        }
        const FILE_STATUS status = conflict();
        if (status == FILE_STATUS_NOT_DOWN)
            journal.Delete(cloud.path); // the row of the other kind goes with the copy
        return status;
    }
    if (was.mtime == cloud.mtime && was.version == cloud.version &&
        was.file_hash.compare(cloud.file_hash, Qt::CaseInsensitive) == 0) {
        reason = QStringLiteral("will be uploaded in next CompareOffline\n");
        keepRow();
        return FILE_STATUS_CHECKING;
    }
    if (localUnchanged()) {
        reason = QStringLiteral("down - cloud is new\n");
        return FILE_STATUS_WAIT_DOWN;
    }
    if (here.mtime == cloud.mtime && takeCloud()) {
        reason = QStringLiteral("cloud_local same\n");
        return FILE_STATUS_SYNCED;
    }
    reason = QStringLiteral("conflict\n");
    // Both sides changed: the save goes aside as a conflict copy, and the file this device held
    // comes down in its place, as after the upload's look. Left "not down", the user's file would
    // be gone from its name.
    return MakeConflict(localPath) ? FILE_STATUS_WAIT_DOWN : FILE_STATUS_ERR;
}

FILE_STATUS QCLocalStoreMgr::RenamedHereStatus(const FILE_INFO& cloud, const FILE_INFO& row,
                                               JournalBatch& journal) {
    // The user renamed or moved the item here (or a folder above it), and the rename waits to go
    // up: the copy stands at its new name, and the rename takes its index entry along. It is shown
    // synced while its row is the cloud's version; else the whole comparison after the rename
    // looks at it where it stands.
    QString nowLocal;
    const QString now = m_pending.AfterRenames(cloud.path);
    const LocalStat there =
        SamePath(now, cloud.path) || !SafeDiskPath(now, nowLocal) ? LocalStat() : StampOf(nowLocal);
    if (!there.Synced() || there.is_dir != cloud.is_dir)
        return FILE_STATUS_NOT_DOWN;
    if (cloud.is_dir ||
        (row.version == cloud.version && row.file_hash.compare(cloud.file_hash, Qt::CaseInsensitive) == 0)) {
        if (!cloud.is_dir && row.nid != cloud.nid) {
            FILE_INFO kept = row;
            kept.nid = cloud.nid;
            journal.Store(kept);
        }
        return FILE_STATUS_SYNCED;
    }
    m_needCompare = true;
    return FILE_STATUS_CHECKING;
}

FILE_STATUS QCLocalStoreMgr::CompareCloudDir(FILE_INFO& cloud, const QString& localPath,
                                             std::map<QString, FILE_INFO>& local,
                                             std::map<QString, FILE_INFO>& db, JournalBatch& journal) {
    const QString key = cloud.path.toLower();
    const auto row = db.find(key);
    const auto found = local.find(key);
    cloud.local_path = localPath;
    const auto store = [&] {
        if (row == db.end() || !SameJournalRow(row->second, cloud))
            journal.Store(cloud);
        return FILE_STATUS_SYNCED;
    };
    if (found != local.end()) { // a folder: another kind is a kind change, settled apart
        local.erase(found);
        return store();
    }
    if (StampOf(localPath).is_dir)
        return store();
    if (row != db.end() && row->second.is_dir && DeleteWaits(cloud.path) &&
        RenamedHereStatus(cloud, row->second, journal) == FILE_STATUS_SYNCED)
        return store();
    // Nothing here and no delete of it waits: the folder is "not down" again, as a file is. A row
    // left would read as a deletion of its user's just made, and no download would make the folder
    // again, one asked for included.
    if (row != db.end() && (!row->second.is_dir || !DeleteWaits(cloud.path)))
        journal.Delete(cloud.path);
    return FILE_STATUS_NOT_DOWN;
}

void QCLocalStoreMgr::ApplyCloudDeletions(const std::map<QString, FILE_INFO>& orphans, size_t journalFiles) {
    struct Trashed {
        const FILE_INFO* row;
        QString localPath;
        LocalStat seen; // the stat the decision saw
    };
    std::vector<Trashed> toTrash;
    std::vector<QString> rowsOnly;
    std::vector<const FILE_INFO*> folders;
    for (const auto& entry : orphans) {
        const FILE_INFO& row = entry.second;
        QString localPath;
        if (!SafeDiskPath(row.path, localPath)) {
            rowsOnly.push_back(row.path);
            continue;
        }
        if (row.is_dir) {
            folders.push_back(&row);
            continue;
        }
        // Below a folder renamed here whose rename waits, the copy stands under the new name:
        // with its row dropped it would stay there as nobody's, never sent, never removed.
        localPath = RenamedHere(row.path, localPath);
        const LocalStat here = StampOf(localPath);
        if (UnchangedSinceSync(localPath, here, row))
            toTrash.push_back({&row, localPath, here}); // unchanged since the last sync
        else
            rowsOnly.push_back(row.path); // changed here, or gone: the local side decides
    }
    quint32 maxCount = 0;
    {
        std::shared_lock<std::shared_mutex> lock(m_userDetailLock);
        maxCount = m_userDetail.max_del_count;
    }
    const size_t share = size_t(std::clamp(g_Config.max_del_share, 0, 100));
    // What the user answered is applied as answered, what waits for an answer waits on; the rest is
    // counted afresh.
    std::set<QString> fresh;
    for (const auto& deleted : toTrash) {
        const QString key = deleted.row->path.toLower();
        if (m_massDeleteConfirmed.count(key) == 0 && m_massDeleteKept.count(key) == 0 &&
            m_massDeleteHeld.count(key) == 0)
            fresh.insert(key);
    }
    const bool mass = fresh.size() > kMassDeleteFloor && ((maxCount > 0 && fresh.size() > maxCount) ||
                                                          fresh.size() * 100 > share * journalFiles);
    if (mass) {
        // Held until the user answers; the rest of the comparison is applied meanwhile.
        CoreDebug("[compare] %lu files deleted in the cloud of %lu: held until the user answers",
                  static_cast<unsigned long>(fresh.size()), static_cast<unsigned long>(journalFiles));
        m_massDeletePending = true;
        m_massDeleteHeld.insert(fresh.begin(), fresh.end());
    }
    if (m_massDeletePending) {
        bool shown = false;
        {
            std::lock_guard<std::mutex> lock(m_errorLock);
            shown = m_syncError.GetType() == quint32(SYNC_ERROR::MassDelete);
        }
        if (!shown) // also after a stop cleared it: the question is still open
            ErrorOnThread(SYNC_ERROR::MassDelete, MASS_DELETE::InCloud, QString(), nullptr);
    } else {
        m_massDeleteHeld.clear();
    }
    // The held files keep their rows and local copies, shown as they are, and so do the folders
    // above them.
    std::set<QString> holding;
    for (const QString& key : m_massDeleteHeld) {
        for (QString up = GetParentPath(key); up.size() > 1; up = GetParentPath(up))
            holding.insert(up);
    }
    const auto keepShown = [this](const FILE_INFO& row) {
        QString localPath;
        if (SafeDiskPath(row.path, localPath))
            m_cache.Update(localPath, row, FILE_STATUS_SYNCED, true, true, true);
    };
    for (auto it = folders.begin(); it != folders.end();) {
        const bool held = holding.count((*it)->path.toLower()) != 0;
        if (held)
            keepShown(**it);
        it = held ? folders.erase(it) : std::next(it);
    }
    for (auto it = toTrash.begin(); it != toTrash.end();) {
        const bool held = m_massDeleteHeld.count(it->row->path.toLower()) != 0;
        if (held)
            keepShown(*it->row);
        it = held ? toTrash.erase(it) : std::next(it);
    }
    // The files the user keeps: the local copies stay without rows, new files to send up again.
    for (auto it = toTrash.begin(); it != toTrash.end();) {
        const bool kept = m_massDeleteKept.count(it->row->path.toLower()) != 0;
        if (kept)
            rowsOnly.push_back(it->row->path);
        it = kept ? toTrash.erase(it) : std::next(it);
    }
    // Answered: applied now (the answer's comparison is one of the whole tree).
    m_massDeleteConfirmed.clear();
    m_massDeleteKept.clear();
    JournalBatch journal;
    const QString trash = toTrash.empty() && folders.empty() ? QString() : TrashFolder();
    for (const auto& [row, localPath, seen] : toTrash) {
        if (MoveToTrash(localPath, row->path, trash, seen))
            journal.Delete(row->path);
        // A file that could not be moved keeps its row: the next comparison tries again. One
        // changed since the check was kept as a conflict copy and keeps it too.
    }
    for (const QString& path : rowsOnly)
        journal.Delete(path);
    // Folders deepest first; one still holding anything stays where it is.
    std::vector<QString> kept;
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        QString localPath;
        SafeDiskPath((*it)->path, localPath);
        if (StampOf(localPath).is_dir && SafePath::IsEmptyFolder(GetRootPath(), localPath) &&
            !MoveToTrash(localPath, (*it)->path, trash) && SafePath::IsEmptyFolder(GetRootPath(), localPath)) {
            // Its files went to the trash before it, into a folder of its name there: the empty
            // folder itself holds nothing left to keep.
            ExpectEcho(localPath, LocalStat());
            SafePath::RemoveFolder(GetRootPath(), localPath);
        }
        if (StampOf(localPath).is_dir)
            kept.push_back(localPath);
        journal.Delete((*it)->path);
    }
    journal.Flush();
    // A folder kept for what the user has in it is made again in the cloud, as the next start
    // would: left without a row it would stay here as nobody's once the user moves that out.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        const QString cloudPath = GetVirtualPath(*it);
        if (!InParkedPath(cloudPath) && m_pending.FindPath(cloudPath) == m_pending.end())
            QueueFolderCreation(*it, false);
    }
    if (!orphans.empty())
        CoreDebug(
            "[compare] cloud deletions: %lu files to the trash, %lu rows dropped, %lu folders, %lu held",
            static_cast<unsigned long>(toTrash.size()), static_cast<unsigned long>(rowsOnly.size()),
            static_cast<unsigned long>(folders.size()), static_cast<unsigned long>(m_massDeleteHeld.size()));
}

bool QCLocalStoreMgr::CloudDeletionHeld(const QString& cloudPath) const {
    if (m_massDeleteHeld.empty())
        return false;
    const QString key = cloudPath.toLower();
    if (m_massDeleteHeld.count(key) != 0)
        return true;
    const QString below = key + QLatin1Char('/');
    const auto at = m_massDeleteHeld.lower_bound(below);
    return at != m_massDeleteHeld.end() && at->startsWith(below);
}

QString QCLocalStoreMgr::ConflictCopyName(const QString& localPath) {
    QString user;
    {
        std::shared_lock<std::shared_mutex> lock(m_userDetailLock);
        user = m_userDetail.name;
    }
    // The copy goes up as a new file: a name the cloud holds (as the index shows it, and on the
    // engine thread as its tree and its looks know it) is taken too.
    const auto taken = [this](const QString& candidate) {
        FileInfo entry;
        return m_cache.GetBaseInfo(candidate, entry) ||
               (IsEngineThread() && CloudNodeAt(GetVirtualPath(candidate)) != nullptr);
    };
    // Four hexadecimal digits of the device's id: another device of the user, saving in the same
    // second, names its copy otherwise.
    const QString mark = QString::fromLatin1(
        QCryptographicHash::hash(g_Config.devid.toUtf8(), QCryptographicHash::Sha1).toHex().left(4));
    return GetNewFileName(localPath, user, QStringLiteral("冲突"), g_Config.devid.isEmpty() ? QString() : mark,
                          taken);
}

bool QCLocalStoreMgr::MakeConflict(const QString& localPath, QString* copyPath) {
    const LocalStat here = StampOf(localPath);
    if (!here.exists) {
        CoreDebug("[Conflict] src not exists %s\n", qUtf8Printable(localPath));
        return true; // nothing there, or behind a link: nothing of the user's to keep
    }
    const QString target = ConflictCopyName(localPath);
    CoreDebug("[Conflict] rename %s -> %s\n", qUtf8Printable(localPath), qUtf8Printable(target));
    if (here.Synced()) {
        ExpectMoveAside(localPath); // the watcher's report of it is a new file, not a rename to send
        if (SafePath::Rename(GetRootPath(), localPath, target, false)) {
            if (copyPath)
                *copyPath = target;
            if (IsEngineThread())
                FollowRenameAside(localPath, target);
            return true; // the copy keeps the original's permissions
        }
        CoreDebug("[Conflict] rename failed, error %s\n", std::strerror(errno));
    } else {
        CoreDebug("[Conflict] %s is a link: left alone\n", qUtf8Printable(localPath)); // never moved
    }
    OnError(SYNC_ERROR::FileUsing, 0, localPath, nullptr);
    return false;
}

void QCLocalStoreMgr::FollowRenameAside(const QString& localPath, const QString& copy) {
    // The file set aside is what a rename of this device's, refused or not sent yet, put at the
    // name: the rename follows it, so that its node takes the copy's name. Sent to the old name,
    // it would take the name from the file that holds it now (the other device's, come down).
    // A save waiting at the name went aside with its file, whose report there is taken in as a new
    // file: left here, it would send what comes down into the name as a change of this device's.
    for (const PendingChanges::iterator it : m_pending.ItemsOfPath(GetVirtualPath(localPath))) {
        if (it->type == SYNC_CHANGE_MOD && !it->local.is_dir && it->src_path.isEmpty() && !Running(*it) &&
            it->path == localPath) {
            CoreDebug("[Conflict] the save of %s goes with its file to %s", qUtf8Printable(it->local.path),
                      qUtf8Printable(copy));
            m_pending.Erase(it);
        }
    }
    for (const PendingChanges::iterator it : m_pending.ItemsOfPath(GetVirtualPath(localPath))) {
        if (it->type != SYNC_CHANGE_REN || Running(*it) || it->path != localPath)
            continue;
        CoreDebug("[Conflict] the rename of %s follows its file to %s", qUtf8Printable(it->old_path),
                  qUtf8Printable(copy));
        it->path = copy;
        it->local.path = GetVirtualPath(copy);
        it->local.name = GetOnlyFilename(copy);
        m_pending.Touch(it);
    }
}

QString QCLocalStoreMgr::TrashFolder() const {
    return MyCombinePath(GetPrivateRoot(),
                         QStringLiteral("trash/") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
}

bool QCLocalStoreMgr::MoveToTrash(const QString& localPath, const QString& cloudPath, const QString& trashFolder) {
    return MoveToTrash(localPath, cloudPath, trashFolder, StampOf(localPath));
}

bool QCLocalStoreMgr::MoveToTrash(const QString& localPath, const QString& cloudPath,
                                  const QString& trashFolder, const LocalStat& seen) {
    const QString target = MyCombinePath(trashFolder, cloudPath);
    if (!SafePath::MakeFolders(GetRootPath(), GetParentPath(target))) {
        CoreDebug("[trash] no folder for %s", qUtf8Printable(target));
        return false;
    }
    return ReplaceUserFile(localPath, seen, QString(), target) == ReplaceResult::Done;
}
