#pragma once
// The cloud as it is now, for the looks the engine takes before it acts on what the local side
// alone says (a delete, the commit of an upload): the tree this device holds with the changes
// fetched since over it (a node's newer state wins: a change fetched before the tree moved on may
// be older than the tree's). Used on the engine thread (it reads the engine's tree); the fetch
// runs on the pool.

#include "network/RequestRecords.h"
#include "sync/QCLocalStoreMgr.h"

#include <map>
#include <set>

class QCLocalStoreMgr::CloudNow {
public:
    // With the indexes of both maps, IdAt finds a path without a walk over either.
    CloudNow(const NodeMap& tree, const NodeMap& changed, const NodeIndex* treeIndex = nullptr,
             const NodeIndex* changedIndex = nullptr)
        : m_tree(tree), m_changed(changed), m_treeIndex(treeIndex), m_changedIndex(changedIndex) {}

    // A node's state now; null when it is deleted or unknown.
    const FILE_INFO* Node(const QString& nid) const {
        const FILE_INFO* held = TreeNode(nid);
        const auto now = m_changed.find(nid);
        if (now != m_changed.end() && (!held || now->second.nv >= held->nv))
            return now->second.status == 0 ? &now->second : nullptr;
        return held;
    }
    // The id of the node at the cloud path `path` now, letter case ignored; empty when there is
    // none. Needs the indexes.
    QString IdAt(const QString& path) const { return Resolve(path, false); }
    // Its cloud path now; empty when an ancestor is missing (or the parents make a cycle).
    QString PathOf(const QString& nid) const {
        QString path;
        QString id = nid;
        for (size_t depth = 0; id != QLatin1String("0") && !id.isEmpty(); ++depth) {
            const FILE_INFO* node = depth <= m_tree.size() + m_changed.size() ? Node(id) : nullptr;
            if (!node)
                return QString();
            path = QLatin1Char('/') + node->name + path;
            id = node->pid;
        }
        return path;
    }
    // For each of `paths` (lower-cased cloud paths): the id of the node the tree holds there, else
    // of a node among the changes that is there now.
    std::map<QString, QString> IdsAt(const std::set<QString>& paths) const {
        std::map<QString, QString> ids;
        if (paths.empty())
            return ids;
        if (m_treeIndex) {
            for (const QString& path : paths) {
                const QString nid = Resolve(path, true);
                if (!nid.isEmpty())
                    ids[path] = nid;
            }
        } else {
            for (const auto& [nid, node] : m_tree) {
                const QString key = node.path.toLower();
                if (paths.count(key) != 0)
                    ids[key] = nid;
            }
        }
        for (const auto& [nid, node] : m_changed) {
            if (node.status != 0)
                continue;
            const QString key = PathOf(nid).toLower();
            if (paths.count(key) != 0 && ids.count(key) == 0)
                ids[key] = nid;
        }
        return ids;
    }
    // The id of a node among the changes that is at `path` now; empty when none.
    QString ChangedAt(const QString& path) const {
        for (const auto& [nid, node] : m_changed) {
            if (node.status == 0 && PathOf(nid).compare(path, Qt::CaseInsensitive) == 0)
                return nid;
        }
        return QString();
    }
    const NodeMap& Tree() const { return m_tree; }
    const NodeMap& Changed() const { return m_changed; }
    // Whether two versions of a file hold the same content: by their hashes when both are known,
    // else by their versions.
    static bool SameContent(const FILE_INFO& a, const FILE_INFO& b) {
        if (a.size != b.size)
            return false;
        if (!a.file_hash.isEmpty() && !b.file_hash.isEmpty())
            return a.file_hash.compare(b.file_hash, Qt::CaseInsensitive) == 0;
        return a.version == b.version;
    }

private:
    const FILE_INFO* TreeNode(const QString& nid) const {
        const auto held = m_tree.find(nid);
        return held == m_tree.end() ? nullptr : &held->second;
    }
    // The node at `path` now, or as the tree holds it when `inTree`, found one name at a time.
    QString Resolve(const QString& path, bool inTree) const {
        QString id = QStringLiteral("0");
        for (const QString& name : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            QString next;
            for (const NodeIndex* index : {m_treeIndex, inTree ? nullptr : m_changedIndex}) {
                const std::vector<QString>* ids = index ? index->Under(id, name) : nullptr;
                for (size_t i = 0; ids && i < ids->size() && next.isEmpty(); ++i) {
                    const FILE_INFO* node = inTree ? TreeNode(ids->at(i)) : Node(ids->at(i));
                    if (node && node->name.compare(name, Qt::CaseInsensitive) == 0 &&
                        (node->pid == id || (CloudNode::IsRootId(node->pid) && CloudNode::IsRootId(id))))
                        next = ids->at(i);
                }
            }
            if (next.isEmpty())
                return QString();
            id = next;
        }
        return id == QLatin1String("0") ? QString() : id;
    }

    const NodeMap& m_tree;
    const NodeMap& m_changed;
    const NodeIndex* m_treeIndex;
    const NodeIndex* m_changedIndex;
};

// Every node changed in the cloud after the request's sync point, in its latest state, read
// without telling the engine (the regular fetch takes the changes in later, from the same point);
// `reached`, when given, gets the sync point the last page carried (the next look starts there).
// Without a sync point the whole tree is listed: every node whose state differs from `tree`'s
// comes back, and those of `tree` gone as deleted. False when an exchange failed. Any thread.
bool FetchCloudChanges(const INCR_GLOBAL_REQ& request, const NodeMap& tree, NodeMap& changed,
                       QString* reached = nullptr);
