// The block upload through the engine against the stand-in's upload service: the roads a file
// takes, blocks in flight, compression, blocks the service holds, files changed while uploading,
// failed exchanges and the cancel window.
#include "support/EngineTestSupport.h"

#include "Database/QCGlobalConfig.h"
#include "Transfer/QCUploadFile.h"
#include "common/CommonDef.h"
#include "common/Hash.h"
#include "common/QCClock.h"
#include "support/DebugCapture.h"
#include "sync/QCLocalStoreMgr.h"
#include "sync/VUZeroz.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <random>

namespace {

// Block size in bytes, 512 KiB: the block list gives block i (from 1) the offset (i - 1) × kBlock,
// so 6 × kBlock is the 3 MiB of the first test.
constexpr int kBlock = 524288;

// `size` bytes: compressible text, or noise that zlib cannot shrink.
std::string Bytes(size_t size, bool compressible, unsigned seed = 1) {
    std::string out;
    out.reserve(size);
    // The generator is seeded with `seed`, so the noise is the same on every run; each draw gives
    // its low 8 bits as one byte.
    std::mt19937 random(seed);
    // The loop may overshoot by part of a text row; the resize below trims to exactly `size`, so
    // Bytes(0, …) is an empty string.
    while (out.size() < size) {
        // Text rows number themselves by out.size() / 64 and name the seed, so zlib shrinks them
        // well while files with different seeds differ.
        if (compressible)
            out += "row " + std::to_string(out.size() / 64) + " of seed " + std::to_string(seed) + "\n";
        else
            out += char(random());
    }
    out.resize(size);
    return out;
}

// Turns a QString into a std::string for gtest's << messages.
std::string Text(const QString& s) {
    return s.toStdString();
}

class UploadTest : public EngineTest {
protected:
    // Each test starts logged in, with the engine at status 4 and `base` set to the sync root that
    // Write and Start resolve names against.
    void SetUp() override {
        EngineTest::SetUp();
        AddAccount();
        ServeTree();
        LogIn();
        ASSERT_TRUE(WaitStatus(4, 30000));
        base = g_LocalStoreMgr.GetRootPath();
    }
    void TearDown() override {
        api->uploads().releaseHeld();
        g_Config.zip_lv = 6;
        EngineTest::TearDown();
    }
    QString Write(const QString& name, const std::string& bytes) {
        const QString path = base + QLatin1Char('/') + name;
        QFile file(path);
        // Gives the owner read and write before opening, so a file a test made read-only can be
        // rewritten.
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << Text(file.errorString());
        // The write's result is not checked; the open above is.
        file.write(bytes.data(), qint64(bytes.size()));
        return path;
    }
    // Starts the uploads of `names` in one turn of the engine, so that none is under way alone
    // before the others are queued.
    void Start(std::initializer_list<QString> names) {
        // Results are collected on the engine thread and checked only after OnEngine returns; at()
        // throws rather than reading past the vector if fewer came back than names.
        std::vector<bool> ok;
        OnEngine([&] {
            for (const QString& name : names)
                ok.push_back(g_LocalStoreMgr.UploadMirrorFile(base + QLatin1Char('/') + name));
        });
        size_t i = 0;
        for (const QString& name : names)
            ASSERT_TRUE(ok.at(i++)) << Text(name);
    }
    void Start(const QString& name) { Start({name}); }
    // Runs the engine until no upload is queued, a second of the core's clock per round so that
    // retries come due. The count is read on the engine thread: read from here, it could be zero
    // while the engine is still handling the last result.
    bool Drain(int timeoutMs = 30000) {
        return RunUntil(
            [this] {
                size_t count = 0;
                OnEngine([&] { count = g_LocalStoreMgr.UploadCount(); });
                return count == 0;
            },
            timeoutMs);
    }
    // The same until `done()` holds.
    bool RunUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
        // The deadline is wall-clock time while each round moves the core's clock by a second; an
        // idle round spends about 50 ms waiting, so 30000 ms covers some 600 s of the core's
        // clock.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            QCClock::AdvanceForTests(1000);
            Pass();
            standIn.waitForRequests(standIn.requestCount() + 1, 50);
        }
        return true;
    }
    size_t Calls(const char* method) { return api->calls(method).size(); }
    // Empty when the cloud tree has no node at `path`.
    std::optional<StandInNode> Node(const char* path) { return api->tree().node(path); }

    QString base;
};

TEST_F(UploadTest, ThreeMiBCompressibleGoesInSixCompressedBlocks) {
    // 6 × 524288 = 3145728 bytes of text, which make six full blocks.
    const std::string bytes = Bytes(6 * kBlock, true);
    const QString path = Write(QStringLiteral("big.txt"), bytes);
    Start(QStringLiteral("big.txt"));
    ASSERT_TRUE(Drain());
    EXPECT_EQ(Calls("Sync.getAddr"), 1u);
    const auto requests = api->calls("Upload.request");
    ASSERT_EQ(requests.size(), 1u);
    // The block list travels as JSON in the request's "file" part, under "request": totalblock and
    // one block_info entry per block.
    const QJsonObject list =
        QJsonDocument::fromJson(QByteArray::fromStdString(requests[0].part("file")->content))
            .object()[QStringLiteral("request")]
            .toObject();
    EXPECT_EQ(list[QStringLiteral("totalblock")].toInt(), 6);
    const QJsonArray blocks = list[QStringLiteral("block_info")].toArray();
    ASSERT_EQ(blocks.size(), 6);
    for (int i = 0; i < 6; ++i) {
        // Block indexes count from 1 and offsets are decimal strings, e.g. the third entry has
        // bidx 3 and boffset "1048576".
        EXPECT_EQ(blocks[i].toObject()[QStringLiteral("bidx")].toInt(), i + 1);
        EXPECT_EQ(blocks[i].toObject()[QStringLiteral("boffset")].toString(),
                  QString::number(qint64(i) * kBlock));
    }
    const auto sent = api->calls("Upload.block");
    ASSERT_EQ(sent.size(), 6u);
    // Every block is sent zlib-compressed, flagged by the compress cookie, and its compressed size
    // stays below the 524288 plain bytes.
    for (const RecordedRequest& block : sent) {
        EXPECT_EQ(block.cookie("compress"), "1");
        EXPECT_LT(std::stoi(block.cookie("compress_size")), kBlock);
    }
    EXPECT_EQ(Calls("Upload.commit"), 1u);
    const auto session = api->uploads().latestSession("/big.txt");
    ASSERT_TRUE(session);
    // A lone upload keeps at most 5 blocks in flight; with two at once the test below allows 2
    // each.
    EXPECT_LE(session->maxInFlight, 5);
    const auto node = Node("/big.txt");
    ASSERT_TRUE(node);
    // The cloud's hash matches CloudHashFile of the local file, and the stored bytes match what
    // was written.
    EXPECT_EQ(node->hash, CloudHashFile(path).toStdString());
    EXPECT_TRUE(node->bytes == bytes);
}

TEST_F(UploadTest, TwoFilesAtOnceKeepTwoBlocksInFlightEach) {
    // Each block answer is delayed 50 ms, so blocks of both files overlap in flight.
    api->uploads().setBlockDelayMs(50);
    // Both commits wait until every block of both files is in: a file whose upload had ended
    // would leave the other one alone, which may then keep more blocks in flight.
    api->uploads().hold("Upload.commit", 2);
    Write(QStringLiteral("a.txt"), Bytes(6 * kBlock, true, 1));
    Write(QStringLiteral("b.txt"), Bytes(6 * kBlock, true, 2));
    Start({QStringLiteral("a.txt"), QStringLiteral("b.txt")});
    // Both commits are held here, so every block of both files is in before either upload ends.
    ASSERT_TRUE(RunUntil([this] { return standIn.heldCount() == 2; }));
    api->uploads().releaseHeld();
    ASSERT_TRUE(Drain());
    for (const char* path : {"/a.txt", "/b.txt"}) {
        const auto session = api->uploads().latestSession(path);
        ASSERT_TRUE(session) << path;
        EXPECT_LE(session->maxInFlight, 2) << path;
        EXPECT_TRUE(session->committed) << path;
    }
}

// One road a file takes to the cloud; `fast` is the number of Upload.uploadFile calls expected.
struct RoadRow {
    const char* name;
    size_t size;
    bool seeded; // the service holds the content already
    size_t fast; // Upload.uploadFile calls
};

class UploadRoadTest : public UploadTest, public ::testing::WithParamInterface<RoadRow> {};

// Whatever the road, one getAddr starts it, the block path's three methods are never called, and
// the node ends with the file's size.
TEST_P(UploadRoadTest, TakesTheCheapestRoad) {
    const RoadRow& row = GetParam();
    const std::string bytes = Bytes(row.size, true);
    if (row.seeded)
        api->uploads().seedContent(bytes);
    Write(QStringLiteral("f.dat"), bytes);
    Start(QStringLiteral("f.dat"));
    ASSERT_TRUE(Drain());
    EXPECT_EQ(Calls("Sync.getAddr"), 1u);
    EXPECT_EQ(Calls("Upload.uploadFile"), row.fast);
    EXPECT_EQ(Calls("Upload.request") + Calls("Upload.block") + Calls("Upload.commit"), 0u);
    if (row.fast) {
        // The uploadFile request carries the file's bytes, and its part is empty exactly when the
        // file is.
        EXPECT_EQ(api->calls("Upload.uploadFile")[0].part("file")->content.empty(), row.size == 0);
    }
    const auto node = Node("/f.dat");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->size, row.size);
}

// KnownContent: three blocks the service already holds, so no bytes go up; Small: 307200 bytes,
// under one block, goes in one uploadFile; Empty: zero bytes also goes by uploadFile.
INSTANTIATE_TEST_SUITE_P(Roads, UploadRoadTest,
                         ::testing::Values(RoadRow{"KnownContent", 3 * kBlock, true, 0},
                                           RoadRow{"Small", 300 * 1024, false, 1},
                                           RoadRow{"Empty", 0, false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A case whose blocks go uncompressed: by the file's name, by level 0, or by a first block that
// compresses too little.
struct ZipRow {
    const char* name;
    const char* file;
    int level;
    bool noisyFirst; // the first block does not pay
};

class UploadZipTest : public UploadTest, public ::testing::WithParamInterface<ZipRow> {};

TEST_P(UploadZipTest, SendsEveryBlockPlain) {
    const ZipRow& row = GetParam();
    g_Config.zip_lv = row.level;
    std::string bytes = Bytes(3 * kBlock, true);
    // 524288 × 9 / 10 = 471859 bytes of noise plus 52429 bytes of text keep the first block at
    // exactly 524288 bytes and the file at three blocks.
    if (row.noisyFirst) // about 90 %: noise with a compressible tenth
        bytes.replace(0, kBlock, Bytes(kBlock * 9 / 10, false) + Bytes(kBlock - kBlock * 9 / 10, true));
    Write(QString::fromLatin1(row.file), bytes);
    Start(QString::fromLatin1(row.file));
    ASSERT_TRUE(Drain());
    const auto sent = api->calls("Upload.block");
    EXPECT_EQ(sent.size(), 3u);
    for (const RecordedRequest& block : sent)
        EXPECT_EQ(block.cookie("compress"), "") << block.cookie("bidx");
    EXPECT_TRUE(Node((std::string("/") + row.file).c_str()));
}

// The name with its extension in capitals goes plain at level 6 with a compressible body, as does
// any file at level 0.
INSTANTIATE_TEST_SUITE_P(Plain, UploadZipTest,
                         ::testing::Values(ZipRow{"BlackListedCapitals", "clip.MP4", 6, false},
                                           ZipRow{"LevelZero", "a.txt", 0, false},
                                           ZipRow{"FirstBlockDoesNotPay", "b.txt", 6, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadTest, BlocksTheServiceHoldsAreNotSent) {
    // Five full blocks and a tail of 17 bytes: six blocks in all.
    const std::string bytes = Bytes(5 * kBlock + 17, false);
    api->uploads().seedBlock(bytes.substr(0, kBlock));
    api->uploads().seedBlock(bytes.substr(kBlock, kBlock));
    // The seeded blocks are the first, the second and the 17-byte tail.
    api->uploads().seedBlock(bytes.substr(5 * kBlock));
    Write(QStringLiteral("held.bin"), bytes);
    // Holding the commit keeps the task alive so the bytes the service holds can be read from it.
    api->uploads().hold("Upload.commit");
    Start(QStringLiteral("held.bin"));
    ASSERT_TRUE(api->uploads().waitForHeld(1, 20000));
    const auto task = g_LocalStoreMgr.FindUploading(QStringLiteral("/held.bin"));
    ASSERT_TRUE(task);
    // Two seeded full blocks and the tail: 2 × 524288 + 17 = 1048593 bytes.
    EXPECT_EQ(task->GetServerHave(), 1048593u);
    api->uploads().releaseHeld();
    ASSERT_TRUE(Drain());
    // Of the six blocks, only the three the service lacks are sent.
    EXPECT_EQ(Calls("Upload.block"), 3u);
    EXPECT_TRUE(Node("/held.bin")->bytes == bytes);
}

TEST_F(UploadTest, AReadOnlyFileUploads) {
    const QString path = Write(QStringLiteral("ro.bin"), Bytes(2 * kBlock, false));
    // Read-only for everyone: the upload only reads the file, and both its blocks go up.
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    Start(QStringLiteral("ro.bin"));
    ASSERT_TRUE(Drain());
    EXPECT_EQ(Calls("Upload.block"), 2u);
    EXPECT_TRUE(Node("/ro.bin"));
}

struct EditRow {
    const char* name;
    int block; // the block edited (from 1) while the block list is held
};

class UploadEditTest : public UploadTest, public ::testing::WithParamInterface<EditRow> {};

TEST_P(UploadEditTest, AChangedFileIsNeverCommitted) {
    // Six blocks of noise with the second seeded; holding Upload.request lets the edit land after
    // the upload has begun but before its block list is answered.
    std::string bytes = Bytes(6 * kBlock, false);
    api->uploads().seedBlock(bytes.substr(kBlock, kBlock));
    const QString path = Write(QStringLiteral("e.bin"), bytes);
    api->uploads().hold("Upload.request");
    Start(QStringLiteral("e.bin"));
    ASSERT_TRUE(api->uploads().waitForHeld(1, 20000));
    // The edit goes 100 bytes into the chosen block: block 4 starts at 3 × 524288, so `at` is
    // 1572964; block 2 gives 524388.
    const size_t at = size_t(GetParam().block - 1) * kBlock + 100;
    bytes.replace(at, 5, "EDIT!");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.seek(qint64(at));
        file.write("EDIT!", 5);
        // A modification time 10 s ahead, so the edit shows in the file's time as well as in its
        // bytes.
        file.setFileTime(QDateTime::currentDateTime().addSecs(10), QFileDevice::FileModificationTime);
    }
    api->uploads().releaseHeld();
    ASSERT_TRUE(Drain());
    EXPECT_EQ(Calls("Upload.commit"), 0u);
    for (const RecordedRequest& block : api->calls("Upload.block"))
        EXPECT_LT(std::stoi(block.cookie("bidx")), GetParam().block < 4 ? 99 : 4);
    EXPECT_FALSE(Node("/e.bin"));
    // The next start sends the new content under its new hash.
    Start(QStringLiteral("e.bin"));
    ASSERT_TRUE(Drain());
    // The new start's getAddr carries the hash of the edited file as its fhash cookie.
    EXPECT_EQ(api->calls("Sync.getAddr").back().cookie("fhash"), CloudHashFile(path).toStdString());
    ASSERT_TRUE(Node("/e.bin"));
    EXPECT_TRUE(Node("/e.bin")->bytes == bytes);
}

INSTANTIATE_TEST_SUITE_P(Edits, UploadEditTest,
                         ::testing::Values(EditRow{"Block4", 4}, EditRow{"HeldBlock2", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A method whose exchange fails; `size` picks the road: two blocks for the block path, 1000 bytes
// for uploadFile.
struct FaultRow {
    const char* name;
    const char* method;
    size_t size;
    bool addFile; // the commit leaves the file to Sync.addFile
};

class UploadFaultTest : public UploadTest, public ::testing::WithParamInterface<FaultRow> {
protected:
    void Prepare() {
        // Without auto-commit the file is left to Sync.addFile, so only the AddFile row reaches
        // that method.
        api->uploads().setAutoCommit(!GetParam().addFile);
        Write(QStringLiteral("r.bin"), Bytes(GetParam().size, false));
    }
};

TEST_P(UploadFaultTest, AResetOnceIsRetried) {
    Prepare();
    // Only the first call of the method is reset; the retry must finish the upload.
    api->uploads().reset(GetParam().method, 1);
    Start(QStringLiteral("r.bin"));
    ASSERT_TRUE(Drain());
    EXPECT_TRUE(Node("/r.bin"));
}

TEST_P(UploadFaultTest, ResetsEveryTimeEndWithNetwork) {
    Prepare();
    // -1 resets every call of the method.
    api->uploads().reset(GetParam().method, -1);
    DebugCapture debug;
    Start(QStringLiteral("r.bin"));
    // Up to 60 s, since retries come due only as the rounds move the core's clock.
    ASSERT_TRUE(Drain(60000));
    EXPECT_FALSE(Node("/r.bin"));
    // Exactly one result line of type 20 for the file; the whole capture is printed on failure.
    EXPECT_EQ(debug.lines(QStringLiteral("[result] upload /r.bin: type 20")).size(), 1)
        << qPrintable(debug.lines(QString()).join(QLatin1Char('\n')));
}

TEST_P(UploadFaultTest, SupportCancelEndsAtTheCommit) {
    Prepare();
    api->uploads().hold(GetParam().method);
    Start(QStringLiteral("r.bin"));
    ASSERT_TRUE(api->uploads().waitForHeld(1, 20000));
    const auto task =
        std::dynamic_pointer_cast<QCUploadFile>(g_LocalStoreMgr.FindUploading(QStringLiteral("/r.bin")));
    ASSERT_TRUE(task);
    const std::string method = GetParam().method;
    // The task can be cancelled while held at getAddr, request or block, and not once held at
    // commit, addFile or uploadFile.
    EXPECT_EQ(task->SupportCancel(),
              method != "Upload.commit" && method != "Sync.addFile" && method != "Upload.uploadFile");
    api->uploads().releaseHeld();
    // Releasing lets the held method finish, so the queue can drain.
    ASSERT_TRUE(Drain());
}

INSTANTIATE_TEST_SUITE_P(Methods, UploadFaultTest,
                         ::testing::Values(FaultRow{"GetAddr", "Sync.getAddr", 2 * kBlock, false},
                                           FaultRow{"Request", "Upload.request", 2 * kBlock, false},
                                           FaultRow{"Block", "Upload.block", 2 * kBlock, false},
                                           FaultRow{"UploadFile", "Upload.uploadFile", 1000, false},
                                           FaultRow{"Commit", "Upload.commit", 2 * kBlock, false},
                                           FaultRow{"AddFile", "Sync.addFile", 2 * kBlock, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CommitRow {
    const char* name;
    ApiAnswer answer;
    const char* line;
};

class UploadCommitTest : public UploadTest, public ::testing::WithParamInterface<CommitRow> {};

TEST_P(UploadCommitTest, ABadCommitReplyEndsTheTask) {
    // Only the first commit fails, yet no node appears: the bad reply ends the task instead of a
    // retry.
    api->uploads().fail("Upload.commit", 1, GetParam().answer);
    Write(QStringLiteral("c.bin"), Bytes(2 * kBlock, false));
    DebugCapture debug;
    Start(QStringLiteral("c.bin"));
    ASSERT_TRUE(Drain());
    EXPECT_EQ(debug.lines(QString::fromLatin1(GetParam().line)).size(), 1) << GetParam().line;
    EXPECT_FALSE(Node("/c.bin"));
}

// A reply body of raw HTML, not the JSON the engine reads.
ApiAnswer Unparsable() {
    ApiAnswer answer;
    answer.rawBody = true;
    answer.body = "<html>busy</html>";
    return answer;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, UploadCommitTest,
    ::testing::Values(CommitRow{"Unparsable", Unparsable(), "[result] upload /c.bin: type 22"},
                      CommitRow{"Refused4021", ApiAnswer::Error(4021, "changed"),
                                "[upload] /c.bin dirty: the service refused the commit"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadTest, TwentyAtOnceCompressAtLevelNine) {
    // Twelve lies above zlib's highest level, 9; the blocks are expected at level 9.
    g_Config.zip_lv = 12;
    for (int i = 0; i < 20; ++i)
        Write(QStringLiteral("p%1.txt").arg(i), Bytes(kBlock + 1000, true, unsigned(i)));
    for (int i = 0; i < 20; ++i)
        Start(QStringLiteral("p%1.txt").arg(i));
    ASSERT_TRUE(Drain(60000));
    const auto sent = api->calls("Upload.block");
    ASSERT_EQ(sent.size(), 40u);
    for (const RecordedRequest& block : sent) {
        const std::string& data = block.part("file")->content;
        // Every block is compressed; the byte checked next is the second byte of the zlib header.
        ASSERT_EQ(block.cookie("compress"), "1");
        EXPECT_EQ(uint8_t(data.at(1)), 0xDA); // zlib's header names the level: 0xDA is level 9
    }
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(Node(qPrintable(QStringLiteral("/p%1.txt").arg(i)))) << i;
    EXPECT_EQ(g_Config.zip_lv, 12); // the clamp is the transfer's own
}

TEST_F(UploadTest, APausedUploadStartsOverWhenResumed) {
    const std::string bytes = Bytes(4 * kBlock, false);
    Write(QStringLiteral("p.bin"), bytes);
    // Holding the first block keeps the upload under way so it can be paused.
    api->uploads().hold("Upload.block");
    Start(QStringLiteral("p.bin"));
    ASSERT_TRUE(api->uploads().waitForHeld(1, 20000));
    const QString cloud = QStringLiteral("/p.bin");
    // Pause and resume act on uploads while the engine monitors.
    const auto monitoring = [&](void (QCLocalStoreMgr::*request)(const QString&)) {
        OnEngine([&] {
            g_LocalStoreMgr.ChangeStatus(LOCAL_STATUS_MONITOR, false);
            (g_LocalStoreMgr.*request)(cloud);
        });
    };
    monitoring(&QCLocalStoreMgr::ProcPauseTask);
    ASSERT_TRUE(g_LocalStoreMgr.FindUploading(cloud)->IsPause());
    EXPECT_DOUBLE_EQ(g_LocalStoreMgr.GetUpPauseTaskCount(), 1.0);
    api->uploads().releaseHeld();
    // Five steps of 5 s of the core's clock, 25 s in all, after the held block was let go.
    for (int i = 0; i < 5; ++i) { // a paused task neither retries nor goes on
        QCClock::AdvanceForTests(5000);
        Pass();
    }
    ASSERT_EQ(g_LocalStoreMgr.UploadCount(), 1u);
    EXPECT_EQ(Calls("Upload.commit"), 0u);
    // Still only the getAddr of the first start.
    EXPECT_EQ(Calls("Sync.getAddr"), 1u);
    monitoring(&QCLocalStoreMgr::ProcResumeTask);
    EXPECT_DOUBLE_EQ(g_LocalStoreMgr.GetUpPauseTaskCount(), 0.0);
    ASSERT_TRUE(Drain());
    // A second getAddr: the resumed upload hashes the file and asks anew rather than going on.
    EXPECT_EQ(Calls("Sync.getAddr"), 2u); // hashed and asked anew
    EXPECT_EQ(Calls("Upload.commit"), 1u);
    ASSERT_TRUE(Node("/p.bin"));
    EXPECT_TRUE(Node("/p.bin")->bytes == bytes);
}

// A multi-block upload halted when the service holds 5 of its 16 blocks, with 5 more on their
// way, and taken up again: by the row's pause and resume, by 全部暂停 and 全部恢复 (the sync stopped
// and started), or by the sync folder moved away and back. Only the blocks the service lacks go
// again, and the row never shows less than the 5 blocks it showed when halted.
enum class Halt { Row, Sync, FolderAway };

struct ResumeRow {
    const char* name;
    Halt halt;
};

class UploadResumeTest : public UploadTest, public ::testing::WithParamInterface<ResumeRow> {
protected:
    // The done_size the up list shows for /r.bin, or 0 when it has no row.
    quint64 RowBytes() {
        FILE_INFO row;
        return g_LocalStoreMgr.UpList().Find(QStringLiteral("/r.bin"), &row) ? row.done_size : 0;
    }
};

TEST_P(UploadResumeTest, SendsWhatTheServiceLacksAndTheRowKeepsWhatItHolds) {
    constexpr int kBlocks = 16;
    constexpr quint64 kShown = 5 * kBlock;
    const std::string bytes = Bytes(kBlocks * kBlock, false);
    Write(QStringLiteral("r.bin"), bytes);
    FaultRule rule;
    rule.path = "/intf.php";
    rule.apiMethod = "Upload.block";
    rule.first = 6;
    rule.fault.kind = FaultKind::Hold;
    const int holding = standIn.addFault(rule);
    Start(QStringLiteral("r.bin"));
    // Five in flight and held: the replies of the first five have come back.
    ASSERT_TRUE(api->uploads().waitForHeld(5, 20000));
    // Five answered blocks: 5 × 524288 = 2621440 bytes shown.
    ASSERT_EQ(RowBytes(), kShown);

    const QString cloud = QStringLiteral("/r.bin");
    // A path beside the sync root, to move the folder to and back.
    const QString away = base + QStringLiteral(".away");
    const auto monitoring = [&](void (QCLocalStoreMgr::*request)(const QString&)) {
        OnEngine([&] {
            g_LocalStoreMgr.ChangeStatus(LOCAL_STATUS_MONITOR, false);
            (g_LocalStoreMgr.*request)(cloud);
        });
    };
    switch (GetParam().halt) {
    case Halt::Row:
        monitoring(&QCLocalStoreMgr::ProcPauseTask);
        break;
    case Halt::Sync:
        // Stops the sync, then waits until the engine reports it stopped and no upload is queued.
        OnEngine([] { g_LocalStoreMgr.Request(REQUEST_STOP_SYNC); });
        ASSERT_TRUE(RunUntil([] {
            return g_LocalStoreMgr.LocalStatus() == LOCAL_STATUS_STOP && g_LocalStoreMgr.UploadCount() == 0;
        }));
        break;
    case Halt::FolderAway:
        ASSERT_TRUE(QDir().rename(base, away));
        // Waits until the folder is reported gone and the queue is empty.
        ASSERT_TRUE(RunUntil([] {
            return VUZeroz::GetInstance()->Status().error_type == SYNC_ERROR::FolderGone &&
                   g_LocalStoreMgr.UploadCount() == 0;
        }));
        break;
    }
    // The blocks on their way when the upload halted reach the service after all.
    standIn.removeFault(holding);
    // The rule is removed first, so blocks sent after the resume are not held.
    api->uploads().releaseHeld();
    // After the halt and the late blocks, the row still shows 2621440 bytes.
    EXPECT_EQ(RowBytes(), kShown);

    switch (GetParam().halt) {
    case Halt::Row:
        monitoring(&QCLocalStoreMgr::ProcResumeTask);
        break;
    case Halt::Sync:
        OnEngine([] { g_LocalStoreMgr.Request(REQUEST_START_SYNC); });
        break;
    case Halt::FolderAway:
        ASSERT_TRUE(QDir().rename(away, base));
        break;
    }
    quint64 least = kShown;
    // Until the node appears, each round records the smallest done_size the row shows.
    ASSERT_TRUE(RunUntil([&] {
        if (Node("/r.bin"))
            return true;
        FILE_INFO row;
        if (g_LocalStoreMgr.UpList().Find(cloud, &row))
            least = std::min(least, row.done_size);
        return false;
    }));
    EXPECT_EQ(least, kShown);
    // 16 blocks plus the 5 in flight when halted: more than 21 calls would mean blocks the service
    // holds went again.
    EXPECT_LE(Calls("Upload.block"), size_t(kBlocks + 5));
    EXPECT_TRUE(Node("/r.bin")->bytes == bytes);
}

INSTANTIATE_TEST_SUITE_P(Halts, UploadResumeTest,
                         ::testing::Values(ResumeRow{"RowPause", Halt::Row}, ResumeRow{"StopSync", Halt::Sync},
                                           ResumeRow{"FolderAway", Halt::FolderAway}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
