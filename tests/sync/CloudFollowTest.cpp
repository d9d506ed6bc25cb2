// What this device and another one do to the same names, against the stand-in with the real
// watcher: a folder replaced here by a file of its name (or the other way round) keeps its name.
#include "ConvergeFixture.h"

#include "support/DriverTestSupport.h"

#include "common/CommonDef.h"
#include "sync/QCLocalStoreMgr.h"

#include <QDir>
#include <QElapsedTimer>

#include <functional>
#include <string>

namespace {

using Tree = FileTree;

const std::string& kDir = kTreeDir;

// --- A kind changed here ---------------------------------------------------------------------------

struct KindRow {
    const char* name;
    Tree start;
    std::function<void(ConvergeTest&)> here;
    Tree end;
};

void PrintTo(const KindRow& row, std::ostream* out) {
    *out << row.name;
}

class KindChangedHereTest : public ConvergeTest, public ::testing::WithParamInterface<KindRow> {
public:
    using ConvergeTest::Local;
    using ConvergeTest::Remove;
    using ConvergeTest::Write;
};

// The cloud still holds what this device synced: the change is this device's to send, never a
// change of kind made in the cloud, also for a comparison of the whole tree that comes while the
// delete of the old item looks at the cloud (as one that a refused upload starts).
TEST_P(KindChangedHereTest, KeepsItsName) {
    ASSERT_NO_FATAL_FAILURE(Start(GetParam().start));
    standIn.addFault(
        FaultRule{"/intf.php", "Incr.getIncrGlobal", true, Listener::Primary, 1, 1, Fault{FaultKind::Hold}});
    GetParam().here(*this);
    QElapsedTimer timer;
    timer.start();
    while (standIn.heldCount() == 0 && timer.elapsed() < 60000)
        Round();
    ASSERT_EQ(standIn.heldCount(), 1);
    ASSERT_TRUE(g_LocalStoreMgr.CompareAllForTests());
    standIn.releaseHeld();
    ExpectConverged(GetParam().end);
}

INSTANTIATE_TEST_SUITE_P(Kinds, KindChangedHereTest,
                         ::testing::Values(KindRow{"AFolderReplacedByAFile",
                                                   {{"/y1", kDir}, {"/y1/a.txt", "alpha"}},
                                                   [](ConvergeTest& t) {
                                                       auto& test = static_cast<KindChangedHereTest&>(t);
                                                       ASSERT_TRUE(
                                                           QDir(test.Local("/y1")).removeRecursively());
                                                       test.Write("/y1", "now a file");
                                                   },
                                                   {{"/y1", "now a file"}}},
                                           KindRow{"AFileReplacedByAFolder",
                                                   {{"/y1", "a file"}},
                                                   [](ConvergeTest& t) {
                                                       auto& test = static_cast<KindChangedHereTest&>(t);
                                                       test.Remove("/y1");
                                                       test.Write("/y1/a.txt", "alpha");
                                                   },
                                                   {{"/y1", kDir}, {"/y1/a.txt", "alpha"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
