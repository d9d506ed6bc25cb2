/*
 * Checks how the local scan turns a folder on disk into FILE_INFO records, through
 * BuildLocalFileMap, BuildLocalFileList, GetLocalBaseFileInfo, ScanFolderTrees and the SafePath
 * helpers. Each test builds a small tree in its own temporary folder with the fixture's helpers,
 * scans it with that folder as both start and base, and compares keys, original paths, sizes and
 * attribute bits. Map keys are the lower-cased path relative to the base, while each value keeps
 * the path as found on disk. Links, special files and the cache folder are left out. Folders that
 * cannot be read are reported through an optional list instead of looking empty.
 */
#include "common/LocalScan.h"
#include "common/SafePath.h"

#include "support/ByteNames.h"
#include "support/Unprivileged.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Converts a UTF-8 literal, such as the Chinese and accented names below, to QString.
QString S(const char* text) {
    return QString::fromUtf8(text);
}

// Every test gets a fresh temporary folder, removed with m_dir when the test ends, and every
// helper takes paths relative to it.
class LocalScanTest : public ::testing::Test {
protected:
    // ASSERT ends the test here when no temporary folder could be made, so no helper ever runs
    // with an empty m_root.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_root = m_dir.path();
    }

    // mkpath creates every missing level, so "Docs/Sub" makes both folders at once.
    void MakeDir(const char* rel) { ASSERT_TRUE(QDir(m_root).mkpath(S(rel))) << rel; }
    // The parent folder must already exist; WriteOnly creates or truncates the file, and the
    // default empty content leaves a zero-byte file.
    void MakeFile(const char* rel, const QByteArray& content = QByteArray()) {
        QFile file(m_root + QLatin1Char('/') + S(rel));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << rel << ": " << file.errorString().toStdString();
        ASSERT_EQ(file.write(content), content.size());
    }
    // The target is stored as given, so it may be absolute, point outside the tree or point
    // nowhere; symlink fails if the link name is already taken.
    void MakeLink(const QString& target, const char* rel) {
        const QString link = m_root + QLatin1Char('/') + S(rel);
        ASSERT_EQ(symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0)
            << rel << ": " << strerror(errno);
    }
    // Scans the whole temporary tree with m_root as both start and base, so keys are relative
    // unless fullPath is set; shadowed entries are not collected here.
    std::map<QString, FILE_INFO> ScanMap(bool fullPath = false, QStringList* unreadable = nullptr) {
        std::map<QString, FILE_INFO> map;
        BuildLocalFileMap(map, m_root, m_root, fullPath, nullptr, unreadable);
        return map;
    }
    // std::map iterates in key order, so the list comes out sorted by lower-cased key, and tests
    // compare it as a whole.
    static QStringList Keys(const std::map<QString, FILE_INFO>& map) {
        QStringList keys;
        for (const auto& entry : map)
            keys << entry.first;
        return keys;
    }

    QTemporaryDir m_dir;
    QString m_root;
};

// A key is the relative path lower-cased with a leading slash, and the Chinese name has no case to
// fold; nothing below .Nimbocache appears, while a dot-name stays and is marked hidden.
TEST_F(LocalScanTest, MapHasLowerCaseKeysOriginalPathsKeepsHiddenAndSkipsCache) {
    MakeDir("Docs/Sub");
    MakeFile("Docs/A.txt", "hello");
    MakeFile("Docs/Sub/Deep.BIN", "x");
    MakeFile("README.md");
    MakeFile("报告.txt");
    MakeFile(".hidden");
    MakeDir(".Nimbocache/blocks");
    MakeFile(".Nimbocache/blocks/1");

    const std::map<QString, FILE_INFO> map = ScanMap();
    EXPECT_EQ(Keys(map), QStringList({S("/.hidden"), S("/docs"), S("/docs/a.txt"), S("/docs/sub"),
                                      S("/docs/sub/deep.bin"), S("/readme.md"), S("/报告.txt")}));
    EXPECT_EQ(map.at(S("/.hidden")).attrs, FILE_ATTR_HIDDEN);
    const FILE_INFO& a = map.at(S("/docs/a.txt"));
    EXPECT_EQ(a.path, S("/Docs/A.txt"));
    EXPECT_EQ(a.name, S("A.txt"));
    EXPECT_EQ(a.size, 5u);
    EXPECT_FALSE(a.is_dir);
    EXPECT_EQ(a.attrs, FILE_ATTR_NORMAL);
    EXPECT_GT(a.mtime, 0u);
    EXPECT_GT(a.ctime, 0u);

    const FILE_INFO& docs = map.at(S("/docs"));
    EXPECT_TRUE(docs.is_dir);
    EXPECT_EQ(docs.size, 0u); // the platform reports 4096 for a folder
    EXPECT_EQ(docs.attrs, FILE_ATTR_DIRECTORY);
}

// Siblings are compared ignoring case, so "B.txt" falls between "a.txt" and "c.txt" instead of
// first as in byte order, and a folder comes right before its own content.
TEST_F(LocalScanTest, ListWalkIsDepthFirstPreOrderByNameIgnoringCase) {
    MakeDir("docs");
    MakeFile("docs/b.txt");
    MakeFile("a.txt");
    MakeFile("B.txt");
    MakeFile("c.txt");

    std::list<FILE_INFO> list;
    BuildLocalFileList(list, m_root, m_root);
    QStringList paths;
    for (const FILE_INFO& info : list)
        paths << info.path;
    EXPECT_EQ(paths, QStringList({S("/a.txt"), S("/B.txt"), S("/c.txt"), S("/docs"), S("/docs/b.txt")}));
}

// With fullPath the stored path keeps the absolute root and the key is the lower-cased form of
// that whole path.
TEST_F(LocalScanTest, FullPathAndEmptyArguments) {
    MakeFile("f");
    const std::map<QString, FILE_INFO> full = ScanMap(true);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full.begin()->second.path, m_root + S("/f"));
    EXPECT_EQ(full.begin()->first, (m_root + S("/f")).toLower());

    std::list<FILE_INFO> list;
    // An empty start or an empty base adds nothing to the list.
    BuildLocalFileList(list, m_root, QString());
    BuildLocalFileList(list, QString(), m_root);
    EXPECT_TRUE(list.empty());
    std::map<QString, FILE_INFO> map;
    // A start folder that does not exist yields an empty map, not a failure.
    BuildLocalFileMap(map, m_root + S("/missing"), m_root, false);
    EXPECT_TRUE(map.empty());
}

// "a.txt" and "A.txt" share the key "/a.txt"; 'A' is byte 0x41 and 'a' is 0x61, so "A.txt" takes
// the key and "a.txt" comes back through the shadowed vector.
TEST_F(LocalScanTest, EntriesDifferingInCaseKeepTheFirstInByteOrderAndHandBackTheOthers) {
    MakeFile("a.txt", "1");
    MakeFile("A.txt", "22");
    std::map<QString, FILE_INFO> map;
    std::vector<FILE_INFO> shadowed;
    BuildLocalFileMap(map, m_root, m_root, false, &shadowed);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at(S("/a.txt")).path, S("/A.txt")); // "A.txt" sorts before "a.txt"
    ASSERT_EQ(shadowed.size(), 1u);
    EXPECT_EQ(shadowed.front().path, S("/a.txt"));
}

// A FIFO and a link whose target is missing are both dropped, leaving only the regular file.
TEST_F(LocalScanTest, SpecialFilesAndBrokenLinksAreLeftOut) {
    MakeFile("plain");
    ASSERT_EQ(mkfifo(QFile::encodeName(m_root + S("/pipe")).constData(), 0644), 0);
    MakeLink(m_root + S("/nowhere"), "broken");
    EXPECT_EQ(Keys(ScanMap()), QStringList({S("/plain")}));
}

// A link is never listed nor followed, wherever it points; a walk that must pass one to reach its
// folder lists nothing.
TEST_F(LocalScanTest, LinksAreNeitherListedNorFollowed) {
    // A second temporary folder outside the scan root gives the links below somewhere outside to
    // point at.
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    QFile secret(outside.path() + S("/secret.txt"));
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.close();
    MakeDir("real/sub");
    MakeFile("real/x.txt", "abc");
    // These make a folder link and a file link inside the tree, two links out of it and, with
    // "real/up", a loop back to the root.
    MakeLink(m_root + S("/real"), "alias");
    MakeLink(m_root + S("/real/x.txt"), "x-link");
    MakeLink(outside.path(), "out-dir");
    MakeLink(outside.path() + S("/secret.txt"), "out-file");
    MakeLink(m_root, "real/up");
    // None of the five links is listed, and "real/up" is not followed, so the loop adds nothing.
    EXPECT_EQ(Keys(ScanMap()), QStringList({S("/real"), S("/real/sub"), S("/real/x.txt")}));
    std::list<FILE_INFO> list;
    // Starting at a link, or at a path that passes through one ("alias/sub"), lists nothing.
    BuildLocalFileList(list, m_root + S("/out-dir"), m_root);
    BuildLocalFileList(list, m_root + S("/alias/sub"), m_root);
    EXPECT_TRUE(list.empty());
    BuildLocalFileList(list, m_root + S("/real"), m_root);
    // Two entries, "sub" and "x.txt": the start folder itself is not listed and the "up" link is
    // skipped.
    EXPECT_EQ(list.size(), 2u);
    FILE_INFO one;
    // The form taking a base refuses a path that ends at a link or passes through one on the way.
    EXPECT_FALSE(GetLocalBaseFileInfo(m_root, m_root + S("/out-file"), &one));
    EXPECT_FALSE(GetLocalBaseFileInfo(m_root, m_root + S("/alias/x.txt"), &one));
    ASSERT_TRUE(GetLocalBaseFileInfo(m_root, m_root + S("/real/x.txt"), &one));
    EXPECT_EQ(one.size, 3u);
}

// Names that are not UTF-8 keep their bytes: two never become one, each is reached by its text,
// and a folder of such a name is listed but not entered.
TEST_F(LocalScanTest, NamesThatAreNotTextStayApartAndAreNotEntered) {
    // The root in file-name encoding, so raw byte names can be appended to it.
    const QByteArray root = QFile::encodeName(m_root);
    ByteNames made;
    // Two names whose byte after "caf" is not valid UTF-8, and one that is valid UTF-8; all three
    // must stay separate entries.
    for (const QByteArray& name :
         {QByteArray("caf\xe9.txt"), QByteArray("caf\xe8.txt"), QByteArray("caf\xc3\xa9.txt")}) {
        const int fd = ::open(made.Add(root + '/' + name).constData(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ::close(fd);
    }
    ASSERT_EQ(::mkdir(made.Add(root + "/d\xff").constData(), 0755), 0);
    const QByteArray inner = made.Add(root + "/d\xff/in.txt");
    ASSERT_EQ(::close(::open(inner.constData(), O_CREAT | O_WRONLY, 0644)), 0);

    const std::map<QString, FILE_INFO> map = ScanMap();
    QStringList bad;
    for (const auto& entry : map) {
        if (SafePath::IsUndecodable(entry.second.path))
            bad << entry.second.path;
    }
    // Three files plus the folder itself; "in.txt" is missing because a folder with an undecodable
    // name is not entered.
    ASSERT_EQ(map.size(), 4u); // not the folder's file
    EXPECT_EQ(map.count(QStringLiteral("/caf\u00e9.txt")), 1u);
    ASSERT_EQ(bad.size(), 3);
    // Map order puts the three undecodable paths first; EncodeName turns their text back into
    // exactly the bytes they were created with.
    EXPECT_EQ(SafePath::EncodeName(bad.join(QLatin1Char('|'))),
              QByteArray("/caf\xe8.txt|/caf\xe9.txt|/d\xff"));
    FILE_INFO one;
    // An undecodable path can still be looked up by its text form.
    EXPECT_TRUE(GetLocalBaseFileInfo(m_root, m_root + bad.first(), &one));
    EXPECT_TRUE(SafePath::Stat(m_root, m_root + bad.last()).is_dir);
    EXPECT_EQ(SafePath::DecodeName("caf\xc3\xa9"), QStringLiteral("caf\u00e9"));
    EXPECT_FALSE(SafePath::IsUndecodable(QStringLiteral("\U0001F600.txt"))); // a pair is text
}

// The one-argument form keeps the path as given, leaves name empty, and on failure leaves the
// output untouched, so size stays 77 and path stays empty.
TEST_F(LocalScanTest, BaseFileInfoOfOneItem) {
    MakeFile("one.txt", "12345678");
    FILE_INFO info;
    ASSERT_TRUE(GetLocalBaseFileInfo(m_root + S("/one.txt"), &info));
    EXPECT_EQ(info.path, m_root + S("/one.txt"));
    EXPECT_TRUE(info.name.isEmpty());
    EXPECT_EQ(info.size, 8u);
    EXPECT_EQ(info.attrs, FILE_ATTR_NORMAL);

    MakeFile(".profile");
    FILE_INFO hidden;
    ASSERT_TRUE(GetLocalBaseFileInfo(m_root + S("/.profile"), &hidden));
    EXPECT_EQ(hidden.attrs, FILE_ATTR_HIDDEN);

    FILE_INFO untouched;
    untouched.size = 77;
    EXPECT_FALSE(GetLocalBaseFileInfo(m_root + S("/missing"), &untouched));
    EXPECT_EQ(untouched.size, 77u);
    EXPECT_TRUE(untouched.path.isEmpty());
}

// Read-only bits and unlistable folders can only be seen by a user without root's override.
TEST_F(LocalScanTest, ReadOnlyItemsAndUnlistableFolders) {
    RUN_UNPRIVILEGED_IF_ROOT();
    MakeFile("ro.txt");
    MakeDir("rodir");
    MakeDir("closed");
    MakeFile("closed/inner.txt");
    MakeDir("names"); // listable, but its entries cannot be looked at
    MakeFile("names/inner.txt");
    MakeFile("z.txt");
    // The file gets 0444 (read-only) and "rodir" gets 0555 (read-only but listable). "closed" gets
    // 0, so it cannot be opened at all. "names" gets 0444, so it can be read but lacks the search
    // bit, so its entries cannot be looked at.
    ASSERT_EQ(chmod(QFile::encodeName(m_root + S("/ro.txt")).constData(), 0444), 0);
    ASSERT_EQ(chmod(QFile::encodeName(m_root + S("/rodir")).constData(), 0555), 0);
    ASSERT_EQ(chmod(QFile::encodeName(m_root + S("/closed")).constData(), 0), 0);
    ASSERT_EQ(chmod(QFile::encodeName(m_root + S("/names")).constData(), 0444), 0);

    QStringList unreadable;
    // Both scans collect the unreadable folders, relative in the first and absolute in the second,
    // following fullPath.
    const std::map<QString, FILE_INFO> map = ScanMap(false, &unreadable);
    QStringList absolute;
    ScanMap(true, &absolute);
    std::list<FILE_INFO> below;
    QStringList closedRoot;
    // Starting the walk at an unreadable folder reports the start folder itself.
    BuildLocalFileList(below, m_root + S("/closed"), m_root, &closedRoot);
    // Below a closed folder the scan cannot tell a missing file from a present one, so it reports
    // denied, while a missing name in a readable folder is simply absent.
    const LocalStat inner = SafePath::Stat(m_root, m_root + S("/closed/inner.txt"));
    EXPECT_FALSE(inner.exists);
    EXPECT_TRUE(inner.denied); // not known to be absent
    EXPECT_FALSE(SafePath::Stat(m_root, m_root + S("/missing")).denied);
    EXPECT_FALSE(SafePath::CanList(m_root, m_root + S("/closed")));
    EXPECT_FALSE(SafePath::CanList(m_root, m_root + S("/names")));
    EXPECT_TRUE(SafePath::CanList(m_root, m_root + S("/rodir")));
    for (const char* folder : {"/closed", "/names", "/rodir"}) // let clean-up in
        ASSERT_EQ(chmod(QFile::encodeName(m_root + S(folder)).constData(), 0755), 0);

    // Listed themselves, and named as unknown rather than empty.
    EXPECT_EQ(Keys(map), QStringList({S("/closed"), S("/names"), S("/ro.txt"), S("/rodir"), S("/z.txt")}));
    EXPECT_EQ(unreadable, QStringList({S("/closed"), S("/names")}));
    EXPECT_EQ(absolute, QStringList({m_root + S("/closed"), m_root + S("/names")}));
    EXPECT_TRUE(below.empty());
    EXPECT_EQ(closedRoot, QStringList{S("/closed")});
    EXPECT_EQ(map.at(S("/ro.txt")).attrs, FILE_ATTR_READONLY);
    EXPECT_EQ(map.at(S("/rodir")).attrs, FILE_ATTR_DIRECTORY | FILE_ATTR_READONLY);
    EXPECT_EQ(map.at(S("/z.txt")).attrs, FILE_ATTR_NORMAL);
}

} // namespace

namespace {

// Folders created in one batch nest: each tree is listed once, never held whole, and a path past
// the system's limit is handed back instead of being walked.
TEST_F(LocalScanTest, FolderTreesAreWalkedOnceInChunksUpToThePathLimit) {
    // Builds 40 nested folders "d", "d/d", and so on, each holding a file "f", and passes every
    // level as a root. All of them lie under "/d", so its tree should be walked once.
    std::vector<QString> dirs;
    QString chain;
    for (int i = 0; i < 40; ++i) {
        chain += QStringLiteral("/d");
        dirs.push_back(m_root + chain);
        MakeDir(qPrintable(chain.mid(1)));
        MakeFile(qPrintable(chain.mid(1) + QStringLiteral("/f")));
    }
    dirs.push_back(m_root + QStringLiteral("/d/d/")); // below another one, written with a slash
    std::vector<size_t> chunks;
    QStringList paths;
    // Records each chunk's size and its paths; the chunk is handed over by non-const reference.
    const auto sink = [&](std::vector<FILE_INFO>& chunk) {
        chunks.push_back(chunk.size());
        for (const FILE_INFO& info : chunk)
            paths << info.path;
    };
    // No chunk may hold more than 7 entries; too-long paths are not collected in this run.
    ScanFolderTrees(dirs, m_root, 7, sink, nullptr);
    EXPECT_EQ(paths.size(), 79) << "39 folders and 40 files below the first folder, each once";
    EXPECT_EQ(*std::max_element(chunks.begin(), chunks.end()), 7u);
    // The first root "/d" is not listed itself, and its entry "d" comes before "f", so the walk
    // starts at "/d/d".
    EXPECT_EQ(paths.first(), QStringLiteral("/d/d"));

    // 25 names of 200 bytes, beyond PATH_MAX: made by descriptor, as no path reaches them.
    const QByteArray name(200, 'n');
    // Each level is created and opened relative to the previous descriptor, which is then closed,
    // so the chain grows to 25 × 201 = 5025 bytes below the root without any full path.
    int fd = ::open(QFile::encodeName(m_root).constData(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 25 && fd >= 0; ++i) {
        // If mkdirat fails, next is -1, which ends the loop, and the ASSERT below reports errno.
        const int next = ::mkdirat(fd, name.constData(), 0700) == 0 ? ::openat(fd, name.constData(), O_RDONLY) : -1;
        ::close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0) << strerror(errno);
    ::close(fd);
    const QString top = m_root + QLatin1Char('/') + QString::fromLatin1(name);
    QStringList tooLong;
    paths.clear();
    ScanFolderTrees({top}, m_root, 100, sink, &tooLong);
    ASSERT_EQ(tooLong.size(), 1);
    const int length = QFile::encodeName(tooLong.first()).size();
    // The returned path is at or past PATH_MAX but at most one level beyond, since each level adds
    // 201 bytes (a 200-byte name plus a slash).
    EXPECT_TRUE(length >= PATH_MAX && length < PATH_MAX + 201) << length;
    // (length − root) / 201 is the depth k of the returned folder. Levels 2 to k−1 are listed,
    // which gives k − 2, because neither the top nor the returned folder is listed.
    EXPECT_EQ(paths.size(), (length - m_root.size()) / 201 - 2) << "every level above it";
    // The deep chain is removed through SafePath because its lower levels cannot be reached by a
    // path.
    EXPECT_TRUE(SafePath::RemoveTree(m_root, top));
}

// A sibling whose name sorts before "/" lies, as text, between a folder and its subtree: every
// entry is still listed once.
class FolderTreeSiblingTest : public LocalScanTest, public ::testing::WithParamInterface<const char*> {};

// The suffixes '-', ' ' and '.' are bytes 0x2D, 0x20 and 0x2E, all below '/' at 0x2F. Every chain
// folder and every sibling is passed as a root, and no entry may come out twice.
TEST_P(FolderTreeSiblingTest, EachEntryIsListedOnce) {
    std::vector<QString> dirs;
    QString chain;
    for (int i = 0; i < 40; ++i) {
        const QString sibling = chain + QLatin1Char('/') + S(GetParam());
        chain += QStringLiteral("/d");
        for (const QString& dir : {chain, sibling}) {
            MakeDir(qPrintable(dir.mid(1)));
            dirs.push_back(m_root + dir);
        }
        MakeFile(qPrintable(sibling.mid(1) + QStringLiteral("/f")));
    }
    QStringList paths;
    ScanFolderTrees(
        dirs, m_root, 7,
        [&](std::vector<FILE_INFO>& chunk) {
            for (const FILE_INFO& info : chunk)
                paths << info.path;
        },
        nullptr);
    const int listed = paths.size();
    paths.removeDuplicates();
    EXPECT_EQ(listed, paths.size()) << "entries listed more than once";
    EXPECT_EQ(paths.size(), 39 * 3 + 1)
        << "below /d: a folder, a sibling and its file a level; the top sibling's file";
}

// Gives each parameter a readable test name by its index, so the names must follow the order of
// Values.
INSTANTIATE_TEST_SUITE_P(Names, FolderTreeSiblingTest, ::testing::Values("d-", "d b", "d.bak"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "Dash" : info.index == 1 ? "Blank" : "Dot");
                         });

} // namespace
