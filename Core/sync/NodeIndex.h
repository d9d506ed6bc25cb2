#pragma once
// The ids of cloud nodes by their parent's id and their name (letter case ignored, as the service
// compares names): a path is found from the root one name at a time, without a walk over every
// node. An entry may be stale (the node renamed, moved or deleted since it was put); whoever looks
// a path up checks each id against the node as it is now (CloudNow::IdAt). Engine thread.

#include "network/NodeRecords.h"
#include "sync/CloudNodeNames.h"

#include <QHash>
#include <QString>

#include <algorithm>
#include <vector>

class NodeIndex {
public:
    void Put(const QString& nid, const FILE_INFO& node) {
        std::vector<QString>& ids = m_ids[Key(node.pid, node.name)];
        if (std::find(ids.begin(), ids.end(), nid) == ids.end())
            ids.push_back(nid);
    }
    void Build(const NodeMap& nodes) {
        m_ids.clear();
        m_ids.reserve(int(nodes.size()));
        for (const auto& [nid, node] : nodes)
            Put(nid, node);
        m_built = true;
    }
    // Forgets every entry; a user of a built index builds it again first.
    void Clear() {
        m_ids.clear();
        m_built = false;
    }
    bool Built() const { return m_built; }
    // The ids put under the folder `pid` with the name `name`; null when none.
    const std::vector<QString>* Under(const QString& pid, const QString& name) const {
        const auto found = m_ids.constFind(Key(pid, name));
        return found == m_ids.constEnd() ? nullptr : &found.value();
    }

private:
    static QString Key(const QString& pid, const QString& name) {
        return (CloudNode::IsRootId(pid) ? QStringLiteral("0") : pid) + QLatin1Char('/') + name.toLower();
    }

    QHash<QString, std::vector<QString>> m_ids;
    bool m_built = false;
};
