// The cloud fetch: one cycle brings the engine's picture of the cloud tree up to date and hands it
// to the comparison.
//
//   no tree known:   Incr.getBgsp -> Incr.getGlobalNodes pages -> Incr.getIncrGlobal pages
//   tree known:      Incr.getIncrGlobal pages from the stored sync point
//
// Every request runs on the pool and its reply comes back as an event, so the engine thread never
// waits for an exchange. A step whose exchange fails or whose reply does not parse is sent again
// with the same cursors after 1 s, 2 s, 4 s ... at most 60 s of the core's clock; a page that
// arrives resets the pause. The tree stays in memory between cycles: the snapshot on disk is read
// only when the engine has none (after a start or a clear).
//
// The engine's own folder creations, renames and moves enter the tree as their replies come, so
// that a deletion another device makes below them is found where they are now. (An upload's
// commit names no node: the comparison finds the deletion of one by its parent and name.)
#include "sync/QCLocalStoreMgr.h"

#include "Database/NodeStorage.h"
#include "Database/QCGlobalConfig.h"
#include "Database/QCSyncDB.h"
#include "common/CommonDef.h"
#include "common/CoreLog.h"
#include "common/PathUtils.h"
#include "common/QCClock.h"
#include "network/QCRequestCommon.h"
#include "network/QCResponseCommon.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>

namespace {

constexpr qint64 kFetchFirstPauseMs = 1000;
constexpr qint64 kFetchLongestPauseMs = 60000;
// A cycle bringing fewer changed nodes compares only those.
constexpr size_t kIncrementalLimit = 5000;

} // namespace

int QCLocalStoreMgr::NodePageSize() {
    return g_Config.getallnodes_page > 0 ? g_Config.getallnodes_page : 2000;
}

void QCLocalStoreMgr::FetchForTests() {
    Post([this] { ReqGetAllNodes(false); }, false);
}

void QCLocalStoreMgr::ResetFetch() {
    m_treeIndex.Clear(); // the tree may change from here on
    m_fetchActive = false;
    m_fetchStep = nullptr;
    m_fetchCommand = 0;
    m_fetchRetryAtMs = -1;
    m_fetchPauseMs = kFetchFirstPauseMs;
}

void QCLocalStoreMgr::ClearNodeTree() {
    ResetFetch();
    // Kept for the comparison after the next whole listing: what moved meanwhile is found by it.
    if (!m_globalAck.nodes.empty())
        m_previousNodes.swap(m_globalAck.nodes);
    m_globalAck.Clear();
    m_globalAck.gsp.clear();
    m_globalAck.spnid.clear();
    m_incrAck.Clear();
    m_gsp.clear();
    m_treeLoaded = false;
    m_needCompare = true;
    m_comparedOnce = false;
    m_fetchedNodes = 0;
}

void QCLocalStoreMgr::SendFetchStep(int command, std::function<void()> step) {
    m_fetchCommand = command;
    m_fetchStep = step;
    m_fetchRetryAtMs = -1;
    RunOnPool(std::move(step));
}

void QCLocalStoreMgr::FetchFailed(int command, int kind, int code) {
    if (!m_fetchActive || command != m_fetchCommand || !m_fetchStep)
        return;
    m_fetchRetryAtMs = QCClock::NowMs() + m_fetchPauseMs;
    CoreDebug("[fetch] step %d failed (kind %d, code %d): again in %lld ms", command, kind, code,
              static_cast<long long>(m_fetchPauseMs));
    m_fetchPauseMs = std::min(m_fetchPauseMs * 2, kFetchLongestPauseMs);
}

void QCLocalStoreMgr::FetchStepSucceeded() {
    m_treeIndex.Clear(); // the step's reply changes the tree
    m_fetchPauseMs = kFetchFirstPauseMs;
    m_fetchRetryAtMs = -1;
    ErrorOnThread(SYNC_ERROR::OK, 0, QString(), nullptr); // the service answers again
    // So does a reply fault that a good reply has now disproved.
    bool cleared = false;
    {
        std::lock_guard<std::mutex> lock(m_errorLock);
        const quint32 kind = m_syncError.GetType();
        if (kind == quint32(SYNC_ERROR::XmlCorrupt) || kind == quint32(SYNC_ERROR::ServerProtocol) ||
            kind == quint32(SYNC_ERROR::ServerData)) {
            m_syncError.Clear();
            cleared = true;
        }
    }
    if (cleared)
        SendUserStatusChangeEvent();
}

void QCLocalStoreMgr::CheckFetchRetry() {
    if (!m_fetchActive || m_fetchRetryAtMs < 0 || QCClock::NowMs() < m_fetchRetryAtMs || !m_fetchStep)
        return;
    m_fetchRetryAtMs = -1;
    CoreDebug("[fetch] step %d sent again", m_fetchCommand);
    RunOnPool(m_fetchStep);
}

bool QCLocalStoreMgr::CheckGlobalNodesCache() {
    m_globalAck.nodes.clear();
    const QString& path = g_Config.nodes_path;
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        m_gsp.clear();
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    if (!NodeStorage::Load(m_gsp, path, m_globalAck.nodes)) {
        CoreDebug("[NodeStorage] load FAILED cost:%dms\n", int(timer.elapsed()));
        m_gsp.clear();
        return false;
    }
    CoreDebug("[NodeStorage] load gsp:%s count:%lu cost:%dms\n", qUtf8Printable(m_gsp),
              static_cast<unsigned long>(m_globalAck.nodes.size()), int(timer.elapsed()));
    return true;
}

void QCLocalStoreMgr::ReqGetAllNodes(bool fromComet) {
    m_nodeTimer.Reset();
    if (m_fetchActive) {
        if (m_fetchRetryAtMs < 0) {
            CoreDebug("[fetch] a cycle runs already");
            return;
        }
        // A cycle waits to send a failed step again: the new trigger sends it now.
        {
            std::lock_guard<std::mutex> lock(m_traceLock);
            m_trace.push_back(m_gsp.isEmpty() || m_fetchCommand != CMD::GetIncrGlobal ? kTraceFetchAll
                                                                                      : kTraceFetchChanges);
        }
        m_fetchRetryAtMs = -1;
        RunOnPool(m_fetchStep);
        return;
    }
    if (!m_treeLoaded || m_gsp.isEmpty()) {
        CheckGlobalNodesCache();
        m_treeLoaded = !m_gsp.isEmpty();
    }
    ResetFetch();
    m_fetchActive = true;
    {
        std::lock_guard<std::mutex> lock(m_traceLock);
        m_trace.push_back(m_gsp.isEmpty() ? kTraceFetchAll : kTraceFetchChanges);
    }
    quint32 userVersion = 0;
    {
        std::shared_lock<std::shared_mutex> lock(m_userDetailLock);
        userVersion = m_userDetail.version;
    }
    CoreDebug("ReqGetAllNodes [ver:%d] [bgsp:%s] [nodes:%lu] \n", int(userVersion), qUtf8Printable(m_gsp),
              static_cast<unsigned long>(m_globalAck.nodes.size()));
    QCRequestCommon* requests = QCRequestCommon::GetInstance();
    if (m_gsp.isEmpty()) {
        SendFetchStep(CMD::GetBgsp, [requests] { requests->DoGetBgsp(); });
        return;
    }
    m_incrAck.Clear();
    INCR_GLOBAL_REQ request;
    request.gsp = m_gsp;
    request.count = NodePageSize();
    request.from_comet = fromComet;
    request.uv = int(userVersion);
    SendFetchStep(CMD::GetIncrGlobal, [requests, request]() mutable { requests->DoGetIncrGlobal(request); });
}

void QCLocalStoreMgr::AckGetBgsp(QJsonValue& data) {
    if (!m_fetchActive || m_fetchCommand != CMD::GetBgsp)
        return; // a late reply of a cycle that ended
    QJsonObject object = data.toObject();
    const std::shared_ptr<BGSP_ACK> reply = data.isObject() ? QCResponseCommon().parseBgsp(object) : nullptr;
    if (!reply || reply->bgsp.isEmpty()) {
        CoreDebug("[error] get bgsp parse error");
        FetchFailed(CMD::GetBgsp, SYNC_ERROR::XmlCorrupt, 0);
        return;
    }
    FetchStepSucceeded();
    if (!m_globalAck.nodes.empty())
        m_previousNodes.swap(m_globalAck.nodes);
    m_globalAck.Clear();
    m_globalAck.ver = reply->ver;
    m_gsp = reply->bgsp;
    m_incrAck.Clear();
    m_fetchedNodes = 0;
    GLOBAL_NODES_REQ request;
    request.bgsp = m_gsp;
    request.gsp = m_gsp;
    request.count = NodePageSize();
    QCRequestCommon* requests = QCRequestCommon::GetInstance();
    SendFetchStep(CMD::GetGlobalNodes, [requests, request]() mutable { requests->DoGetGlobalNodes(request); });
}

void QCLocalStoreMgr::AckGetGlobalNodes(QJsonValue& data, unsigned int pageMax, bool fromComet) {
    if (!m_fetchActive || m_fetchCommand != CMD::GetGlobalNodes)
        return;
    QJsonObject object = data.toObject();
    const std::shared_ptr<GLOBAL_NODES_ACK> page =
        data.isObject() ? QCResponseCommon().parseGlobalNode(object) : nullptr;
    if (!page) {
        CoreDebug("[error] get global nodes parse error");
        FetchFailed(CMD::GetGlobalNodes, SYNC_ERROR::XmlCorrupt, 0);
        return;
    }
    FetchStepSucceeded();
    for (auto& node : page->nodes)
        m_globalAck.nodes[node.first] = node.second;
    m_fetchedNodes = quint64(m_globalAck.nodes.size());
    CoreDebug("page_ret =  %u , page_max = %u\n", page->retnum, pageMax);
    QCRequestCommon* requests = QCRequestCommon::GetInstance();
    if (page->retnum >= pageMax && pageMax > 0 && !page->gsp.isEmpty()) {
        ++m_incrAck.page_count;
        GLOBAL_NODES_REQ request;
        request.bgsp = m_gsp;
        request.gsp = page->gsp;
        request.spnid = page->spnid;
        request.count = int(pageMax);
        SendFetchStep(CMD::GetGlobalNodes, [requests, request]() mutable { requests->DoGetGlobalNodes(request); });
        return;
    }
    // The whole tree is in: the changes since the base sync point follow.
    m_incrAck.Clear();
    INCR_GLOBAL_REQ request;
    request.gsp = m_gsp;
    request.count = NodePageSize();
    request.from_comet = fromComet;
    request.uv = int(page->ver);
    SendFetchStep(CMD::GetIncrGlobal, [requests, request]() mutable { requests->DoGetIncrGlobal(request); });
}

void QCLocalStoreMgr::AckGetIncrGlobal(QJsonValue& data, unsigned int pageMax, bool fromComet) {
    if (!m_fetchActive || m_fetchCommand != CMD::GetIncrGlobal)
        return;
    QJsonObject object = data.toObject();
    const std::shared_ptr<INCR_GLOBAL_ACK> page = data.isObject() ? QCResponseCommon().parseIncrNode(object) : nullptr;
    if (!page) {
        CoreDebug("[error] get incr global nodes parse error");
        FetchFailed(CMD::GetIncrGlobal, SYNC_ERROR::XmlCorrupt, 0);
        return;
    }
    FetchStepSucceeded();
    for (auto& node : page->nodes) {
        auto held = m_incrAck.nodes.find(node.first);
        if (held != m_incrAck.nodes.end() && held->second.nv > node.second.nv)
            continue; // an older version of a node already seen in this cycle
        m_incrAck.nodes[node.first] = node.second;
    }
    if (m_incrAck.page_count == 0)
        m_incrAck.ver = page->ver;
    m_incrAck.ret_total += page->retnum;
    if (page->retnum >= pageMax && pageMax > 0 && !page->gsp.isEmpty()) {
        ++m_incrAck.page_count;
        INCR_GLOBAL_REQ request;
        request.gsp = page->gsp;
        request.spnid = page->spnid;
        request.count = int(pageMax);
        request.from_comet = fromComet;
        {
            std::shared_lock<std::shared_mutex> lock(m_userDetailLock);
            request.uv = int(m_userDetail.version);
        }
        QCRequestCommon* requests = QCRequestCommon::GetInstance();
        SendFetchStep(CMD::GetIncrGlobal, [requests, request]() mutable { requests->DoGetIncrGlobal(request); });
        return;
    }
    if (!page->gsp.isEmpty())
        m_gsp = page->gsp;
    if (m_incrVersion != page->ver)
        CoreDebug("version update incr %u -> %u\n", m_incrVersion, page->ver);
    m_incrVersion = page->ver;
    DoIncrGlobalFinish();
}

void QCLocalStoreMgr::DoIncrGlobalFinish() {
    ResetFetch();
    NodeMap changed;
    changed.swap(m_incrAck.nodes);
    // Where the changed nodes were before, so that local copies can follow a move.
    std::map<QString, QString> oldPaths;
    for (const auto& node : changed) {
        if (m_globalAck.nodes.count(node.first))
            oldPaths[node.first] = NodePath(m_globalAck.nodes, node.first);
    }
    for (auto& node : changed) {
        if (node.second.status != 0) {
            CoreDebug("Incr delete:%d name:%s", int(node.second.status), qUtf8Printable(node.second.name));
            m_globalAck.nodes.erase(node.first);
        } else {
            m_globalAck.nodes[node.first] = node.second;
        }
    }
    // After a whole listing the tree it replaced tells where moved and renamed nodes were; their
    // contents go along with them.
    for (const auto& was : m_previousNodes) {
        const auto now = m_globalAck.nodes.find(was.first);
        if (now != m_globalAck.nodes.end() &&
            (now->second.name != was.second.name || now->second.pid != was.second.pid))
            oldPaths[was.first] = NodePath(m_previousNodes, was.first);
    }
    m_previousNodes.clear();
    m_treeLoaded = true;
    m_fetchedNodes = quint64(m_globalAck.nodes.size());
    if (!m_needCompare && changed.empty()) {
        // A fetch that cut the cycle of a start short (a newer version heard meanwhile), or one
        // after a change seen while the cloud was checked, still owes the offline comparison: the
        // download phase's end leads on to it. Status 7 straight away would leave those files
        // unsent until the next start.
        FollowNodesSavedOver();
        ChangeStatus(m_offlineDue ? LOCAL_STATUS_CHECK_CLOUD : LOCAL_STATUS_OK, true);
        return;
    }
    // After the first comparison since the tree was loaded, a small change set is compared alone.
    const bool onlyChanges = !m_needCompare && m_comparedOnce && changed.size() < kIncrementalLimit;
    m_needCompare = false;
    TestStep("tree fetched");
    // The snapshot is stored only once the comparison has applied the tree (local copies moved,
    // the journal committed): until then the one on disk is the tree the journal matches, and a
    // start after a kill fetches the same changes again and follows them.
    if (!CompareCloud(m_globalAck.nodes, oldPaths, onlyChanges ? &changed : nullptr)) {
        m_needCompare = true;
        return;
    }
    TestStep("journal committed");
    FollowNodesSavedOver();
    QElapsedTimer timer;
    timer.start();
    bool decimal = false;
    m_gsp.toULongLong(&decimal, 10);
    if (!decimal) {
        // The snapshot keeps its sync point as a number; another cursor would come back as "0".
        CoreDebug("[NodeStorage] not saved: sync point %s is not a number", qUtf8Printable(m_gsp));
    } else if (NodeStorage::Save(m_gsp, g_Config.nodes_path, m_globalAck.nodes, !changed.empty())) {
        CoreDebug("[NodeStorage] save gsp:%s count:%lu, cost %d ms\n", qUtf8Printable(m_gsp),
                  static_cast<unsigned long>(m_globalAck.nodes.size()), int(timer.elapsed()));
    } else {
        CoreDebug("[NodeStorage] save FAILED gsp:%s count:%lu, cost %d ms\n", qUtf8Printable(m_gsp),
                  static_cast<unsigned long>(m_globalAck.nodes.size()), int(timer.elapsed()));
        // The next cycle fetches the tree whole.
        m_gsp.clear();
        m_treeLoaded = false;
        m_needCompare = true;
    }
}

bool QCLocalStoreMgr::ParentNodeId(const QString& path, QString& pid) {
    pid = QStringLiteral("0");
    const QString parent = GetParentPath(path);
    if (parent.isEmpty() || parent == QLatin1String("/"))
        return true;
    FileInfo entry;
    if (m_cache.GetBaseInfo(GetDiskPath(parent), entry) && entry.nid != 0) {
        pid = QString::number(entry.nid);
        return true;
    }
    // The index may not know the folder's node (made for a download, say): the tree's paths do.
    for (const auto& [nid, node] : m_globalAck.nodes) {
        if (node.is_dir && node.path.compare(parent, Qt::CaseInsensitive) == 0) {
            pid = nid;
            return true;
        }
    }
    return false;
}

void QCLocalStoreMgr::AddOwnNode(const FILE_INFO& record) {
    QString pid;
    if (!m_treeLoaded || record.nid.isEmpty() || !ParentNodeId(record.path, pid))
        return; // its place in the tree is not known: the next fetch brings it
    if (const auto known = m_globalAck.nodes.find(record.nid); known != m_globalAck.nodes.end()) {
        // A file the tree has elsewhere, where this device holds no copy of it (another device
        // moved it, and the copy came down at its new place before a fetch saw the move): the
        // tree takes it where its copy is, so that the next fetch follows its moves from there,
        // never from a name where another item of this device's stands now.
        FILE_INFO there;
        if (record.is_dir || known->second.is_dir || known->second.path.isEmpty() ||
            SamePath(known->second.path, record.path) ||
            (QCSyncDB::GetFileInfo(known->second.path, there) && there.nid == record.nid))
            return;
        FILE_INFO moved = known->second;
        moved.pid = pid;
        moved.name = GetOnlyFilename(record.path);
        moved.path = record.path;
        PutTreeNode(moved);
        return;
    }
    FILE_INFO node = record;
    node.pid = pid;
    node.status = 0;
    PutTreeNode(node);
}

void QCLocalStoreMgr::MoveOwnNode(const QString& from, const QString& to, const QJsonValue& reply) {
    // The node the reply names, else the one the index knows at the old path.
    QJsonObject object = reply.toObject();
    const std::shared_ptr<NODE_CHANGE_ACK> ack =
        object.isEmpty() ? nullptr : QCResponseCommon().parseCreateDir(object);
    QString nid = ack ? ack->nid : QString();
    FileInfo entry;
    if (nid.isEmpty() && m_cache.GetBaseInfo(GetDiskPath(from), entry) && entry.nid != 0)
        nid = QString::number(entry.nid);
    const auto node = m_treeLoaded ? m_globalAck.nodes.find(nid) : m_globalAck.nodes.end();
    QString pid = node == m_globalAck.nodes.end() ? QString() : node->second.pid;
    // The service renamed what it held at the old name, which the tree may know elsewhere (another
    // device moved it there just before): its place is not known here, the next fetch brings it.
    // Put under the old node's parent, it would hide where the tree had it, and the copy there
    // would never follow.
    if (node != m_globalAck.nodes.end() && !node->second.path.isEmpty() &&
        node->second.path.compare(from, Qt::CaseInsensitive) != 0)
        return;
    if (node == m_globalAck.nodes.end() ||
        (GetParentPath(from).compare(GetParentPath(to), Qt::CaseInsensitive) != 0 && !ParentNodeId(to, pid)))
        return; // not in the tree yet: its deletion is found by its parent and name
    FILE_INFO moved = node->second;
    moved.pid = pid;
    moved.name = GetOnlyFilename(to);
    moved.path = to; // and below it, the paths the last comparison gave
    if (ack)
        moved.nv = std::max(moved.nv, ack->nv);
    PutTreeNode(moved); // found under its new parent and name from here on
    const QString below = from + QLatin1Char('/');
    for (auto it = m_globalAck.nodes.begin(); moved.is_dir && it != m_globalAck.nodes.end(); ++it) {
        if (it->second.path.startsWith(below, Qt::CaseInsensitive))
            it->second.path = to + it->second.path.mid(from.size());
    }
}

void QCLocalStoreMgr::SetStepHookForTests(std::function<void(const char*)> hook) {
    std::lock_guard<std::mutex> lock(m_hookLock);
    m_stepHook = std::move(hook);
}

void QCLocalStoreMgr::TestStep(const char* step) {
    std::function<void(const char*)> hook;
    {
        std::lock_guard<std::mutex> lock(m_hookLock);
        hook = m_stepHook;
    }
    if (hook)
        hook(step);
}
