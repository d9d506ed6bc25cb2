#pragma once
// The cloud as it is now, for the looks the engine takes before it acts on what the local side
// alone says (a delete, the commit of an upload): the tree this device holds with the changes
// fetched since over it. Used on the engine thread (it reads the engine's tree); the fetch runs
// on the pool.

#include "network/RequestRecords.h"
#include "sync/QCLocalStoreMgr.h"

#include <map>
#include <set>

class QCLocalStoreMgr::CloudNow {
public:
    CloudNow(const NodeMap& tree, const NodeMap& changed) : m_tree(tree), m_changed(changed) {}

    // A node's state now; null when it is deleted or unknown.
    const FILE_INFO* Node(const QString& nid) const {
        const auto now = m_changed.find(nid);
        if (now != m_changed.end())
            return now->second.status == 0 ? &now->second : nullptr;
        const auto was = m_tree.find(nid);
        return was == m_tree.end() ? nullptr : &was->second;
    }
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
        for (const auto& [nid, node] : m_tree) {
            const QString key = node.path.toLower();
            if (paths.count(key) != 0)
                ids[key] = nid;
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
    const NodeMap& m_tree;
    const NodeMap& m_changed;
};

// Every node changed in the cloud after the request's sync point, in its latest state, read
// without telling the engine (the regular fetch takes the changes in later, from the same point).
// Without a sync point the whole tree is listed: every node whose state differs from `tree`'s
// comes back, and those of `tree` gone as deleted. False when an exchange failed. Any thread.
bool FetchCloudChanges(const INCR_GLOBAL_REQ& request, const NodeMap& tree, NodeMap& changed);
