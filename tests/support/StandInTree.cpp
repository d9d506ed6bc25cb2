#include "support/StandInTree.h"

// The state of the stand-in's cloud tree and the test API that changes it; the replies built
// from it are in StandInTreeReplies.cpp.
#include "support/StandInTree.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <tuple>
#include <vector>

namespace {

constexpr size_t kBlockSize = 524288; // the client's content-hash block

// What the service accepts as one name in a folder; the client trims blanks, so a name with
// blanks at either end would not come back as given.
bool IsPlainName(const std::string& name) {
    // A name fails when it is empty, "." or "..", holds a slash or NUL, or starts or ends in
    // whitespace; " a" and "a " are refused while "a b" passes.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && !std::isspace((unsigned char)name.front()) &&
           !std::isspace((unsigned char)name.back());
}

// "/a/b" into "/a" and "b", "/b" into "/" and "b".
bool SplitPath(const std::string& path, std::string& folder, std::string& name) {
    // The last slash splits; no slash means no path. "/a/" splits into "/a" and an empty name,
    // which the plain-name check refuses later.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return false;
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
    return true;
}

} // namespace

StandInTree::StandInTree() = default;

// Only nodes added afterwards take this enterprise and owner; nodes already in the tree keep
// theirs.
void StandInTree::setOwner(const std::string& eid, const std::string& qid) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_eid = eid;
    m_qid = qid;
}

// Returns the new node's id, or an empty string when the parent is missing or not a folder, or the
// name is not plain or is already taken there.
std::string StandInTree::addFolder(const std::string& path, unsigned mtime) {
    StandInNode node;
    node.isDir = true;
    node.mtime = node.ctime = mtime;
    std::lock_guard<std::mutex> lock(m_lock);
    return AddLocked(path, node);
}

std::string StandInTree::addFile(const std::string& path, unsigned long long size, const std::string& hash,
                                 unsigned mtime) {
    StandInNode node;
    node.size = size;
    node.hash = hash;
    node.mtime = node.ctime = mtime;
    std::lock_guard<std::mutex> lock(m_lock);
    return AddLocked(path, node);
}

// When the store keeps the bytes, its hash is used and `stored` is true; otherwise the hash is
// computed here and `stored` is false, so the node is listed with the hash but has no bytes to
// fetch.
std::string StandInTree::StoreContent(const std::string& bytes, bool& stored) {
    // Outside the tree's lock: a large file takes a while to hash and store.
    std::string hash = m_store.putContent(bytes);
    stored = !hash.empty();
    return stored ? hash : ContentHash(bytes);
}

std::string StandInTree::addFileBytes(const std::string& path, const std::string& bytes, unsigned mtime) {
    StandInNode node;
    node.size = bytes.size();
    node.hash = StoreContent(bytes, node.hasBytes);
    node.mtime = node.ctime = mtime;
    std::lock_guard<std::mutex> lock(m_lock);
    return AddLocked(path, std::move(node));
}

bool StandInTree::editFile(const std::string& path, unsigned long long size, const std::string& hash,
                           unsigned mtime) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Passes hasBytes false: after this edit the file has no stored bytes, whatever it had before,
    // so TouchLocked records no held content for it.
    return EditLocked(path, size, hash, mtime, false);
}

bool StandInTree::editFileBytes(const std::string& path, const std::string& bytes, unsigned mtime) {
    bool stored = false;
    const std::string hash = StoreContent(bytes, stored);
    std::lock_guard<std::mutex> lock(m_lock);
    return EditLocked(path, bytes.size(), hash, mtime, stored);
}

// Creates or overwrites a file as one change. The root and folders are refused; a missing file is
// created under an existing folder at version 1, and an existing one moves up one version.
std::optional<StandInNode> StandInTree::putFile(const std::string& path, unsigned long long size,
                                                const std::string& hash, unsigned ctime, unsigned mtime,
                                                unsigned attrs, bool hasBytes) {
    std::lock_guard<std::mutex> lock(m_lock);
    bool found = false;
    Id id = ResolveLocked(path, found);
    if (found && (id == 0 || m_nodes.at(id).isDir))
        return std::nullopt;
    if (!found) {
        StandInNode fresh;
        fresh.ctime = ctime;
        fresh.version = 0; // the edit below makes it 1
        const std::string nid = AddLocked(path, fresh);
        if (nid.empty())
            return std::nullopt;
        // AddLocked returns the new id as decimal text; it is parsed back to reach the node.
        id = std::strtoull(nid.c_str(), nullptr, 10);
        --m_version; // adding and filling it are one change
    }
    StandInNode& node = m_nodes.at(id);
    node.size = size;
    node.hash = hash;
    node.mtime = mtime;
    node.attrs = attrs;
    node.hasBytes = hasBytes;
    ++node.version;
    // With the decrement above, a new file costs one version, not two: from 10, AddLocked reaches
    // 11, the decrement returns to 10, this makes 11 again, and TouchLocked moves its change entry
    // to 11.
    ++m_version;
    TouchLocked(id, node);
    return node;
}

// Returns false for a missing path or the root.
bool StandInTree::remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_lock);
    return RemoveLocked(path, nullptr);
}

std::vector<std::pair<std::string, StandInNode>> StandInTree::removeSubtree(const std::string& path) {
    std::vector<std::pair<std::string, StandInNode>> removed;
    std::lock_guard<std::mutex> lock(m_lock);
    RemoveLocked(path, &removed);
    return removed;
}

// Removes the node at `path` with everything below it as one change; when `removed` is given it
// also receives each node with the path it had, the subtree's top first and each node after its
// parent.
bool StandInTree::RemoveLocked(const std::string& path,
                               std::vector<std::pair<std::string, StandInNode>>* removed) {
    bool found = false;
    const Id root = ResolveLocked(path, found);
    if (!found || root == 0)
        return false;
    // Raised before any node is touched, so every deleted node is stamped with the same new
    // version.
    ++m_version;
    // The whole subtree, each node once: a malformed subtree may hold a parent cycle.
    std::vector<Id> pending{root};
    std::set<Id> seen{root};
    std::vector<std::pair<Id, std::string>> order; // each node with its path, before any goes
    while (!pending.empty()) {
        const Id id = pending.back();
        pending.pop_back();
        std::string nodePath;
        // Paths are read in this first pass, while every ancestor is still in m_nodes; a node
        // whose path does not reach the root gets an empty one.
        if (removed && !PathLocked(id, nodePath))
            nodePath.clear();
        order.emplace_back(id, nodePath);
        const auto children = m_children.find(id);
        if (children != m_children.end()) {
            for (const auto& [name, child] : children->second) {
                if (seen.insert(child).second)
                    pending.push_back(child);
            }
        }
    }
    // Each node leaves the live map and its parent's child index, is marked deleted with status 1,
    // is stamped with the new version so the change listing reports it, and is kept in m_deleted.
    for (const auto& [id, nodePath] : order) {
        const auto it = m_nodes.find(id);
        StandInNode node = std::move(it->second);
        m_nodes.erase(it);
        UnindexLocked(node, id);
        node.status = 1;
        TouchLocked(id, node);
        if (removed)
            removed->emplace_back(nodePath, node);
        m_deleted.emplace(id, std::move(node));
    }
    // The child lists of the removed ids go last, once the walk above no longer needs them.
    for (const Id id : seen)
        m_children.erase(id);
    return true;
}

// Returns a copy of the new folder, or nothing on the same refusals as addFolder.
std::optional<StandInNode> StandInTree::makeFolder(const std::string& path, unsigned ctime, unsigned mtime,
                                                   unsigned attrs) {
    StandInNode node;
    node.isDir = true;
    node.ctime = ctime;
    node.mtime = mtime;
    node.attrs = attrs;
    std::lock_guard<std::mutex> lock(m_lock);
    const std::string nid = AddLocked(path, node);
    if (nid.empty())
        return std::nullopt;
    return m_nodes.at(std::strtoull(nid.c_str(), nullptr, 10));
}

std::optional<StandInNode> StandInTree::copy(const std::string& path, const std::string& folderPath,
                                             const std::string& newName) {
    std::lock_guard<std::mutex> lock(m_lock);
    bool found = false;
    bool folderFound = false;
    const Id source = ResolveLocked(path, found);
    const Id folder = ResolveLocked(folderPath, folderFound);
    // Refused: a missing source, the root as source, a missing or non-folder target, a target at
    // or below the source, and a new name that is not plain or is taken in the target in any
    // letter case.
    if (!found || source == 0 || !folderFound || (folder != 0 && !m_nodes.at(folder).isDir) ||
        InSubtreeLocked(folder, source) || !IsPlainName(newName) || TakenLocked(folder, newName, 0))
        return std::nullopt;
    // The whole copy is one change; every copied node carries this version.
    ++m_version;
    // Breadth first, each copied node under the copy of its parent; a copied id is never walked
    // again, so the walk ends even on a malformed subtree.
    std::vector<std::pair<Id, Id>> pending{{source, folder}}; // (original, parent of its copy)
    std::set<Id> seen{source};
    Id top = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
        const auto [original, parent] = pending[i];
        // Each copy starts as its original, keeping size, hash, times, owner and whether bytes are
        // stored; only the top takes the new name.
        StandInNode node = m_nodes.at(original);
        if (original == source)
            node.name = newName;
        node.nid = std::to_string(m_nextId++);
        node.pid = std::to_string(parent);
        // Each copy is a fresh file at version 1; InsertLocked records its content as held version
        // 1 when it has stored bytes.
        node.version = 1;
        node.isShare = node.isSync = node.isLink = false;
        const Id id = std::strtoull(node.nid.c_str(), nullptr, 10);
        InsertLocked(std::move(node));
        if (original == source)
            top = id;
        const auto children = m_children.find(original);
        if (children == m_children.end())
            continue;
        for (const auto& [name, child] : children->second) {
            // Children are queued with the id of their parent's copy, so each copy lands under it;
            // the check against `top` keeps the walk out of the fresh copy.
            if (child != top && seen.insert(child).second)
                pending.emplace_back(child, id);
        }
    }
    return m_nodes.at(top);
}

bool StandInTree::rename(const std::string& path, const std::string& newName) {
    std::lock_guard<std::mutex> lock(m_lock);
    bool found = false;
    const Id id = ResolveLocked(path, found);
    if (!found || id == 0 || !IsPlainName(newName))
        return false;
    StandInNode& node = m_nodes.at(id);
    // The same exact name is refused, but "a" to "A" passes: TakenLocked skips the node itself,
    // which the case-folded lookup would otherwise find.
    if (newName == node.name || TakenLocked(std::strtoull(node.pid.c_str(), nullptr, 10), newName, id))
        return false; // a change of letter case alone is a rename like any other
    // Unindexed before the name changes, since the child index is keyed by name. The placement
    // keeps the old name and parent under the version this rename is about to get.
    UnindexLocked(node, id);
    m_placements.push_back(Placement{m_version + 1, id, node.name, node.pid});
    node.name = newName;
    IndexLocked(node, id);
    ++m_version;
    TouchLocked(id, node);
    return true;
}

bool StandInTree::move(const std::string& path, const std::string& folderPath) {
    std::lock_guard<std::mutex> lock(m_lock);
    bool found = false;
    bool folderFound = false;
    const Id id = ResolveLocked(path, found);
    const Id folder = ResolveLocked(folderPath, folderFound);
    // InSubtreeLocked refuses the node itself and every folder below it as target.
    if (!found || id == 0 || !folderFound || (folder != 0 && !m_nodes.at(folder).isDir) ||
        InSubtreeLocked(folder, id))
        return false;
    StandInNode& node = m_nodes.at(id);
    // A move into the current parent is refused, as is a target already holding the name in any
    // letter case.
    if (std::strtoull(node.pid.c_str(), nullptr, 10) == folder || TakenLocked(folder, node.name, 0))
        return false; // the name is taken there, or the node is there already
    UnindexLocked(node, id);
    m_placements.push_back(Placement{m_version + 1, id, node.name, node.pid});
    node.pid = std::to_string(folder);
    IndexLocked(node, id);
    ++m_version;
    TouchLocked(id, node);
    return true;
}

// Raises the tree version with no node changed, so clients see newer versions that bring nothing.
void StandInTree::bumpVersion(unsigned by) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_version += by;
}

// With checks off, the name may be empty, hold a slash or repeat a sibling's name; only the parent
// must resolve to a folder.
std::string StandInTree::addUnchecked(const std::string& folderPath, const std::string& name, bool isDir) {
    StandInNode node;
    node.name = name;
    node.isDir = isDir;
    node.mtime = node.ctime = kStandInTime;
    std::lock_guard<std::mutex> lock(m_lock);
    return InsertUnderLocked(folderPath, node, false);
}

// Two folders, each the other's parent, added as one change; neither reaches the root, so the path
// walks below give up on them at their depth bound.
std::pair<std::string, std::string> StandInTree::addParentCycle(const std::string& nameX,
                                                                const std::string& nameY) {
    std::lock_guard<std::mutex> lock(m_lock);
    const Id x = m_nextId++;
    const Id y = m_nextId++;
    ++m_version;
    for (const auto& [id, name, parent] : {std::make_tuple(x, nameX, y), std::make_tuple(y, nameY, x)}) {
        StandInNode node;
        node.name = name;
        node.isDir = true;
        node.mtime = node.ctime = kStandInTime;
        node.nid = std::to_string(id);
        node.pid = std::to_string(parent);
        node.eid = m_eid;
        node.qid = node.owner = m_qid;
        InsertLocked(node);
    }
    return {std::to_string(x), std::to_string(y)};
}

std::string StandInTree::addOrphan(const std::string& name, bool isDir) {
    std::lock_guard<std::mutex> lock(m_lock);
    const Id missing = m_nextId++; // an id no node will ever have
    StandInNode node;
    node.name = name;
    node.isDir = isDir;
    node.mtime = node.ctime = kStandInTime;
    node.nid = std::to_string(m_nextId++);
    node.pid = std::to_string(missing);
    node.eid = m_eid;
    node.qid = node.owner = m_qid;
    ++m_version;
    return InsertLocked(node);
}

unsigned StandInTree::version() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_version;
}

unsigned StandInTree::nodeCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return unsigned(m_nodes.size());
}

// The node is copied under the lock and its bytes read from the store after, so a slow read holds
// no lock. The root itself is never returned.
std::optional<StandInNode> StandInTree::node(const std::string& path, bool withBytes) const {
    std::optional<StandInNode> copy;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        bool found = false;
        const Id id = ResolveLocked(path, found);
        if (!found || id == 0)
            return std::nullopt;
        copy = m_nodes.at(id);
    }
    if (withBytes)
        fillBytes(*copy);
    return copy;
}

// Leaves `bytes` empty for folders, for files without stored bytes, and when the store no longer
// has the hash.
void StandInTree::fillBytes(StandInNode& node) const {
    if (node.isDir || !node.hasBytes)
        return;
    std::optional<std::string> bytes = m_store.contentBytes(node.hash);
    if (bytes)
        node.bytes = std::move(*bytes);
}

// Only nodes whose path reaches the root through plain names appear, so orphans, parent cycles and
// oddly named unchecked nodes are left out; of two nodes with one path, only one is kept.
std::map<std::string, StandInNode> StandInTree::byPath() const {
    std::map<std::string, StandInNode> result;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::string path;
        for (const auto& [id, node] : m_nodes) {
            if (PathLocked(id, path))
                result.emplace(path, node);
        }
    }
    for (auto& [path, node] : result)
        fillBytes(node);
    return result;
}

// Collects each path the live node `nid` has had since tree version `version`: its path now, then
// again after undoing each later version's renames and moves, newest first. Example: "/a/y"
// renamed to "/a/x" at version 5, asked with version 3, gives {"/a/x", "/a/y"}. An id not live
// gives an empty set.
std::set<std::string> StandInTree::pathsSince(const std::string& nid, unsigned version) const {
    std::set<std::string> paths;
    std::lock_guard<std::mutex> lock(m_lock);
    const Id self = std::strtoull(nid.c_str(), nullptr, 10);
    if (m_nodes.count(self) == 0)
        return paths;
    std::map<Id, std::pair<std::string, std::string>> placed; // id -> (name, pid) then
    for (const auto& [id, node] : m_nodes)
        placed[id] = {node.name, node.pid};
    const auto pathThen = [&] {
        std::string path;
        Id at = self;
        // The bound stops a parent cycle; a path that never reaches the root adds nothing.
        for (size_t depth = 0; depth <= placed.size(); ++depth) {
            const auto it = placed.find(at);
            if (it == placed.end() || !IsPlainName(it->second.first))
                return;
            path.insert(0, "/" + it->second.first);
            if (it->second.second == "0") {
                paths.insert(path);
                return;
            }
            at = std::strtoull(it->second.second.c_str(), nullptr, 10);
        }
    };
    // Back from now, one version's renames and moves at a time.
    pathThen();
    // Placements are appended in version order, so walking back from the end meets the newest
    // first and stops at the first at or below `version`.
    for (auto it = m_placements.rbegin(); it != m_placements.rend() && it->version > version;) {
        const unsigned undone = it->version;
        for (; it != m_placements.rend() && it->version == undone; ++it) {
            // Placements of nodes no longer live are ignored.
            if (placed.count(it->id))
                placed[it->id] = {it->name, it->pid};
        }
        pathThen();
    }
    return paths;
}

// Tells whether node `nid` was `top` or lay below it at tree version `version`, walking parents as
// they stood then. Removed nodes take part with their last parent, so a node deleted since can
// still be placed.
bool StandInTree::withinAt(const std::string& nid, const std::string& top, unsigned version) const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::map<Id, std::string> parents; // id -> its parent's id then
    for (const auto* nodes : {&m_nodes, &m_deleted}) {
        for (const auto& [id, node] : *nodes)
            parents[id] = node.pid;
    }
    // Walking from the newest back, an id's oldest placement after `version` is written last, and
    // it holds the parent before that move, which is the parent at `version`.
    for (auto it = m_placements.rbegin(); it != m_placements.rend() && it->version > version; ++it)
        parents[it->id] = it->pid;
    std::string at = nid;
    // Reaching the root id "0" ends the walk with false.
    for (size_t depth = 0; depth <= parents.size() && at != "0"; ++depth) {
        if (at == top)
            return true;
        const auto it = parents.find(std::strtoull(at.c_str(), nullptr, 10));
        if (it == parents.end())
            return false;
        at = it->second;
    }
    return false;
}

// Today's live nodes with today's contents, each under the path its name and parents gave it at
// `version`; nodes added later are still included, removed ones are not.
std::map<std::string, StandInNode> StandInTree::byPathAt(unsigned version) const {
    std::map<std::string, StandInNode> result;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::map<Id, std::pair<std::string, std::string>> placed; // id -> (name, pid) then
        for (const auto& [id, node] : m_nodes)
            placed[id] = {node.name, node.pid};
        // As in withinAt, the last write for each id is its name and parent at `version`.
        for (auto it = m_placements.rbegin(); it != m_placements.rend() && it->version > version; ++it) {
            if (placed.count(it->id))
                placed[it->id] = {it->name, it->pid};
        }
        for (const auto& [id, node] : m_nodes) {
            std::string path;
            bool rooted = false;
            Id at = id;
            for (size_t depth = 0; depth <= placed.size() && !rooted; ++depth) {
                const auto it = placed.find(at);
                if (it == placed.end() || !IsPlainName(it->second.first))
                    break;
                path.insert(0, "/" + it->second.first);
                rooted = it->second.second == "0";
                at = std::strtoull(it->second.second.c_str(), nullptr, 10);
            }
            if (rooted)
                result.emplace(path, node);
        }
    }
    for (auto& [path, node] : result)
        fillBytes(node);
    return result;
}

// One entry for each file that ever held stored bytes, removed ones too; their path stays empty,
// as does one that does not reach the root. Bytes are read outside the lock, and a hash the store
// no longer has gives an empty string.
std::vector<StandInFileVersions> StandInTree::fileVersions() const {
    std::vector<std::pair<StandInFileVersions, std::vector<std::string>>> hashes;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& [id, versions] : m_versions) {
            StandInFileVersions file;
            file.nid = std::to_string(id);
            if (m_nodes.count(id) > 0 && !PathLocked(id, file.path))
                file.path.clear();
            std::vector<std::string> contents;
            for (const HeldContent& version : versions) {
                contents.push_back(version.hash);
                file.placed.push_back(version.placed);
            }
            hashes.emplace_back(std::move(file), std::move(contents));
        }
    }
    std::vector<StandInFileVersions> result;
    for (auto& [file, contents] : hashes) {
        for (const std::string& hash : contents)
            file.contents.push_back(m_store.contentBytes(hash).value_or(std::string()));
        result.push_back(std::move(file));
    }
    return result;
}

bool StandInTree::PlainName(const std::string& name) {
    return IsPlainName(name);
}

// SHA-1 of each block, the hex digests joined, then SHA-1 of the joined string. A 1,200,000-byte
// file gives blocks of 524288, 524288 and 151424 bytes, so three digests are hashed together; an
// empty input hashes an empty string.
std::string StandInTree::ContentHash(const std::string& bytes) {
    std::string digests;
    for (size_t offset = 0; offset < bytes.size(); offset += kBlockSize)
        digests += StandInSha1Hex(bytes.data() + offset, std::min(kBlockSize, bytes.size() - offset));
    return StandInSha1Hex(digests.data(), digests.size());
}

// The last component becomes the node's name, inserted with the name checks under the folder
// before it.
std::string StandInTree::AddLocked(const std::string& path, StandInNode node) {
    std::string folder;
    if (!SplitPath(path, folder, node.name))
        return std::string();
    return InsertUnderLocked(folder, std::move(node), true);
}

// Sets a fresh id, the parent's id and the tree's owner, and raises the version by one; an
// unchecked insert skips only the name checks, not the parent check.
std::string StandInTree::InsertUnderLocked(const std::string& folderPath, StandInNode node, bool checked) {
    bool found = false;
    const Id parent = ResolveLocked(folderPath, found);
    if (!found || (parent != 0 && !m_nodes.at(parent).isDir))
        return std::string();
    if (checked && (!IsPlainName(node.name) || TakenLocked(parent, node.name, 0)))
        return std::string();
    node.nid = std::to_string(m_nextId++);
    node.pid = std::to_string(parent);
    node.eid = m_eid;
    node.qid = node.owner = m_qid;
    ++m_version;
    return InsertLocked(std::move(node));
}

// The node's nid must already be set; it is stamped with the current version and entered in its
// parent's child index before it moves into m_nodes.
std::string StandInTree::InsertLocked(StandInNode node) {
    const Id id = std::strtoull(node.nid.c_str(), nullptr, 10);
    TouchLocked(id, node);
    IndexLocked(node, id);
    const std::string nid = node.nid;
    m_nodes.emplace(id, std::move(node));
    return nid;
}

bool StandInTree::EditLocked(const std::string& path, unsigned long long size, const std::string& hash,
                             unsigned mtime, bool hasBytes) {
    bool found = false;
    const Id id = ResolveLocked(path, found);
    if (!found || id == 0 || m_nodes.at(id).isDir)
        return false;
    StandInNode& node = m_nodes.at(id);
    node.size = size;
    node.hash = hash;
    node.mtime = mtime;
    node.hasBytes = hasBytes;
    ++node.version;
    ++m_version;
    TouchLocked(id, node);
    return true;
}

// Walks the child index from the root, one component at a time. "/" resolves to the root with
// `found` true; an empty or relative path, a non-plain component, a missing child or a final slash
// leaves `found` false.
StandInTree::Id StandInTree::ResolveLocked(const std::string& path, bool& found) const {
    found = false;
    if (path.empty() || path.front() != '/')
        return 0;
    Id current = 0;
    size_t start = 1;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string name = path.substr(start, end - start);
        const auto children = m_children.find(current);
        if (!IsPlainName(name) || children == m_children.end())
            return 0;
        // Names match without letter case, as the service finds them; the exact name first, else
        // the first of the others in byte order.
        const auto [first, last] = children->second.equal_range(name);
        auto child = last;
        for (auto it = first; it != last; ++it) {
            if (it->first == name) {
                child = it;
                break;
            }
            // Example: looking for "Doc" among "DOC" and "doc" with no exact match picks "DOC",
            // since 'D' sorts before 'd' in bytes.
            if (child == last || it->first < child->first)
                child = it;
        }
        if (child == last)
            return 0;
        current = child->second;
        start = end + 1;
        if (end + 1 == path.size())
            return 0; // a trailing slash
    }
    found = true;
    return current;
}

// Builds the path upward from `id`; false when an ancestor is missing, has a non-plain name, or
// the walk passes the bound.
bool StandInTree::PathLocked(Id id, std::string& path) const {
    path.clear();
    // A path has no more components than the tree has nodes; more means a parent cycle.
    for (size_t depth = 0; depth <= m_nodes.size(); ++depth) {
        const auto it = m_nodes.find(id);
        if (it == m_nodes.end() || !IsPlainName(it->second.name))
            return false;
        path.insert(0, "/" + it->second.name);
        if (it->second.pid == "0")
            return true;
        id = std::strtoull(it->second.pid.c_str(), nullptr, 10);
    }
    return false;
}

// True when any child of `folder` other than `except` has `name` under the index's order; `except`
// lets a node keep its own name in another letter case.
bool StandInTree::TakenLocked(Id folder, const std::string& name, Id except) const {
    const auto children = m_children.find(folder);
    if (children == m_children.end())
        return false;
    const auto [first, last] = children->second.equal_range(name);
    for (auto it = first; it != last; ++it) {
        if (it->second != except)
            return true;
    }
    return false;
}

// Compares byte by byte after tolower, so "Readme" and "README" are equivalent and neither sorts
// before the other.
bool StandInTree::FoldedLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower((unsigned char)x) < std::tolower((unsigned char)y);
    });
}

// True when `id` is `root` or has it as an ancestor; the walk stops at the root id 0, at a missing
// node, or at the depth bound against cycles.
bool StandInTree::InSubtreeLocked(Id id, Id root) const {
    for (size_t depth = 0; depth <= m_nodes.size() && id != 0; ++depth) {
        if (id == root)
            return true;
        const auto it = m_nodes.find(id);
        if (it == m_nodes.end())
            return false;
        id = std::strtoull(it->second.pid.c_str(), nullptr, 10);
    }
    return false;
}

// Moves the node's entry in the change list from its old version to the current one, so each node
// is listed once, at its latest change. For a file with stored bytes a new file version also
// appends its hash and the tree version as held content; renames and moves keep node.version and
// add nothing.
void StandInTree::TouchLocked(Id id, StandInNode& node) {
    m_changes.erase({node.nv, id});
    node.nv = m_version;
    m_changes.emplace(node.nv, id);
    if (node.isDir || !node.hasBytes)
        return;
    auto& versions = m_versions[id];
    if (versions.empty() || versions.back().version != node.version)
        versions.push_back({node.version, node.hash, m_version});
}

void StandInTree::IndexLocked(const StandInNode& node, Id id) {
    m_children[std::strtoull(node.pid.c_str(), nullptr, 10)].emplace(node.name, id);
}

// Erases only the entry with this id: one name may hold several nodes added unchecked, and the
// others must stay indexed.
void StandInTree::UnindexLocked(const StandInNode& node, Id id) {
    const auto children = m_children.find(std::strtoull(node.pid.c_str(), nullptr, 10));
    if (children == m_children.end())
        return;
    const auto [first, last] = children->second.equal_range(node.name);
    for (auto it = first; it != last; ++it) {
        if (it->second == id) {
            children->second.erase(it);
            return;
        }
    }
}
