// Journal rows that the cloud comparison settles beside its orphans (rows whose node the cloud no
// longer lists): rows it only cannot see.
//
// Out of sight: a node below a parent that the tree lacks, or in a cycle of parents, has no path,
// yet its rows are not deleted in the cloud. Only the rows at and below the folder that held it
// wait, not every deletion of the comparison.
//
// Threads: the engine thread, inside a comparison.
#include "sync/QCLocalStoreMgr.h"

#include "common/CoreLog.h"
#include "common/PathUtils.h"
#include "sync/CloudNodeNames.h"

#include <QHash>

#include <algorithm>
#include <set>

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
