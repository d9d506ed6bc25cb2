// The operations that change and list the index: results, what is left, and the notices sent.
#include "CacheTestSupport.h"

#include <functional>

namespace {

// OpsFixture wraps the index's Update in helpers that build a record from a path and return a
// number. This lets each table case fold its whole outcome into one int, which is compared with
// OpsCase::result.
class OpsFixture : public CacheFixture {
public:
    // Returns Update's bool with notify and insert passed through and the fifth Update argument
    // fixed to false. `mid` lands in spare_flag. UpdateErrorWithOtherMidFlagFailsAgain relies on
    // this: a stored error sent again with spare_flag true still adds a failed entry.
    bool Change(const char* path, int status, bool notify, bool insert, bool mid = false) {
        FILE_INFO f = Record(QString::fromUtf8(path), false);
        f.spare_flag = mid;
        return cache.Update(f.path, f, FILE_STATUS(status), notify, false, insert);
    }
    // Within a refill, as the cloud comparison stores an item again: no notice, a fresh batch.
    int Store(const char* path, int status) {
        // Casting to int lets a case add several Stores to count how many returned true. In
        // RefillStoresAsIntoAnEmptyIndex all three give 0, so that case's 11 is only /f's
        // base_status.
        const FILE_INFO f = Record(QString::fromUtf8(path), false);
        return int(cache.Update(f.path, f, FILE_STATUS(status), false, true, true));
    }
    // A record of the cloud's node (it carries a node id), as the comparison and a download store it.
    int StoreNode(const char* path, int status) {
        // A non-empty nid marks the record as the cloud's node. With notify and insert true,
        // TheCloudsNodeTakesItsLetterCase expects result 1, the key "/abc" and one update notice.
        FILE_INFO f = Record(QString::fromUtf8(path), false);
        f.nid = QStringLiteral("7");
        return int(cache.Update(f.path, f, FILE_STATUS(status), true, false, true));
    }
    // What `work` gives, run within a refill.
    int Refilled(const std::function<int()>& work) {
        // The result is taken between BeginRefill and EndRefill. So anything `work` observes, such
        // as a Query, sees the index before the refill's end drops what was not stored again.
        cache.BeginRefill();
        const int result = work();
        cache.EndRefill();
        return result;
    }
    // Names are recorded even when `ok` is false. The -1 keeps a failed listing apart from an
    // empty one of 0 rows: QueryOfEmptyPathFails expects -1 with `listed` left empty.
    int Listed(bool ok, const std::vector<FileInfo>& out) {
        listed = Names(out);
        return ok ? int(out.size()) : -1;
    }
    // Holds space-separated names from Names, or the raw string from ListOwnRootPath; OpsTest
    // compares it with OpsCase::listed.
    QString listed;
};

// The fields after `after` default to zero or empty. Aggregate initialisation is positional, so a
// case that sets `failed` must also spell out updates, deletes and kind3 before it.
struct OpsCase {
    const char* name;
    std::vector<Item> items;
    std::function<int(OpsFixture&)> act;
    int result;
    const char* after; // Dump() afterwards
    int updates = 0;   // update notices
    int deletes = 0;   // delete notices
    int kind3 = 0;     // upload entries reported to the transfer lists
    int failed = 0;    // failed-task entries
    const char* listed = "";
};

// Gives gtest the case name to print for a failing parameter, instead of its std::function and
// vectors.
void PrintTo(const OpsCase& c, std::ostream* os) {
    *os << c.name;
}

class OpsTest : public OpsFixture, public ::testing::TestWithParam<OpsCase> {};

// Items are put first and `act` runs next. The index dump, the four host counters and `listed` are
// then checked as they stand after `act`.
TEST_P(OpsTest, ResultStateAndNotices) {
    const OpsCase& c = GetParam();
    Put(c.items);
    EXPECT_EQ(c.act(*this), c.result);
    EXPECT_EQ(Dump(), QString::fromUtf8(c.after));
    EXPECT_EQ(host.Updates(), c.updates);
    EXPECT_EQ(host.Deletes(), c.deletes);
    EXPECT_EQ(int(host.Kind3().size()), c.kind3);
    EXPECT_EQ(int(host.Failed().size()), c.failed);
    EXPECT_EQ(listed, QString::fromUtf8(c.listed));
}

// Cases that query clear it within the call argument: `g_out = {}` yields g_out itself, so Query
// receives an emptied vector by reference.
std::vector<FileInfo> g_out; // scratch of the listing rows; each row clears it first

// Several results pack two checks into one int, e.g. ok plus 10 for a condition, or a count times
// 10 plus a size.
const OpsCase kOps[] = {
    {"UpdateUnchangedSendsNothing",
     {{"/f", 9}},
     [](OpsFixture& t) { return int(t.Change("/f", 9, true, true)); },
     1,
     "/f=9"},
    {"UpdateNewWaitingFileWithoutInsert",
     {},
     [](OpsFixture& t) { return int(t.Change("/n", 9, true, false)); },
     0,
     "",
     1,
     0,
     1},
    {"UpdateOfficeTempSendsNoUpdate",
     {},
     [](OpsFixture& t) { return int(t.Change("/A1B2C3D4", 9, true, true)); },
     0,
     "/A1B2C3D4=9",
     0,
     0,
     1},
    {"UpdateErrorWithoutNotify",
     {{"/f", 2}},
     [](OpsFixture& t) { return int(t.Change("/f", 4, false, true)); },
     1,
     "/f=4",
     0,
     0,
     0,
     1},
    {"UpdateErrorTwiceFailsOnce",
     {},
     [](OpsFixture& t) { return int(t.Change("/f", 4, true, true)) + int(t.Change("/f", 4, true, true)); },
     1,
     "/f=4",
     1,
     0,
     0,
     1},
    {"UpdateErrorWithOtherMidFlagFailsAgain",
     {{"/f", 4}},
     [](OpsFixture& t) { return int(t.Change("/f", 4, true, true, true)); },
     1,
     "/f=4",
     1,
     0,
     0,
     1},
    {"ChangeStatusOfFolderToSynced",
     {{"/d", 5, true}, {"/d/a", 5, false, 10, 3}, {"/d/i", 1}, {"/e", 5}},
     [](OpsFixture& t) {
         // 11 means ChangeFileStatus returned true (1) and the child /d/a was brought to percent
         // 100 with done_size 10 (10). /d/i (status 1) and /e keep their status per `after`.
         const bool ok = t.cache.ChangeFileStatus(QStringLiteral("/d"), FILE_STATUS_SYNCED, false);
         const FileInfo a = t.Base("/d/a");
         return int(ok) + (a.percent == 100 && a.done_size == 10 ? 10 : 0);
     },
     11,
     "/d=2 /d/a=2 /d/i=1 /e=5",
     1},
    {"ChangeStatusSelfOnly",
     {{"/d", 5, true}, {"/d/a", 5}},
     [](OpsFixture& t) {
         // With the third argument true, only /d becomes 2 and its child /d/a stays at 5.
         return int(t.cache.ChangeFileStatus(QStringLiteral("/d"), FILE_STATUS_SYNCED, true));
     },
     1,
     "/d=2 /d/a=5",
     1},
    {"RenameMovesTheSubtree",
     {{"/a", 2, true}, {"/a/x", 2}, {"/a/e", 2, true}, {"/a/e/y", 3}, {"/f", 3}},
     [](OpsFixture& t) {
         // Rename returns an int here, so the two results are added; the case expects both to be 0
         // and two delete notices.
         return t.cache.Rename(QStringLiteral("/a"), QStringLiteral("/b")) +
                t.cache.Rename(QStringLiteral("/f"), QStringLiteral("/g"));
     },
     0,
     "/b/e=2 /b/e/y=3 /b/x=2",
     0,
     2},
    {"RenameKeepsWhatStandsAtTheNewPath",
     {{"/a", 2, true}, {"/a/x", 2}, {"/a/y", 3}, {"/b", 2, true}, {"/b/x", 11}},
     [](OpsFixture& t) { return t.cache.Rename(QStringLiteral("/a"), QStringLiteral("/b")); },
     1,
     "/b=2 /b/x=11 /b/y=3",
     0,
     1},
    {"RenameIntoItself",
     {{"/a", 2, true}, {"/a/x", 2}},
     [](OpsFixture& t) { return t.cache.Rename(QStringLiteral("/a"), QStringLiteral("/a/in")); },
     0,
     "/a/in/x=2",
     0,
     1},
    {"DeleteAbsentStillNotifies",
     {{"/a", 2}},
     [](OpsFixture& t) { return t.cache.Delete(QStringLiteral("/z"), true); },
     0,
     "/a=2",
     0,
     1},
    {"DeleteCountsVersionedItems",
     {{"/d", 2, true}, {"/d/a", 2, false, 0, 0, 3}, {"/d/b", 2}, {"/d x", 2}},
     [](OpsFixture& t) { return t.cache.Delete(QStringLiteral("/sync/d"), false); },
     2,
     "/d x=2",
     0,
     2},
    {"DeleteOtherCaseFolder",
     {{"/Docs", 2, true}, {"/docs x", 2}, {"/docs/a", 4}},
     [](OpsFixture& t) { return t.cache.Delete(QStringLiteral("/Docs"), true); },
     1,
     "/docs x=2",
     0,
     2},
    {"QueryOfTheRootListsTopLevel",
     {{"/a", 2, true}, {"/a/x", 3}, {"/a x", 2}, {"/b", 11}, {"/i", 1}},
     [](OpsFixture& t) { return t.Listed(t.cache.Query(QStringLiteral("/sync"), g_out = {}), g_out); },
     3,
     "/a=2 /a x=2 /a/x=3 /b=11 /i=1",
     0,
     0,
     0,
     0,
     "/a /a x /b"},
    {"QueryOfOtherCaseFolder",
     {{"/Docs", 2, true}, {"/docs x", 2}, {"/docs/a", 4}, {"/docs/e", 2, true}, {"/docs/e/f", 2}},
     [](OpsFixture& t) { return t.Listed(t.cache.Query(QStringLiteral("/Docs"), g_out = {}), g_out); },
     2,
     "/Docs=2 /docs x=2 /docs/a=4 /docs/e=2 /docs/e/f=2",
     0,
     0,
     0,
     0,
     "/docs/a /docs/e"},
    {"QueryOfEmptyPathFails",
     {{"/a", 2}},
     [](OpsFixture& t) { return t.Listed(t.cache.Query(QString(), g_out = {}), g_out); },
     -1,
     "/a=2"},
    {"QueryExtOfAbsentFolder",
     {{"/a", 2}},
     [](OpsFixture& t) {
         // g_out starts with one row, so n*10 + size shows whether QueryExt emptied it. The
         // expected 0 means no rows were counted and the stale row is gone.
         g_out = {FileInfo()};
         const int n = t.cache.QueryExt(QStringLiteral("/z"), false, g_out);
         return n * 10 + int(g_out.size());
     },
     0,
     "/a=2"},
    {"QueryExtOfEmptyPath",
     {{"/a", 2}},
     [](OpsFixture& t) { return t.cache.QueryExt(QString(), true, g_out); },
     -1,
     "/a=2"},
    {"QueryExtAllListsTheSubtree",
     {{"/d", 2, true}, {"/d/e", 2, true}, {"/d/e/f", 1}, {"/d/g", 4}},
     [](OpsFixture& t) {
         // With the second argument true, the listing covers the whole subtree below /d, but not
         // /d itself: 3 rows.
         const int n = t.cache.QueryExt(QStringLiteral("/d"), true, g_out);
         t.listed = t.Names(g_out);
         return n;
     },
     3,
     "/d=2 /d/e=2 /d/e/f=1 /d/g=4",
     0,
     0,
     0,
     0,
     "/d/e /d/e/f /d/g"},
    {"ListOwnRootPathListsTopFolders",
     {{"/a", 2, true}, {"/a/x", 2, true}, {"/b", 2, true}, {"/c", 2}},
     [](OpsFixture& t) {
         // The first call's output is saved before `out` is reused. The result 1 means "/"
         // succeeded and "/a" returned false. "/a|/b|" lists only top-level folders, without /a/x
         // or the file /c.
         QString out;
         const bool ok = t.cache.ListOwnRootPath(QStringLiteral("/"), out);
         t.listed = out;
         return int(ok) + int(t.cache.ListOwnRootPath(QStringLiteral("/a"), out));
     },
     1,
     "/a=2 /a/x=2 /b=2 /c=2",
     0,
     0,
     0,
     0,
     "/a|/b|"},
    // A refill stores as into an empty index, readers find the items of before until it ends, and
    // its end drops what was not stored again, without notices.
    {"RefillDropsWhatIsNotStoredAgain",
     {{"/a", 2}, {"/d", 2, true}, {"/d/x", 2}, {"/w", 9}},
     [](OpsFixture& t) { return t.Refilled([&] { return t.Store("/a", 2) + t.Store("/d/x", 11); }); },
     0,
     "/a=2 /d/x=11"},
    {"RefillStoresAsIntoAnEmptyIndex",
     {{"/c", 8}, {"/e", 4}, {"/f", 9}},
     [](OpsFixture& t) {
         // present*100 + base_status: all three Stores return 0, and /f's base_status is 11.
         const int present =
             t.Refilled([&] { return t.Store("/c", 8) + t.Store("/e", 4) + t.Store("/f", 11); });
         return present * 100 + int(t.Base("/f").base_status);
     },
     11,
     "/c=8 /e=4 /f=11",
     0,
     0,
     1,
     1},
    {"ReadersFindTheItemsOfBeforeDuringARefill",
     {{"/d", 2, true}, {"/d/a", 2}, {"/d/b", 11}},
     [](OpsFixture& t) {
         // During the refill, the Query still lists /d/b and the folder reports 2 files. This
         // gives 2*10 + 2 = 22, while the dump after EndRefill keeps only /d/a.
         return t.Refilled([&] {
             t.Store("/d/a", 2);
             FileInfo folder;
             t.cache.GetFileInfoProgress(QStringLiteral("/sync/d"), folder);
             return t.Listed(t.cache.Query(QStringLiteral("/d"), g_out = {}), g_out) * 10 +
                    int(folder.file_count);
         });
     },
     22,
     "/d/a=2",
     0,
     0,
     0,
     0,
     "/d/a /d/b"},
    {"RefillTakesTheNewLetterCase",
     {{"/Abc", 2}},
     [](OpsFixture& t) { return t.Refilled([&] { return t.Store("/abc", 2); }); },
     0,
     "/abc=2"},
    // The cloud's version stored under another letter case (it came down so): the key takes the
    // cloud's; a local item stays under the name it was first stored by.
    {"TheCloudsNodeTakesItsLetterCase",
     {{"/Abc", 9}},
     [](OpsFixture& t) { return t.StoreNode("/abc", 2); },
     1,
     "/abc=2",
     1},
    {"ALocalItemKeepsItsFirstLetterCase",
     {{"/Abc", 11}},
     [](OpsFixture& t) { return int(t.Change("/abc", 9, true, true)); },
     1,
     "/Abc=9",
     1},
    {"WritesOnAnItemNotStoredAgainDoNotKeepIt",
     {{"/p", 5, false, 10}, {"/w", 9}},
     [](OpsFixture& t) {
         // Neither /p (only its progress written) nor /w (changed without insert) is stored again
         // by the refill, so both are gone at its end. The case expects 2 update notices and one
         // upload entry.
         return t.Refilled([&] {
             t.cache.UpdateProgress(Record(QStringLiteral("/p"), false, 10), 5, FILE_STATUS_DOWNING);
             return int(t.Change("/w", 9, true, false));
         });
     },
     0,
     "",
     2,
     0,
     1},
};

// Test names come from OpsCase::name, so each name must be unique and a valid gtest name.
INSTANTIATE_TEST_SUITE_P(Cache, OpsTest, ::testing::ValuesIn(kOps),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// SearchTest fills a folder with padded file names and searches with a name-only match.
class SearchTest : public CacheFixture, public ::testing::Test {
public:
    // Files /s/f0000../s/fNNNN and one folder /s/fold, which every query below matches.
    void Fill(int files) {
        // Five-digit padding keeps key order numeric: i = 7 gives "/s/f00007", which sorts before
        // /s/fold.
        Put({"/s", 2, true});
        Put({"/s/fold", 2, true});
        for (int i = 0; i < files; ++i)
            Put({qPrintable(QStringLiteral("/s/f%1").arg(i, 5, 10, QLatin1Char('0'))), 2});
    }
    // Matches on the file name alone, so /s ("s") never matches "f". The flags fill the second and
    // third members of QCCacheSearchMatch in order.
    static QCCacheSearchMatch Containing(const char* text, bool keywords, bool oneChar) {
        const QString needle = QString::fromUtf8(text);
        return {[needle](const QString& path) { return GetOnlyFilename(path).contains(needle); }, keywords,
                oneChar};
    }
};

// kSearchChunk + 100 files make the one-character search cross a chunk boundary. The expected last
// path, /s/f00999, pins the kept hits to the first ones in key order.
TEST_F(SearchTest, OneCharacterSearchStopsAtTheThousandthHitAcrossChunks) {
    Fill(QCCache::kSearchChunk + 100);
    std::vector<FileInfo> out;
    ASSERT_TRUE(cache.Search(out, Containing("f", true, true)));
    ASSERT_EQ(out.size(), size_t(QCCache::kOneCharHits));
    EXPECT_EQ(out.back().path, QStringLiteral("/sync/s/f00999")); // key order: /s/f00000.. before /s/fold
    out.clear();
    // With oneChar false there is no cap: every file plus /s/fold, hence + 1.
    ASSERT_TRUE(cache.Search(out, Containing("f", true, false)));
    EXPECT_EQ(out.size(), size_t(QCCache::kSearchChunk + 100 + 1)); // every file and the folder
}

// With keywords false, the folder /s/fold and the records under /s/.Nimboshare are left out,
// though f9 contains "f".
TEST_F(SearchTest, ExtensionSearchListsNoFoldersAndNoSharedRecords) {
    Fill(3);
    Put({"/s/.Nimboshare", 2, true});
    Put({"/s/.Nimboshare/f9", 2});
    std::vector<FileInfo> out;
    ASSERT_TRUE(cache.Search(out, Containing("f", false, false)));
    EXPECT_EQ(Names(out), QStringLiteral("/s/f00000 /s/f00001 /s/f00002"));
}

// With SearchType search_in, hits are kept only below searchpath. With search_al the same settings
// give hits from both folders. Search's return value is not checked here.
TEST_F(SearchTest, SearchPathLimitsHitsUnlessSearchingEverywhere) {
    Put({{"/a", 2, true}, {"/a/fx", 2}, {"/b", 2, true}, {"/b/fy", 2}});
    host.settings[QStringLiteral("searchpath")] = QStringLiteral("/sync/b");
    host.settings[QStringLiteral("SearchType")] = QStringLiteral("search_in");
    std::vector<FileInfo> out;
    cache.Search(out, Containing("f", false, false));
    EXPECT_EQ(Names(out), QStringLiteral("/b/fy"));
    host.settings[QStringLiteral("SearchType")] = QStringLiteral("search_al");
    out.clear();
    cache.Search(out, Containing("f", false, false));
    EXPECT_EQ(Names(out), QStringLiteral("/a/fx /b/fy"));
}

} // namespace
