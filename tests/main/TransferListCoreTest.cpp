// The transfer lists and the user information pop-up against a signed-in core and the cloud
// stand-in: rows of real transfers (held back by the stand-in's throttles so that they live long
// enough to be seen, paused and cancelled), the status panels' buttons, the finished list after
// real transfers and the web pages the pop-up asks for.
#include "main/CPopUserInfoWnd.h"
#include "main/CTransferCompleteView.h"
#include "main/CTransmittingView.h"
#include "main/TransferListParts.h"

#include "ModalHook.h"

#include "common/CommonDef.h"
#include "common/QCEventBase.h"
#include "support/SignedInCore.h"
#include "support/UiWait.h"
#include "sync/QCLocalStoreMgr.h"
#include "sync/VUZeroz.h"
#include "widgets/QButtonCustom.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <random>
#include <string>

namespace {

const int kMiB = 1 << 20;

std::string Bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = char(random() & 0xff);
    return bytes;
}

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool WriteAll(const QString& path, const std::string& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes.data(), qint64(bytes.size())) == qint64(bytes.size());
}

std::shared_ptr<TransferInfo> Running(const QString& path) {
    TASKLIST_NOTIFY list(TASK_LIST_RUNNING);
    VUZeroz::GetInstance()->GetTaskList(list);
    for (const auto& task : list.tasks) {
        if (task && task->path == path)
            return task;
    }
    return nullptr;
}

std::vector<QString> Finished() {
    TASKLIST_NOTIFY list(TASK_LIST_FINISHED);
    VUZeroz::GetInstance()->GetTaskList(list);
    std::vector<QString> paths;
    for (const auto& task : list.tasks) {
        if (task)
            paths.push_back(task->path);
    }
    return paths;
}

// The keys of the rows, top to bottom.
template <typename Row, typename KeyOf>
std::vector<QString> Keys(QListWidget* list, KeyOf keyOf) {
    std::vector<QString> keys;
    for (int i = 0; i < list->count(); ++i) {
        auto* row = qobject_cast<Row*>(list->itemWidget(list->item(i)));
        keys.push_back(row ? keyOf(row) : QStringLiteral("<no widget>"));
    }
    return keys;
}

// Calls `each` after every refresh of the running list's timer (the view's own handler runs first,
// as it was connected first).
QMetaObject::Connection AfterEachTick(CTransmittingView* view, std::function<void()> each) {
    QTimer* timer = view->findChild<QTimer*>();
    EXPECT_NE(timer, nullptr);
    return timer ? QObject::connect(timer, &QTimer::timeout, std::move(each)) : QMetaObject::Connection();
}

QButtonCustom* PanelButton(CTransmittingView* view, TransmitWid_type type, const QString& text) {
    for (QButtonCustom* button : view->panel(type)->findChildren<QButtonCustom*>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

CTransmittingListItem* RunningRow(CTransmittingView* view, const QString& key) {
    int row = -1;
    return view->findItem(key, row);
}

} // namespace

class TransferListCoreTest : public SignedInCore {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SignedInCore::SetUp());
        ASSERT_NO_FATAL_FAILURE(SignIn(true));
        running = new CTransmittingView(&runningHost);
        finished = new CTransferCompleteView(&finishedHost);
    }
    void TearDown() override {
        // Nothing of a test's transfers is held back when the core stops.
        pair.api->downloads().clearFaults();
        pair.api->uploads().releaseHeld();
        running->showview(false);
        SignedInCore::TearDown();
    }
    // Puts files into the cloud and waits until the core, asked to look for changes, knows them
    // (as files not downloaded: they are fetched on request).
    void AddCloudFiles(const std::vector<std::pair<const char*, std::string>>& files) {
        for (const auto& file : files)
            ASSERT_FALSE(pair.api->tree().addFileBytes(file.first, file.second).empty()) << file.first;
        VUZeroz::GetInstance()->Request(REQUEST_REFRESH);
        ASSERT_TRUE(UiWaitFor(
            [&] {
                FileInfo info;
                for (const auto& file : files) {
                    if (!VUZeroz::GetInstance()->GetFileInfo(QString::fromUtf8(file.first), info))
                        return false;
                }
                return true;
            },
            60000));
    }
    // Downloads the cloud file `path` into the test's folder outside the mirror.
    void DownloadOut(const QString& path) {
        ASSERT_TRUE(VUZeroz::GetInstance()->DownloadStart(path, outside.path())) << qPrintable(path);
    }
    // Syncs `kept` to the cloud, moves the sync folder away and waits for the failed panel's
    // start over.
    void LoseSyncFolder(const QString& kept) {
        ASSERT_TRUE(WriteAll(kept, "kept in the cloud"));
        ASSERT_TRUE(UiWaitFor([&] { return pair.api->tree().node("/kept.txt").has_value(); }, 60000));
        ASSERT_TRUE(QDir().rename(Mirror(), Mirror() + QStringLiteral(".away")));
        ASSERT_TRUE(UiWaitFor(
            [] { return VUZeroz::GetInstance()->Status().error_type == SYNC_ERROR::FolderGone; }, 60000));
        running->UpdateSpeed(VUZeroz::GetInstance()->Status());
        EXPECT_EQ(PanelButton(running, TransmitWid_Failed, QStringLiteral("重试")), nullptr);
        startOver = PanelButton(running, TransmitWid_Failed, QStringLiteral("重新开始"));
        ASSERT_NE(startOver, nullptr);
        EXPECT_FALSE(startOver->isHidden());
    }
    // Waits until the core lists `path` among its running transfers.
    bool WaitRunning(const QString& path) {
        return UiWaitFor([&] { return Running(path) != nullptr; }, 60000);
    }

    QTemporaryDir outside;
    QWidget runningHost;
    QWidget finishedHost;
    CTransmittingView* running = nullptr;      // owned by its host
    CTransferCompleteView* finished = nullptr; // owned by its host
    QButtonCustom* startOver = nullptr;        // of LoseSyncFolder
    ModalHook hook;                            // answers the messages
};

TEST_F(TransferListCoreTest, ARowPausesResumesAndCancelsItsDownload) {
    pair.api->downloads().throttle(256 * 1024);
    ASSERT_NO_FATAL_FAILURE(AddCloudFiles({{"/big.bin", Bytes(20 * kMiB, 1)}}));
    const QString key = QStringLiteral("/big.bin");
    ASSERT_NO_FATAL_FAILURE(DownloadOut(key));
    ASSERT_TRUE(WaitRunning(key));
    EXPECT_TRUE(Running(key)->is_download);

    running->showview(true);
    ASSERT_TRUE(UiWaitFor([&] { return RunningRow(running, key) != nullptr; }, 10000));
    // A row that went away fails the waits below rather than the test binary.
    const QPointer<CTransmittingListItem> row = RunningRow(running, key);
    EXPECT_EQ(row->nameLabel()->text(), QStringLiteral("big.bin"));
    EXPECT_EQ(row->statusLabel()->text(), QStringLiteral("下载中"));
    EXPECT_FALSE(row->pauseButton()->isHidden());
    EXPECT_TRUE(row->playButton()->isHidden());

    QTest::mouseClick(row->pauseButton(), Qt::LeftButton);
    ASSERT_TRUE(UiWaitFor([&] { return !row || row->statusLabel()->text() == QStringLiteral("已暂停"); }, 30000));
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->playButton()->isHidden());
    EXPECT_TRUE(row->pauseButton()->isHidden());

    QTest::mouseClick(row->playButton(), Qt::LeftButton);
    ASSERT_TRUE(UiWaitFor([&] { return !row || row->statusLabel()->text() == QStringLiteral("下载中"); }, 30000));
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->playButton()->isHidden());
    EXPECT_EQ(RunningRow(running, key), row); // updated in place

    bool cameBack = false;
    AfterEachTick(running, [&] { cameBack = cameBack || RunningRow(running, key) != nullptr; });
    QTest::mouseClick(row->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(running->listWidget()->count(), 0);
    ASSERT_TRUE(UiWaitFor([&] { return Running(key) == nullptr; }, 30000));
    // Two more refreshes with the core's task gone.
    int ticks = 0;
    AfterEachTick(running, [&] { ++ticks; });
    ASSERT_TRUE(UiWaitFor([&] { return ticks >= 2; }, 10000));
    EXPECT_FALSE(cameBack);
    EXPECT_EQ(running->listWidget()->count(), 0);
}

TEST_F(TransferListCoreTest, RowsStayInPlaceAndEndedOnesGoTogetherAtTheNextTick) {
    pair.api->downloads().throttle(256 * 1024);
    ASSERT_NO_FATAL_FAILURE(AddCloudFiles({{"/a.bin", Bytes(16 * kMiB, 2)}, {"/b.bin", Bytes(16 * kMiB, 3)}}));
    const QString a = QStringLiteral("/a.bin");
    const QString b = QStringLiteral("/b.bin");
    ASSERT_NO_FATAL_FAILURE(DownloadOut(a));
    ASSERT_NO_FATAL_FAILURE(DownloadOut(b));
    ASSERT_TRUE(UiWaitFor([&] { return Running(a) && Running(b); }, 60000));

    running->showview(true);
    ASSERT_TRUE(UiWaitFor([&] { return running->listWidget()->count() == 2; }, 10000));
    QListWidget* list = running->listWidget();
    const QPointer<CTransmittingListItem> first = qobject_cast<CTransmittingListItem*>(list->itemWidget(list->item(0)));
    const QPointer<CTransmittingListItem> second = qobject_cast<CTransmittingListItem*>(list->itemWidget(list->item(1)));
    ASSERT_TRUE(first && second);
    const QString firstSize = first->sizeLabel()->text();
    const QString secondSize = second->sizeLabel()->text();
    // Refreshes update the rows where they stand while the downloads go on.
    bool moved = false;
    const QMetaObject::Connection watch = AfterEachTick(running, [&] {
        moved = moved || list->count() != 2 || list->itemWidget(list->item(0)) != first ||
                list->itemWidget(list->item(1)) != second;
    });
    ASSERT_TRUE(UiWaitFor(
        [&] {
            return !first || !second || first->sizeLabel()->text() != firstSize ||
                   second->sizeLabel()->text() != secondSize;
        },
        60000));
    QObject::disconnect(watch);
    EXPECT_FALSE(moved);
    ASSERT_TRUE(first && second) << "a download ended before its row showed progress";

    // While the finished list is shown the running rows are not refreshed.
    running->showview(false);
    finished->showview(true);
    pair.api->downloads().clearFaults();
    ASSERT_TRUE(UiWaitFor([&] { return !Running(a) && !Running(b); }, 60000));
    EXPECT_EQ(list->count(), 2);

    int ticks = 0;
    int rowsAfterFirstTick = -1;
    AfterEachTick(running, [&] {
        if (++ticks == 1)
            rowsAfterFirstTick = list->count();
    });
    finished->showview(false);
    running->showview(true);
    ASSERT_TRUE(UiWaitFor([&] { return ticks >= 1; }, 10000));
    EXPECT_EQ(rowsAfterFirstTick, 0);
}

// A file of the sync folder always goes up: neither its row's × nor 全部取消 ends its upload (which
// the engine would only start again); the row stays, the user is told why, and the file arrives.
TEST_F(TransferListCoreTest, ASyncFolderFilesUploadIsNotCancelledAndTheUserIsToldWhy) {
    const std::string bytes = Bytes(8 * kMiB, 4);
    pair.api->uploads().hold("Upload.block", -1);
    ASSERT_TRUE(QDir().mkpath(Mirror() + QStringLiteral("/up")));
    const QString file = Mirror() + QStringLiteral("/up/eight.bin");
    ASSERT_TRUE(WriteAll(file, bytes));
    const QString key = QStringLiteral("/up/eight.bin");
    ASSERT_TRUE(pair.api->uploads().waitForHeld(1, 60000));
    const size_t asked = pair.api->calls("Sync.getAddr").size();

    running->showview(true);
    ASSERT_TRUE(UiWaitFor([&] { return RunningRow(running, key) != nullptr; }, 10000));
    CTransmittingListItem* row = RunningRow(running, key);
    EXPECT_EQ(row->statusLabel()->text(), QStringLiteral("上传中"));
    QTest::mouseClick(row->cancelButton(), Qt::LeftButton);
    PanelButton(running, TransmitWid_Progress, QStringLiteral("全部取消"))->click();
    ASSERT_EQ(hook.messages.size(), 2);
    EXPECT_TRUE(hook.messages[0].startsWith(QStringLiteral("“eight.bin”在同步文件夹中")))
        << hook.messages[0].toStdString();
    EXPECT_TRUE(hook.messages[1].startsWith(QStringLiteral("同步文件夹中的1个文件仍在上传")))
        << hook.messages[1].toStdString();
    EXPECT_EQ(RunningRow(running, key), row);

    pair.cloud.clearFaults();
    pair.api->uploads().releaseHeld();
    ASSERT_TRUE(UiWaitFor(
        [&] {
            const auto node = pair.api->tree().node(key.toStdString());
            return node && node->hasBytes && node->bytes == bytes;
        },
        60000));
    EXPECT_EQ(pair.api->calls("Sync.getAddr").size(), asked) << "the upload was started again";
    EXPECT_EQ(ReadAll(file), QByteArray::fromStdString(bytes));
}

// The panel's total and the rows under it are figures of one moment, the rows' refresh: a status
// snapshot between two refreshes does not move the total past what the rows say.
TEST_F(TransferListCoreTest, ThePanelsTotalIsThatOfTheRowsItStandsAbove) {
    pair.api->uploads().hold("Upload.block", -1);
    ASSERT_TRUE(QDir().mkpath(Mirror() + QStringLiteral("/up")));
    const QString key = QStringLiteral("/up/agree.bin");
    ASSERT_TRUE(WriteAll(Mirror() + key, Bytes(8 * kMiB, 11)));
    ASSERT_TRUE(pair.api->uploads().waitForHeld(1, 60000));
    running->showview(true);
    ASSERT_TRUE(UiWaitFor([&] { return RunningRow(running, key) != nullptr; }, 10000));
    running->showview(false); // the rows stay as the last refresh left them
    const int rows = running->findProgressBar()->value();
    ASSERT_LT(rows, 100);

    // Every byte sent meanwhile; the commit waits.
    pair.cloud.clearFaults();
    pair.api->uploads().hold("Upload.commit", 1);
    pair.api->uploads().releaseHeld();
    ASSERT_TRUE(UiWaitFor([&] { return Running(key) && Running(key)->done_size == 8u * kMiB; }, 60000));
    SYNC_INFO syncing;
    syncing.status = UI_STATUS_SYNCING;
    running->UpdateSpeed(syncing);
    EXPECT_EQ(running->findProgressBar()->value(), rows);
    running->showview(true);
    ASSERT_TRUE(UiWaitFor([&] { return running->findProgressBar()->value() == 100; }, 10000));
}

TEST_F(TransferListCoreTest, ThePanelsButtonsResumeAndRetryTheSync) {
    VUZeroz::GetInstance()->Request(REQUEST_STOP_SYNC);
    ASSERT_TRUE(WaitStatus(UI_STATUS_STOPPED));
    running->UpdateSpeed(VUZeroz::GetInstance()->Status());
    QButtonCustom* resume = PanelButton(running, TransmitWid_Paused, QStringLiteral("全部恢复"));
    ASSERT_NE(resume, nullptr);
    TakeEvents();
    resume->click();
    const auto working = [](const RecordedEvent& e) {
        return e.info.status == UI_STATUS_CHECK_CLOUD || e.info.status == UI_STATUS_SYNCING ||
               e.info.status == UI_STATUS_SYNCED;
    };
    ASSERT_TRUE(recorder.WaitFor(QCEventBase::StatusChanged, working, 60000));
    ASSERT_TRUE(WaitStatus(UI_STATUS_SYNCED));

    SYNC_INFO failed;
    failed.status = UI_STATUS_ERROR;
    failed.error_type_text = QStringLiteral("同步失败\n磁盘空间不足");
    running->UpdateSpeed(failed);
    QButtonCustom* retry = PanelButton(running, TransmitWid_Failed, QStringLiteral("重试"));
    ASSERT_NE(retry, nullptr);
    TakeEvents();
    retry->click();
    ASSERT_TRUE(recorder.WaitFor(QCEventBase::StatusChanged, working, 60000));
}

// A mass deletion the core holds: the failed panel offers its two answers instead of a retry, and
// each reaches the core: kept, the deleted files come back down; confirmed, they go to the cloud's
// recycle bin.
TEST_F(TransferListCoreTest, AHeldMassDeletionIsAnsweredFromItsPanel) {
    const int files = 120;
    const int deleted = 110; // more than 100, and more than half of the synced files
    const QString folder = Mirror() + QStringLiteral("/m");
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto local = [&](int i) { return folder + QStringLiteral("/f%1.txt").arg(i); };
    for (int i = 0; i < files; ++i)
        ASSERT_TRUE(WriteAll(local(i), "file " + std::to_string(i)));
    const auto present = [&](int count, FILE_STATUS status) {
        FileInfo info;
        for (int i = 0; i < count; ++i) {
            if (!VUZeroz::GetInstance()->GetFileInfo(local(i), info) || info.status != quint32(status) ||
                !QFile::exists(local(i)))
                return false;
        }
        return true;
    };
    ASSERT_TRUE(UiWaitFor([&] { return present(files, FILE_STATUS_SYNCED); }, 120000));
    const auto hold = [&] {
        for (int i = 0; i < deleted; ++i)
            ASSERT_TRUE(QFile::remove(local(i)));
        ASSERT_TRUE(UiWaitFor(
            [] { return VUZeroz::GetInstance()->Status().error_type == SYNC_ERROR::MassDelete; }, 60000));
        running->UpdateSpeed(VUZeroz::GetInstance()->Status());
        EXPECT_EQ(PanelButton(running, TransmitWid_Failed, QStringLiteral("重试")), nullptr);
    };
    const auto answer = [&](const char* text) {
        QButtonCustom* button = PanelButton(running, TransmitWid_Failed, QString::fromUtf8(text));
        ASSERT_NE(button, nullptr) << text;
        EXPECT_FALSE(button->isHidden()) << text;
        button->click();
    };

    ASSERT_NO_FATAL_FAILURE(hold());
    ASSERT_NO_FATAL_FAILURE(answer("保留文件"));
    ASSERT_TRUE(UiWaitFor([&] { return present(deleted, FILE_STATUS_SYNCED); }, 120000));
    EXPECT_TRUE(pair.api->fileOps().recycleBin().empty());

    ASSERT_NO_FATAL_FAILURE(hold());
    ASSERT_NO_FATAL_FAILURE(answer("确认删除"));
    ASSERT_TRUE(
        UiWaitFor([&] { return pair.api->fileOps().recycleBin().size() == size_t(deleted); }, 120000));
}

// A file over the service's size limit fails for good: its row's play says why instead of asking
// for nothing, and its cancel dismisses the row and the panel's error with it.
TEST_F(TransferListCoreTest, AFailedRowSaysWhyAndItsCancelTakesItsErrorAlong) {
    ASSERT_TRUE(pair.api->accounts().setMaxFileSize("10001", kMiB));
    pair.api->accounts().bumpVersion(); // the newer version brings the user's details again
    VUZeroz::GetInstance()->Request(REQUEST_REFRESH);
    ASSERT_TRUE(UiWaitFor([] { return g_LocalStoreMgr.MaxFileSizeForTests() == quint64(kMiB); }, 60000));
    ASSERT_TRUE(WriteAll(Mirror() + QStringLiteral("/big.bin"), Bytes(2 * kMiB, 12)));
    const QString key = QStringLiteral("/big.bin");
    const auto failed = [] {
        return VUZeroz::GetInstance()->Status().error_type == SYNC_ERROR::CloudBigFile;
    };
    ASSERT_TRUE(UiWaitFor(failed, 60000));
    running->UpdateSpeed(VUZeroz::GetInstance()->Status());
    running->showview(true);
    ASSERT_TRUE(UiWaitFor([&] { return RunningRow(running, key) != nullptr; }, 10000));
    CTransmittingListItem* row = RunningRow(running, key);
    EXPECT_EQ(row->statusLabel()->text(), QStringLiteral("错误"));

    QTest::mouseClick(row->playButton(), Qt::LeftButton);
    ASSERT_EQ(hook.messages.size(), 1);
    EXPECT_EQ(hook.messages[0].toStdString(), "“big.bin”未能上传：单文件大小超出限制。\n点×可移除这一行。");
    QTest::mouseClick(row->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(RunningRow(running, key), nullptr);
    ASSERT_TRUE(UiWaitFor([&] { return !failed(); }, 30000));
    running->UpdateSpeed(VUZeroz::GetInstance()->Status());
    EXPECT_FALSE(running->panel(TransmitWid_Failed)->isVisibleTo(&runningHost));
    EXPECT_EQ(pair.api->calls("Sync.getAddr").size(), 0u);
}

// The sync folder gone: the failed panel offers the start over in place of a retry, and its answer
// reaches the core, which syncs a new folder at the old one's path; the cloud keeps the old one's
// file, not downloaded until asked for.
TEST_F(TransferListCoreTest, AGoneSyncFolderIsStartedOverFromItsPanel) {
    const QString kept = Mirror() + QStringLiteral("/kept.txt");
    ASSERT_NO_FATAL_FAILURE(LoseSyncFolder(kept));
    startOver->click();
    ASSERT_TRUE(UiWaitFor(
        [&] {
            FileInfo info;
            const SYNC_INFO status = VUZeroz::GetInstance()->Status();
            return status.status == UI_STATUS_SYNCED && status.error_type == 0 &&
                   VUZeroz::GetInstance()->GetFileInfo(kept, info) && info.status == FILE_STATUS_NOT_DOWN;
        },
        60000));
    EXPECT_TRUE(QFileInfo(Mirror()).isDir());
    EXPECT_FALSE(QFile::exists(kept));
    EXPECT_TRUE(pair.api->tree().node("/kept.txt").has_value());
    EXPECT_TRUE(pair.api->fileOps().recycleBin().empty());
    EXPECT_TRUE(hook.messages.isEmpty());
}

// Something else standing in the gone folder's place is never taken: the start over is refused,
// and the user is told why and what to do.
TEST_F(TransferListCoreTest, AStartOverRefusedForWhatStandsInThePlaceSaysWhy) {
    ASSERT_NO_FATAL_FAILURE(LoseSyncFolder(Mirror() + QStringLiteral("/kept.txt")));
    ASSERT_TRUE(QDir().mkpath(Mirror()));
    const QString other = Mirror() + QStringLiteral("/other.txt");
    ASSERT_TRUE(WriteAll(other, "someone else's"));
    startOver->click();
    ASSERT_EQ(hook.messages.size(), 1);
    EXPECT_TRUE(hook.messages[0].contains(QStringLiteral("不能在这里重新开始")))
        << hook.messages[0].toStdString();
    EXPECT_TRUE(hook.messages[0].contains(QDir::toNativeSeparators(Mirror())))
        << hook.messages[0].toStdString();
    // The engine keeps waiting for its folder; the other content stays as it is.
    TakeEvents();
    VUZeroz::GetInstance()->GetEnterpriseList();
    ASSERT_TRUE(recorder.WaitFor(
        QCEventBase::GetEnterprise, [](const RecordedEvent&) { return true; }, 30000));
    EXPECT_EQ(VUZeroz::GetInstance()->Status().error_type, SYNC_ERROR::FolderGone);
    EXPECT_EQ(ReadAll(other), QByteArray("someone else's"));
    EXPECT_EQ(QDir(Mirror()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("other.txt")});
}

TEST_F(TransferListCoreTest, TheFinishedListShowsAndClearsTheHistory) {
    // Earlier tests' transfers leave the core's history empty.
    VUZeroz::GetInstance()->DeleteHistoryTask();
    ASSERT_TRUE(UiWaitFor([] { return Finished().empty(); }, 30000));

    ASSERT_NO_FATAL_FAILURE(AddCloudFiles({{"/one.bin", Bytes(kMiB, 5)}}));
    ASSERT_NO_FATAL_FAILURE(DownloadOut(QStringLiteral("/one.bin")));
    ASSERT_TRUE(WriteAll(Mirror() + QStringLiteral("/mine.txt"), "written here"));
    ASSERT_TRUE(UiWaitFor([] { return Finished().size() == 2; }, 60000));

    finished->showview(true);
    EXPECT_EQ(finished->summaryLabel()->text(), QStringLiteral("共传输完成2个文件"));
    QListWidget* list = finished->listWidget();
    ASSERT_EQ(list->count(), 2);
    int row = -1;
    CTransferCompleteListItem* one = finished->findItem(QStringLiteral("/one.bin"), row);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->sizeLabel()->text(), QStringLiteral("1.0 MB"));
    EXPECT_EQ(one->nameLabel()->text(), QStringLiteral("one.bin"));
    const auto keyOf = [](CTransferCompleteListItem* item) { return item->getKey(); };
    const std::vector<QString> order = Keys<CTransferCompleteListItem>(list, keyOf);
    EXPECT_EQ(order, Finished()); // an empty list is filled in the core's order

    finished->showview(false);
    finished->showview(true);
    EXPECT_EQ(Keys<CTransferCompleteListItem>(list, keyOf), order);

    QButtonCustom* clean = nullptr;
    for (QButtonCustom* button : finishedHost.findChildren<QButtonCustom*>()) {
        if (button->text() == QStringLiteral("清除所有记录"))
            clean = button;
    }
    ASSERT_NE(clean, nullptr);
    QTest::mouseClick(clean, Qt::LeftButton);
    EXPECT_EQ(list->count(), 0);
    EXPECT_EQ(finished->summaryLabel()->text(), QStringLiteral("共传输完成0个文件"));
    ASSERT_TRUE(UiWaitFor([] { return Finished().empty(); }, 30000));
    finished->showview(true);
    EXPECT_EQ(list->count(), 0);
    EXPECT_EQ(finished->summaryLabel()->text(), QStringLiteral("共传输完成0个文件"));
}

// A long history gets its rows at once, in the core's order, and the rows on screen their widgets
// a slice per turn of the event loop: made at once, the rows of hundreds of transfers held the
// window for seconds.
TEST_F(TransferListCoreTest, ALongFinishedListIsMadeASliceAPerTurn) {
    VUZeroz::GetInstance()->DeleteHistoryTask();
    ASSERT_TRUE(UiWaitFor([] { return Finished().empty(); }, 30000));
    const int files = 2 * TransferRows::kRowsPerTurn + 5;
    for (int i = 0; i < files; ++i)
        ASSERT_TRUE(WriteAll(Mirror() + QStringLiteral("/many%1.txt").arg(i), Bytes(100, unsigned(i))));
    ASSERT_TRUE(UiWaitFor([&] { return Finished().size() == size_t(files); }, 120000));

    finishedHost.resize(700, 86 + files * 80); // every row on screen
    finished->showview(true);
    QListWidget* list = finished->listWidget();
    const auto keyOf = [](CTransferCompleteListItem* item) { return item->getKey(); };
    const auto rows = [&] { return Keys<CTransferCompleteListItem>(list, keyOf); };
    const std::vector<QString> order = Finished();
    std::vector<QString> firstSlice(order.begin(), order.begin() + TransferRows::kRowsPerTurn);
    firstSlice.resize(order.size(), QStringLiteral("<no widget>"));
    EXPECT_EQ(rows(), firstSlice);
    ASSERT_TRUE(UiWaitFor([&] { return rows() == order; }, 10000));
}

// A download is a finished transfer however its bytes came: here copied from the file the user
// uploaded from outside the mirror. That upload's row names the file the user chose.
TEST_F(TransferListCoreTest, AnOutsideUploadAndALocalCopyAreListedAsTheyHappened) {
    VUZeroz::GetInstance()->DeleteHistoryTask();
    ASSERT_TRUE(UiWaitFor([] { return Finished().empty(); }, 30000));
    const QString source = QDir(outside.path()).filePath(QStringLiteral("hist.txt"));
    ASSERT_TRUE(WriteAll(source, Bytes(3 * kMiB, 10)));
    const QString key = QStringLiteral("/hist.txt");
    ASSERT_TRUE(VUZeroz::GetInstance()->Upload(Mirror() + key, source));
    ASSERT_TRUE(UiWaitFor([&] { return Finished() == std::vector<QString>{key}; }, 60000));
    finished->showview(true);
    int row = -1;
    CTransferCompleteListItem* upload = finished->findItem(key, row);
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(upload->localPathLabel()->text().toStdString(), source.toStdString());

    const size_t blocks = pair.api->calls("Download.downloadBlock").size();
    QTemporaryDir copies;
    ASSERT_TRUE(VUZeroz::GetInstance()->DownloadStart(key, copies.path()));
    const QString copy = QDir(copies.path()).filePath(QStringLiteral("hist.txt"));
    ASSERT_TRUE(UiWaitFor([&] { return ReadAll(copy) == ReadAll(source); }, 60000));
    EXPECT_EQ(pair.api->calls("Download.downloadBlock").size(), blocks) << "copied, not downloaded";
    const auto listedCopy = [&] {
        TASKLIST_NOTIFY list(TASK_LIST_FINISHED);
        VUZeroz::GetInstance()->GetTaskList(list);
        return list.tasks.size() == 1 && list.tasks[0]->is_download && list.tasks[0]->local_path == copy;
    };
    ASSERT_TRUE(UiWaitFor(listedCopy, 30000));
    finished->showview(true);
    EXPECT_EQ(finished->listWidget()->count(), 1) << "one row for the path, updated in place";
    CTransferCompleteListItem* download = finished->findItem(key, row);
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(download->localPathLabel()->text().toStdString(), copy.toStdString());
}

TEST_F(TransferListCoreTest, ThePopUpsButtonsAskForTheirPages) {
    CPopUserInfoWnd popup;
    popup.onShow(QRect(0, 0, 270, 500));
    QSignalSpy account(&popup, &CPopUserInfoWnd::onClickedChangeAccount);
    TakeEvents();
    const size_t before = pair.api->calls("User.getJumpUrl").size();
    for (const char* name : {"pushButton_2", "pushButton_3", "pushButton_4"}) {
        auto* button = popup.findChild<QPushButton*>(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }
    QTest::mouseClick(popup.renewButton(), Qt::LeftButton);
    EXPECT_EQ(account.count(), 0);
    EXPECT_TRUE(popup.isVisible());
    ASSERT_TRUE(recorder.WaitForCount(QCEventBase::GetJumpUrl, [](const RecordedEvent&) { return true; }, 4, 30000));
    const auto calls = pair.api->calls("User.getJumpUrl");
    ASSERT_EQ(calls.size(), before + 4);
    std::vector<std::string> pages;
    for (size_t i = before; i < calls.size(); ++i)
        pages.push_back(calls[i].cookie("dest_addr"));
    // The requests go at the head of the engine's queue and out on the pool: in no set order.
    std::sort(pages.begin(), pages.end());
    EXPECT_EQ(pages, (std::vector<std::string>{"chname", "cpass", "payment", "ucenter"}));
}

TEST_F(TransferListCoreTest, ThePopUpsBoxShowsTheEnterpriseInUse) {
    ENTERPRISE_INFO info;
    for (const auto& [eid, name] : {std::pair<const char*, const char*>{"20002", "Partner Co"}, {"20001", "Alice Co"}}) {
        ENTERPRISE_ITEM item;
        item.eid = QString::fromLatin1(eid);
        item.name = QString::fromLatin1(name);
        info.items.push_back(item);
    }
    CPopUserInfoWnd popup;
    popup.SetEnterprise(info);
    auto* box = popup.findChild<QComboBox*>(QStringLiteral("comboBox"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->currentText(), QStringLiteral("Alice Co")); // signed in to 20001, listed second
}

// A pause that comes while the commit is under way would leave a file the service holds paused
// for good: the upload finishes instead. Meanwhile the total counts the row's bytes, all sent.
TEST_F(TransferListCoreTest, AnUploadThatIsCommittingFinishesThoughPaused) {
    const std::string bytes = Bytes(8 * kMiB, 9);
    pair.api->uploads().hold("Upload.commit", 1);
    ASSERT_TRUE(QDir().mkpath(Mirror() + QStringLiteral("/up")));
    ASSERT_TRUE(WriteAll(Mirror() + QStringLiteral("/up/late.bin"), bytes));
    const QString key = QStringLiteral("/up/late.bin");
    ASSERT_TRUE(pair.api->uploads().waitForHeld(1, 60000));
    running->showview(true);
    ASSERT_TRUE(UiWaitFor([&] { return RunningRow(running, key) != nullptr; }, 10000));
    QTest::mouseClick(RunningRow(running, key)->pauseButton(), Qt::LeftButton);
    // The pause waits in the engine's queue ahead of a request put at its tail: once that one is
    // answered, the pause has been dealt with while the commit is still held.
    TakeEvents();
    VUZeroz::GetInstance()->GetEnterpriseList();
    ASSERT_TRUE(recorder.WaitFor(QCEventBase::GetEnterprise, [](const RecordedEvent&) { return true; }, 30000));
    SYNC_INFO syncing;
    syncing.status = UI_STATUS_SYNCING;
    syncing.percent = 61; // the engine's own figure
    running->UpdateSpeed(syncing);
    EXPECT_EQ(running->findProgressBar()->format(), QStringLiteral("当前进度为：100%"));
    pair.api->uploads().releaseHeld();
    ASSERT_TRUE(UiWaitFor([&] { return RunningRow(running, key) == nullptr && !Running(key); }, 60000))
        << (RunningRow(running, key) ? RunningRow(running, key)->statusLabel()->text().toStdString() : std::string());
    const std::vector<QString> done = Finished();
    EXPECT_NE(std::find(done.begin(), done.end(), key), done.end());
}
