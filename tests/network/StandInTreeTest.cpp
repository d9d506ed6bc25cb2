// The stand-in's cloud tree driven by the real API client: the node lists go out through the
// request builders and come back through the parsers, paged and continued as the engine does, and
// what the client then holds equals the stand-in's tree.
#include "ApiTestSupport.h"

#include "Database/QCGlobalConfig.h"
#include "common/CommonDef.h"
#include "common/Hash.h"
#include "network/QCRequestCommon.h"
#include "network/QCResponseCommon.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QJsonDocument>

#include <set>

namespace {

// Every request in these tests is built, looked up and cancelled through this one shared instance,
// so the ids that Consume and ChangesErrno use are its ids.
QCRequestCommon& Requests() {
    return *QCRequestCommon::GetInstance();
}

QString S(const std::string& text) {
    return QString::fromStdString(text);
}


// What the comparison reads of a node, by path: the client's view and the stand-in's must agree.
using Summary = std::map<std::string, std::string>;

// Folds every compared field into one string, so two summaries are equal only when id, kind, size,
// hash, mtime and version all match; nid "5", a file of 1000 bytes with hash h, mtime 7 and
// version 1 gives "5 file 1000 h 7 v1".
std::string Describe(const std::string& nid, bool dir, unsigned long long size, const std::string& hash,
                     unsigned mtime, unsigned version) {
    return nid + (dir ? " dir " : " file ") + std::to_string(size) + " " + hash + " " +
           std::to_string(mtime) + " v" + std::to_string(version);
}

Summary Summarise(const std::map<std::string, StandInNode>& tree) {
    Summary summary;
    for (const auto& [path, node] : tree)
        summary[path] = Describe(node.nid, node.isDir, node.size, node.hash, node.mtime, node.version);
    return summary;
}

// Paths are built from the parent ids, as the comparison builds them.
Summary Summarise(const NodeMap& nodes) {
    Summary summary;
    for (const auto& [nid, node] : nodes) {
        std::string path;
        const FILE_INFO* at = &node;
        // Climbs the parent links, putting each name in front: "f.txt" under "d0", whose pid is
        // "0", gives "/d0/f.txt". The bound of nodes.size() steps ends a parent cycle, and a pid
        // missing from the map ends the climb, so an orphan is keyed by its own name alone.
        for (size_t depth = 0; at && depth <= nodes.size(); ++depth) {
            path.insert(0, "/" + at->name.toStdString());
            const auto parent = nodes.find(at->pid);
            at = at->pid == QLatin1String("0") || parent == nodes.end() ? nullptr : &parent->second;
        }
        // Two nodes that build the same path share one key; the one written later replaces the
        // other.
        summary[path] = Describe(nid.toStdString(), node.is_dir, node.size, node.file_hash.toStdString(),
                                 node.mtime, node.version);
    }
    return summary;
}

class StandInTreeTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        ASSERT_FALSE(LogInToStandIn().isEmpty());
    }

    StandInTree& tree() { return api->tree(); }

    // Plays the engine thread for the announced reply of `id`: the one call the engine received.
    RecordingResponseHandler::RecordedCall Consume(int command, unsigned int id) {
        // An id of 0 means no request was made, and the checks below would then compare against
        // nothing.
        EXPECT_NE(id, 0u);
        // Exactly one processing event, for this command and id, must have been queued; any other
        // event queued alongside it fails the test.
        EXPECT_EQ(engine.TakeProcEvents(), (std::vector<std::pair<int, unsigned int>>{{command, id}}));
        // The reply is parsed on this thread, as the engine thread would parse it, and the handler
        // call it produces is recorded by `engine`.
        QCRequestCommon::ParseResponse(command, id, Requests().GetRequestByID(id));
        // Releases the request, so GetRequestByID no longer returns it after this point.
        Requests().CancelTask(id);
        const auto calls = engine.TakeCalls();
        EXPECT_EQ(calls.size(), 1u);
        // With no recorded call, an empty one is returned, so callers check an empty name and
        // empty data instead of reading past the end.
        return calls.empty() ? RecordingResponseHandler::RecordedCall() : calls.front();
    }
    // Fails the test when the reply went to another handler (for example OnRequestFailed), and
    // returns the payload that handler got.
    QJsonObject Data(int command, unsigned int id, const char* handler) {
        const auto call = Consume(command, id);
        EXPECT_EQ(call.name, QLatin1String(handler));
        return call.data.toObject();
    }

    // One listing page: `bgsp` stays the base sync point of the whole walk, while `gsp` and
    // `spnid` are the cursor of the page asked for.
    std::shared_ptr<GLOBAL_NODES_ACK> ListingPage(const QString& bgsp, const QString& gsp,
                                                  const QString& spnid, int count) {
        GLOBAL_NODES_REQ request{bgsp, gsp, spnid, count};
        QJsonObject data =
            Data(CMD::GetGlobalNodes, Requests().DoGetGlobalNodes(request), "AckGetGlobalNodes");
        return parser.parseGlobalNode(data);
    }
    std::shared_ptr<INCR_GLOBAL_ACK> ChangesPage(const QString& gsp, const QString& spnid, int count) {
        INCR_GLOBAL_REQ request{gsp, spnid, count, false, int(tree().version())};
        QJsonObject data = Data(CMD::GetIncrGlobal, Requests().DoGetIncrGlobal(request), "AckGetIncrGlobal");
        return parser.parseIncrNode(data);
    }

    // The whole listing as the engine walks it, into `nodes`; the base sync point, and each
    // page's node count in `retnums`.
    QString FetchAll(int count, NodeMap& nodes, std::vector<quint32>& retnums) {
        QJsonObject data = Data(CMD::GetBgsp, Requests().DoGetBgsp(), "AckGetBgsp");
        const QString bgsp = parser.parseBgsp(data)->bgsp;
        // The first page starts at the base sync point with an empty spnid.
        QString gsp = bgsp;
        QString spnid;
        for (int guard = 0; guard < 1000; ++guard) {
            const auto page = ListingPage(bgsp, gsp, spnid, count);
            retnums.push_back(page->retnum);
            // Every node served on a page is either parsed or counted as bad, so the two together
            // equal the page's retnum.
            EXPECT_EQ(page->nodes.size() + page->bad_nodes, size_t(page->retnum));
            nodes.insert(page->nodes.begin(), page->nodes.end());
            // A short page ends the walk, and so does a full page without a cursor: 4000 nodes in
            // pages of 2000 come as exactly {2000, 2000}, so the second page must carry an empty
            // gsp.
            if (page->retnum < quint32(count) || page->gsp.isEmpty())
                break;
            gsp = page->gsp;
            spnid = page->spnid;
        }
        return bgsp;
    }
    // The changes after `gsp` merged into `nodes` (status 1 erases), as the engine merges them;
    // the new sync point. `changed` gets every node of the pages, `pages` their number.
    QString FetchChanges(QString gsp, int count, NodeMap& nodes, NodeMap* changed = nullptr,
                         int* pages = nullptr) {
        QString spnid;
        for (int guard = 0; guard < 1000; ++guard) {
            const auto page = ChangesPage(gsp, spnid, count);
            EXPECT_EQ(page->ver, tree().version());
            if (pages)
                ++*pages;
            // Changes are applied in page order, so a node changed on a later page overwrites what
            // an earlier page said of it.
            for (const auto& [nid, node] : page->nodes) {
                if (node.status != 0)
                    nodes.erase(nid);
                else
                    nodes[nid] = node;
                if (changed)
                    (*changed)[nid] = node;
            }
            // The cursor is advanced before the end test, so the returned sync point is the last
            // page's own, not the one it was asked from.
            gsp = page->gsp;
            spnid = page->spnid;
            if (page->retnum < quint32(count) || page->gsp.isEmpty())
                break;
        }
        // The last page of changes must still carry a sync point; a walk that ends on an empty gsp
        // fails here.
        EXPECT_FALSE(gsp.isEmpty());
        return gsp;
    }
    // The errno of the reply to `request` of "Incr.getIncrGlobal"; the request is released.
    int ChangesErrno(const INCR_GLOBAL_REQ& request) {
        // The request goes out as a copy of its own, leaving the caller's request as it was.
        INCR_GLOBAL_REQ copy = request;
        const unsigned int id = Requests().DoGetIncrGlobal(copy);
        // The queued event is dropped, because the reply is read straight from the client here
        // rather than through the parser.
        engine.TakeProcEvents();
        const QSharedPointer<NetworkClient> client = Requests().GetRequestByID(id);
        // The errno is taken from the raw reply body; a missing client or a reply without "errno"
        // both give -1.
        const int result = client ? QJsonDocument::fromJson(client->responseBody())
                                        .object()
                                        .value(QLatin1String("errno"))
                                        .toInt(-1)
                                  : -1;
        Requests().CancelTask(id);
        // Drops whatever the cancelled request left for the engine, so the next Consume sees only
        // its own call.
        engine.TakeCalls();
        return result;
    }

    // `count` nodes: folders "/d<i>" of up to 99 files "/d<i>/f<j>.txt".
    void Build(int count) {
        // Each round adds one folder and then up to 99 files, so each folder holds 100 nodes:
        // Build(600) makes /d0 to /d5 full, and Build(5) makes /d0 with f0.txt to f3.txt. File j
        // has size 1000 + j, and its hash is that of its path text.
        for (int i = 0; count > 0; ++i) {
            const std::string folder = "/d" + std::to_string(i);
            ASSERT_FALSE(tree().addFolder(folder).empty());
            --count;
            for (int j = 0; j < 99 && count > 0; ++j, --count) {
                const std::string name = folder + "/f" + std::to_string(j) + ".txt";
                ASSERT_FALSE(tree().addFile(name, 1000 + j, StandInTree::ContentHash(name)).empty());
            }
        }
    }

    QCResponseCommon parser;
};

struct ListingCase {
    const char* name;
    int nodes;
    int count;
    // The expected retnum of each listing page, in order.
    std::vector<quint32> retnums;
};

class ListingTest : public StandInTreeTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(ListingTest, TheWholeTreeComesInPagesAndEqualsTheStandInsTree) {
    const ListingCase& c = GetParam();
    Build(c.nodes);
    NodeMap nodes;
    std::vector<quint32> retnums;
    const QString bgsp = FetchAll(c.count, nodes, retnums);
    EXPECT_EQ(retnums, c.retnums);
    EXPECT_EQ(Summarise(nodes), Summarise(tree().byPath()));
    EXPECT_EQ(api->calls("Incr.getGlobalNodes").size(), c.retnums.size());

    // Nothing changed since the base sync point: one empty page of changes, and a new sync point.
    int pages = 0;
    NodeMap changed;
    const QString gsp = FetchChanges(bgsp, c.count, nodes, &changed, &pages);
    EXPECT_EQ(pages, 1);
    EXPECT_TRUE(changed.empty());
    // Even with nothing changed, the changes reply hands out a sync point different from the base
    // one.
    EXPECT_NE(gsp, bgsp);

    QJsonObject detail =
        Data(CMD::GetUserDetail, Requests().DoGetUserDetail(false, true), "AckGetUserDetail");
    // The account's node count is the number of nodes Build added.
    EXPECT_EQ(parser.parseUserDetail(detail)->count_node, quint32(c.nodes));
    EXPECT_EQ(parser.parseUserDetail(detail)->version, quint32(c.nodes)); // one change per node added
}

INSTANTIATE_TEST_SUITE_P(
    Trees, ListingTest,
    ::testing::Values(ListingCase{"Nodes4500InPagesOf2000", 4500, 2000, {2000, 2000, 500}},
                      ListingCase{"ExactlyTwoPages", 4000, 2000, {2000, 2000}},
                      ListingCase{"Nodes20000", 20000, 2000, std::vector<quint32>(10, 2000)},
                      ListingCase{"Empty", 0, 2000, {0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StandInTreeTest, ChangesAfterTheCursorComeOnceEachInTheirLatestState) {
    Build(600); // /d0 .. /d5
    NodeMap nodes;
    std::vector<quint32> retnums;
    // Lists the tree and then takes the changes up to now, so `gsp` stands after the build and the
    // edits below are all that follow it.
    QString gsp = FetchChanges(FetchAll(2000, nodes, retnums), 2000, nodes);
    const unsigned before = tree().version();

    ASSERT_TRUE(tree().editFile("/d0/f1.txt", 7, "abc", kStandInTime + 60));
    ASSERT_TRUE(tree().editFile("/d0/f1.txt", 8, "abcd", kStandInTime + 120)); // the node comes once
    ASSERT_TRUE(tree().remove("/d1"));                                         // 100 nodes
    ASSERT_TRUE(tree().rename("/d2", "d2x"));
    ASSERT_TRUE(tree().move("/d3/f0.txt", "/"));
    ASSERT_FALSE(tree().addFileBytes("/d3/f0.txt", "x").empty());
    // Six changes: two edits, one removal, one rename, one move and one add.
    EXPECT_EQ(tree().version(), before + 6);
    // The refused operations that follow must leave the version where it was.
    EXPECT_FALSE(tree().move("/d5", "/d4/f0.txt")) << "into a file";
    EXPECT_FALSE(tree().move("/d4/f1.txt", "/d5")) << "a name taken";
    EXPECT_FALSE(tree().move("/d2x", "/d2x")) << "into itself";
    EXPECT_FALSE(tree().rename("/d5", "d4")) << "a name taken";
    EXPECT_EQ(tree().version(), before + 6);

    // Pages of 30: continued by cursor across four pages; every change is in.
    NodeMap changed;
    int pages = 0;
    const QString next = FetchChanges(gsp, 30, nodes, &changed, &pages);
    EXPECT_EQ(pages, 4); // 1 edit + 100 deletions + 1 rename + 1 move + 1 add = 104 nodes
    ASSERT_EQ(changed.size(), 104u);
    EXPECT_EQ(Summarise(nodes), Summarise(tree().byPath()));
    // The edited file appears once in the changes, in the state of its second edit.
    const FILE_INFO& edited = changed.at(S(tree().node("/d0/f1.txt")->nid));
    EXPECT_EQ(edited.size, 8u);
    // Version 3 counts the add and the two edits; nv is the tree version of the second edit.
    EXPECT_EQ(edited.version, 3u);
    EXPECT_EQ(edited.nv, before + 2);
    std::set<QString> live;
    for (const auto& [path, node] : tree().byPath())
        live.insert(S(node.nid));
    int deleted = 0;
    for (const auto& [nid, node] : changed) {
        // A node still in the tree comes with status 0, and one no longer in it comes with status
        // 1.
        EXPECT_EQ(node.status, live.count(nid) ? 0u : 1u) << node.name.toStdString();
        deleted += node.status == 1;
    }
    EXPECT_EQ(deleted, 100);
    // The file re-added at the old path of the moved file has the hash of its bytes, not of its
    // path.
    EXPECT_EQ(tree().node("/d3/f0.txt")->hash, StandInTree::ContentHash("x"));

    // From the new sync point: nothing more.
    changed.clear();
    FetchChanges(next, 30, nodes, &changed);
    EXPECT_TRUE(changed.empty());
}

TEST_F(StandInTreeTest, AFailingPageFailsUntilTheFaultIsLifted) {
    Build(5);
    // Only page 2 of the listing is made to fail.
    tree().failPage("Incr.getGlobalNodes", 2);
    QJsonObject data = Data(CMD::GetBgsp, Requests().DoGetBgsp(), "AckGetBgsp");
    const QString bgsp = parser.parseBgsp(data)->bgsp;
    const auto first = ListingPage(bgsp, bgsp, QString(), 2);
    ASSERT_EQ(first->retnum, 2u);

    GLOBAL_NODES_REQ request{bgsp, first->gsp, first->spnid, 2};
    // Both attempts must reach the engine as OnRequestFailed, whether or not the request got an
    // id.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const unsigned int id = Requests().DoGetGlobalNodes(request);
        engine.TakeProcEvents();
        if (id != 0) {
            QCRequestCommon::ParseResponse(CMD::GetGlobalNodes, id, Requests().GetRequestByID(id));
            Requests().CancelTask(id);
        }
        const auto calls = engine.TakeCalls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().name, QLatin1String("OnRequestFailed"));
    }
    tree().liftFault("Incr.getGlobalNodes", 2);
    const auto second = ListingPage(bgsp, first->gsp, first->spnid, 2);
    EXPECT_EQ(second->retnum, 2u);
    // Page 1 was asked for once, and page 2 three times: the two failures and the success after
    // the fault was lifted.
    EXPECT_EQ(tree().pageRequests("Incr.getGlobalNodes", 1), 1);
    EXPECT_EQ(tree().pageRequests("Incr.getGlobalNodes", 2), 3);
    EXPECT_FALSE(ListingPage(bgsp, second->gsp, second->spnid, 2)->nodes.empty()); // page 3 unhurt
}

TEST_F(StandInTreeTest, OnlyCursorsItHandedOutAreAccepted) {
    Build(5);
    QJsonObject data = Data(CMD::GetBgsp, Requests().DoGetBgsp(), "AckGetBgsp");
    const QString bgsp = parser.parseBgsp(data)->bgsp;
    const auto page = ChangesPage(bgsp, QString(), 2);
    ASSERT_FALSE(page->gsp.isEmpty());
    ASSERT_TRUE(tree().editFile("/d0/f0.txt", 1, "a", kStandInTime));

    // The base sync point with an empty spnid is accepted.
    EXPECT_EQ(ChangesErrno({bgsp, QString(), 2, false, 0}), 0);
    EXPECT_EQ(ChangesErrno({S("0123abcd"), QString(), 2, false, 0}), kStandInBadParam);
    EXPECT_EQ(ChangesErrno({bgsp, S("7"), 2, false, 0}), kStandInBadParam) << "spnid with a sync point";
    // A cursor it handed out stays valid after the tree has changed.
    EXPECT_EQ(ChangesErrno({page->gsp, page->spnid, 2, false, 0}), 0);
    EXPECT_EQ(ChangesErrno({page->gsp, S("999"), 2, false, 0}), kStandInBadParam) << "another spnid";
    EXPECT_EQ(ChangesErrno({bgsp, QString(), 0, false, 0}), kStandInBadParam) << "count 0";
    api->accounts().expireToken(kStandInQid);
    // Once the token has expired, even a valid cursor gets the expired-token errno.
    EXPECT_EQ(ChangesErrno({bgsp, QString(), 2, false, 0}), kStandInTokenExpired);
}

// The hash the stand-in gives a file is the one the client computes of the same bytes.
TEST(StandInContentHash, IsTheClientsHash) {
    // The sizes cover empty input, a partial block, exactly one block, and two blocks with 17
    // bytes left over.
    for (const int size : {0, 1, int(CLOUD_BLOCK_SIZE), int(CLOUD_BLOCK_SIZE) * 2 + 17}) {
        QByteArray bytes = PatternBytes(size, 7);
        QBuffer buffer(&bytes);
        ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
        qint64 total = 0;
        EXPECT_EQ(StandInTree::ContentHash(bytes.toStdString()), CloudHashDevice(buffer, total).toStdString())
            << size;
    }
}

// What a recycled folder held at an earlier version: a file moved in later was elsewhere then.
TEST(StandInTreeHistory, WithinAtFollowsMovesAndRecycles) {
    StandInTree tree;
    const std::string x = tree.addFolder("/x");
    const std::string y = tree.addFolder("/y");
    const std::string g = tree.addFileBytes("/x/g.txt", "g");
    const unsigned before = tree.version();
    ASSERT_TRUE(tree.move("/x/g.txt", "/y"));
    ASSERT_TRUE(tree.rename("/y", "z"));
    ASSERT_TRUE(tree.remove("/z"));
    // At `before`, g was still in x.
    EXPECT_TRUE(tree.withinAt(g, x, before));
    EXPECT_FALSE(tree.withinAt(g, y, before));
    // From the version of the move on, g is inside y.
    EXPECT_TRUE(tree.withinAt(g, y, before + 1));
    // At the latest version y has been renamed and recycled, and g is still found within it: the
    // check follows node ids, not paths.
    EXPECT_TRUE(tree.withinAt(g, y, tree.version()));
    EXPECT_TRUE(tree.withinAt(g, g, before)) << "a node is within itself";
    EXPECT_FALSE(tree.withinAt(y, g, tree.version()));
}

TEST_F(StandInTreeTest, MalformedNodesAreServedAsGiven) {
    ASSERT_FALSE(tree().addFolder("/a").empty());
    // Two nodes, x and y, are made each other's parent, so neither reaches the root.
    const auto [x, y] = tree().addParentCycle("x", "y");
    const std::string orphan = tree().addOrphan("lost.txt", false);
    for (const char* name : {"", ".", "..", "a/b"})
        ASSERT_FALSE(tree().addUnchecked("/a", name, false).empty()) << name;
    EXPECT_TRUE(tree().addFile("/a/..", 1, "h").empty()) << "the checked add refuses such names";
    // Eight nodes: /a, the two cycle nodes, the orphan, and the four unchecked children of /a.
    EXPECT_EQ(tree().nodeCount(), 8u);
    EXPECT_EQ(tree().byPath().size(), 1u); // only /a has a path

    NodeMap nodes;
    std::vector<quint32> retnums;
    FetchAll(100, nodes, retnums);
    // All eight are served in one page, malformed ones included.
    EXPECT_EQ(retnums, std::vector<quint32>{8});
    EXPECT_EQ(nodes.at(S(x)).pid, S(y));
    EXPECT_EQ(nodes.at(S(y)).pid, S(x));
    EXPECT_EQ(nodes.count(S(tree().node("/a")->nid)), 1u);
    // The orphan's parent is not among the nodes served.
    EXPECT_FALSE(nodes.count(nodes.at(S(orphan)).pid));
    // The parser leaves out "", "." and ".."; "a/b" arrives as "b", its last component.
    EXPECT_EQ(nodes.size(), 5u);
}

} // namespace
