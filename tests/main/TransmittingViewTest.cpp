// The transfer lists as the main window hands them data: the rows' texts, buttons and bar from a
// task record, and the running list's status panels from status snapshots. Nothing here needs a
// core: the lists' refreshes against a signed-in core are tested elsewhere.
#include "main/CTransferCompleteView.h"
#include "main/CTransmittingView.h"
#include "main/TransferListParts.h"
#include "main/ViewText.h"

#include "common/CommonDef.h"

#include "widgets/CProgressBar.h"
#include "widgets/QButtonCustom.h"

#include <QLayout>
#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QVector>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

TransferInfo Task(const char* path, quint64 size, quint64 done, quint32 percent, FILE_STATUS status, bool download) {
    FileInfo file;
    file.path = QString::fromUtf8(path);
    file.size = size;
    file.done_size = done;
    file.percent = percent;
    file.status = quint32(status);
    TransferInfo task(file);
    task.local_path = QStringLiteral("/home/u/Downloads");
    task.is_download = download;
    return task;
}

// ---- a running row from a task record ----

struct SizeCase {
    const char* name;
    quint64 size;
    quint64 done;
    quint32 percent;
    const char* text;
    int bar;
};

class RunningRowSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RunningRowSizeTest, ShowsDoneOfSizeAndTheProgress) {
    const SizeCase& c = GetParam();
    _TRANSMITTING_ITEM_INFO info =
        TransmittingItemInfo(Task("/docs/report.pdf", c.size, c.done, c.percent, FILE_STATUS_DOWNING, true));
    CTransmittingListItem row;
    row.setItemInfo(&info);
    EXPECT_EQ(row.sizeLabel()->text(), QString::fromUtf8(c.text));
    EXPECT_EQ(row.progressBar()->Pos(), c.bar);
    EXPECT_EQ(row.nameLabel()->text(), QStringLiteral("report.pdf"));
    EXPECT_EQ(row.getSvrPath(), QStringLiteral("/docs/report.pdf"));
    EXPECT_EQ(row.getLocalPath(), QStringLiteral("/home/u/Downloads"));
    EXPECT_TRUE(row.IsDownload());
}

INSTANTIATE_TEST_SUITE_P(Sizes, RunningRowSizeTest,
                         ::testing::Values(SizeCase{"Empty", 0, 0, 0, "0 KB/0 KB", 0},
                                           SizeCase{"ThirdOf1500Bytes", 1500, 500, 33, "1 KB/1.5 KB", 33},
                                           SizeCase{"HalfOf20MiB", 20 << 20, 10 << 20, 50, "10.0 MB/20.0 MB", 50},
                                           SizeCase{"PercentAboveAHundred", 100, 100, 250, "1 KB/1 KB", 100}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StatusCase {
    const char* name;
    FILE_STATUS status;
    const char* text;
    bool play;
    bool pause;
};

class RunningRowStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(RunningRowStatusTest, OffersPlayOrPause) {
    const StatusCase& c = GetParam();
    CTransmittingListItem row;
    row.setStatus(c.status);
    EXPECT_EQ(row.statusLabel()->text(), QString::fromUtf8(c.text));
    EXPECT_EQ(!row.playButton()->isHidden(), c.play);
    EXPECT_EQ(!row.pauseButton()->isHidden(), c.pause);
    EXPECT_FALSE(row.cancelButton()->isHidden());
}

INSTANTIATE_TEST_SUITE_P(Statuses, RunningRowStatusTest,
                         ::testing::Values(StatusCase{"Uploading", FILE_STATUS_UPING, "上传中", false, true},
                                           StatusCase{"WaitingUp", FILE_STATUS_WAIT_UP, "上传中", false, true},
                                           StatusCase{"Downloading", FILE_STATUS_DOWNING, "下载中", false, true},
                                           StatusCase{"WaitingDown", FILE_STATUS_WAIT_DOWN, "下载中", false, true},
                                           StatusCase{"Error", FILE_STATUS_ERR, "错误", true, false},
                                           StatusCase{"Paused", FILE_STATUS_PAUSE, "已暂停", true, false},
                                           StatusCase{"Checking", FILE_STATUS_CHECKING, "校验中", true, false},
                                           // Both hidden, as a new row starts.
                                           StatusCase{"Unknown", FILE_STATUS_UNKNOW, "", false, false},
                                           StatusCase{"NotDown", FILE_STATUS_NOT_DOWN, "", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunningRowTest, AStatusWithoutTextKeepsTheButtons) {
    CTransmittingListItem row;
    row.setStatus(FILE_STATUS_PAUSE);
    row.setStatus(FILE_STATUS_IGNORE);
    EXPECT_EQ(row.statusLabel()->text(), QString());
    EXPECT_FALSE(row.playButton()->isHidden());
    EXPECT_TRUE(row.pauseButton()->isHidden());
}

TEST(RunningRowTest, ButtonsRaiseTheRowsSignals) {
    CTransmittingListItem row;
    std::vector<std::string> raised;
    QObject::connect(&row, &CTransmittingListItem::itemPlay, [&](CTransmittingListItem* item) {
        raised.push_back(item == &row ? "play" : "play?");
    });
    QObject::connect(&row, &CTransmittingListItem::itemPause, [&](CTransmittingListItem* item) {
        raised.push_back(item == &row ? "pause" : "pause?");
    });
    QObject::connect(&row, &CTransmittingListItem::itemCancel, [&](CTransmittingListItem* item, bool complete) {
        raised.push_back(item == &row && !complete ? "cancel" : "cancel?");
    });
    row.playButton()->click();
    row.pauseButton()->click();
    row.cancelButton()->click();
    EXPECT_EQ(raised, (std::vector<std::string>{"play", "pause", "cancel"}));
}

// ---- the running list's status panels ----

// Counts the show and hide events of the widgets it watches.
class ShowHideCounter : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show || event->type() == QEvent::Hide)
            ++counts[watched];
        return false;
    }
    int Total() const {
        int total = 0;
        for (const auto& each : counts)
            total += each.second;
        return total;
    }
    std::map<QObject*, int> counts;
};

SYNC_INFO Snapshot(UI_STATUS status, quint32 percent, const QString& error = QString()) {
    SYNC_INFO info;
    info.status = status;
    info.percent = percent;
    if (!error.isEmpty()) {
        info.error_type = 1;
        info.error_type_text = error;
    }
    return info;
}

class StatusPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.resize(700, 400);
        view = new CTransmittingView(&host);
        host.show();
        for (int type = 0; type < TransmitWid_Count; ++type)
            view->panel(TransmitWid_type(type))->installEventFilter(&counter);
    }

    TransmitWid_type Shown() const {
        int shown = -1;
        for (int type = 0; type < TransmitWid_Count; ++type) {
            if (view->panel(TransmitWid_type(type))->isVisible()) {
                EXPECT_EQ(shown, -1) << "two panels shown";
                shown = type;
            }
        }
        return TransmitWid_type(shown);
    }

    QWidget host;
    CTransmittingView* view = nullptr; // owned by the host
    ShowHideCounter counter;
};

TEST_F(StatusPanelTest, StartsIdleWithItsTexts) {
    EXPECT_EQ(Shown(), TransmitWid_Idle);
    EXPECT_FALSE(view->refreshing());
    ASSERT_NE(view->findCurlayoutText(TransmitWid_Idle), nullptr);
    EXPECT_EQ(view->findCurlayoutText(TransmitWid_Idle)->text(), QStringLiteral("没有正在传输的任务"));
    EXPECT_EQ(view->findCurlayoutText(TransmitWid_Progress)->objectName(), QStringLiteral("text_status"));
    EXPECT_EQ(view->findCurlayoutText(TransmitWid_Progress)->text(), QStringLiteral("下载总进度"));
    EXPECT_EQ(view->findCurlayoutText(TransmitWid_Paused)->text(), QStringLiteral("传输已暂停"));
    EXPECT_EQ(view->findCurlayoutText(TransmitWid_Failed)->text(), QStringLiteral("同步失败"));
    // The view itself lies over nothing.
    EXPECT_FALSE(view->isVisible());
}

struct PanelStep {
    SYNC_INFO info;
    TransmitWid_type panel;
    int bar;
    QString format;
};

TEST_F(StatusPanelTest, FollowsTheSnapshotsStatus) {
    const QString diskFull = QStringLiteral("同步失败\n磁盘空间不足");
    const std::vector<PanelStep> steps = {
        {Snapshot(UI_STATUS_SYNCING, 37), TransmitWid_Progress, 37, QStringLiteral("当前进度为：37%")},
        {Snapshot(UI_STATUS_CHECK_CLOUD, 80), TransmitWid_Progress, 80, QStringLiteral("当前进度为：80%")},
        {Snapshot(UI_STATUS_STOPPED, 0), TransmitWid_Paused, 0, QStringLiteral("传输已暂停")},
        {Snapshot(UI_STATUS_ERROR, 0, diskFull), TransmitWid_Failed, 0, diskFull},
        {Snapshot(UI_STATUS_SYNCED, 0), TransmitWid_Idle, 0, QStringLiteral("同步完成")},
        {Snapshot(UI_STATUS_LOGINING, 0), TransmitWid_Idle, 0, QString()},
    };
    for (const PanelStep& step : steps) {
        SCOPED_TRACE(step.info.status);
        view->UpdateSpeed(step.info);
        EXPECT_EQ(Shown(), step.panel);
        QProgressBar* bar = view->findProgressBar();
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->value(), step.bar);
        EXPECT_EQ(bar->format(), step.format);
    }
    EXPECT_EQ(view->findCurlayoutText(TransmitWid_Failed)->text(), diskFull);
    EXPECT_EQ(view->findProgressBar()->text(), QString());
}

// While the engine works with nothing in its lists (a file hashed before its upload), its figure
// for the empty list is 100: the bar does not claim that, it keeps what it last showed.
TEST_F(StatusPanelTest, AnEmptyListsHundredIsNoProgress) {
    const std::pair<SYNC_INFO, const char*> steps[] = {
        {Snapshot(UI_STATUS_SYNCING, 100), "当前进度为：0%"},
        {Snapshot(UI_STATUS_SYNCING, 37), "当前进度为：37%"},
        {Snapshot(UI_STATUS_CHECK_CLOUD, 100), "当前进度为：37%"},
        {Snapshot(UI_STATUS_SYNCED, 0), "同步完成"},
        {Snapshot(UI_STATUS_SYNCING, 100), "当前进度为：0%"},
    };
    for (const auto& step : steps) {
        view->UpdateSpeed(step.first);
        EXPECT_EQ(view->findProgressBar()->format().toStdString(), step.second);
    }
}

TEST_F(StatusPanelTest, ProgressTextShowsThePercent) {
    view->UpdateSpeed(Snapshot(UI_STATUS_SYNCING, 37));
    EXPECT_EQ(view->findProgressBar()->text(), QStringLiteral("当前进度为：37%"));
}

TEST_F(StatusPanelTest, ARepeatedStatusNeitherHidesNorShows) {
    view->UpdateSpeed(Snapshot(UI_STATUS_SYNCING, 10));
    const int afterFirst = counter.Total();
    EXPECT_EQ(afterFirst, 2); // the idle panel hidden, the progress panel shown
    view->UpdateSpeed(Snapshot(UI_STATUS_SYNCING, 20));
    view->UpdateSpeed(Snapshot(UI_STATUS_CHECK_CLOUD, 30));
    EXPECT_EQ(counter.Total(), afterFirst);
    EXPECT_EQ(view->findProgressBar()->value(), 30);
    view->UpdateSpeed(Snapshot(UI_STATUS_STOPPED, 0));
    view->UpdateSpeed(Snapshot(UI_STATUS_STOPPED, 0));
    EXPECT_EQ(counter.Total(), afterFirst + 2);
    // Status 6 and the login statuses share the idle panel.
    view->UpdateSpeed(Snapshot(UI_STATUS_SYNCED, 0));
    view->UpdateSpeed(Snapshot(UI_STATUS_LOGIN_OK, 0));
    EXPECT_EQ(counter.Total(), afterFirst + 4);
}

TEST_F(StatusPanelTest, AnErrorWithoutTextKeepsTheCaption) {
    view->UpdateSpeed(Snapshot(UI_STATUS_ERROR, 0, QStringLiteral("网络错误")));
    view->UpdateSpeed(Snapshot(UI_STATUS_ERROR, 0));
    EXPECT_EQ(Shown(), TransmitWid_Failed);
    ASSERT_NE(view->findCurlayoutText(TransmitWid_Failed), nullptr);
    EXPECT_EQ(view->findCurlayoutText(TransmitWid_Failed)->text(), QStringLiteral("同步失败"));
}

// The panel and its heading follow what the list holds, whatever the engine calls itself.
struct HeldStep {
    const char* rows; // u an upload row, d a download row
    UI_STATUS status;
    TransmitWid_type panel;
    const char* caption;
};

TEST_F(StatusPanelTest, RowsStillListedShowTheProgressPanelHeadedByTheirKind) {
    const HeldStep steps[] = {
        {"u", UI_STATUS_SYNCED, TransmitWid_Progress, "上传总进度"},
        {"d", UI_STATUS_SYNCED, TransmitWid_Progress, "下载总进度"},
        {"ud", UI_STATUS_LOGIN_OK, TransmitWid_Progress, "传输总进度"},
        {"u", UI_STATUS_STOPPED, TransmitWid_Paused, "上传总进度"},
        {"", UI_STATUS_SYNCED, TransmitWid_Idle, "下载总进度"},
        {"", UI_STATUS_SYNCING, TransmitWid_Progress, "上传总进度"},
        {"", UI_STATUS_CHECK_CLOUD, TransmitWid_Progress, "下载总进度"},
    };
    for (const HeldStep& step : steps) {
        SCOPED_TRACE(std::string(step.rows) + " " + std::to_string(step.status));
        view->listWidget()->clear();
        for (const char* kind = step.rows; *kind; ++kind) {
            const bool download = *kind == 'd';
            _TRANSMITTING_ITEM_INFO info =
                TransmittingItemInfo(Task(download ? "/d.bin" : "/u.bin", 10, 1, 10,
                                          download ? FILE_STATUS_DOWNING : FILE_STATUS_UPING, download));
            ASSERT_TRUE(view->addItem(&info));
        }
        view->UpdateSpeed(Snapshot(step.status, 0));
        EXPECT_EQ(Shown(), step.panel);
        EXPECT_EQ(view->findCurlayoutText(TransmitWid_Progress)->text(), QString::fromUtf8(step.caption));
        if (step.panel == TransmitWid_Progress) {
            EXPECT_EQ(view->findProgressBar()->format(), QStringLiteral("当前进度为：0%"));
        }
    }
}

// While the sync is stopped, or its folder is gone, no task runs: every row but a failed one says
// so, and offers neither play nor pause (全部恢复 starts them; the folder put back does); when it
// runs again each row shows its own state.
TEST_F(StatusPanelTest, RowsOfAStoppedSyncOrAGoneFolderSayTheyWait) {
    SYNC_INFO gone = Snapshot(UI_STATUS_ERROR, 0, QStringLiteral("同步文件夹不可用"));
    gone.error_type = SYNC_ERROR::FolderGone;
    const std::pair<SYNC_INFO, const char*> held[] = {{Snapshot(UI_STATUS_STOPPED, 0), "已暂停"},
                                                      {gone, "等待同步文件夹"}};
    const auto add = [&](const char* path, FILE_STATUS status) {
        _TRANSMITTING_ITEM_INFO info = TransmittingItemInfo(Task(path, 10, 1, 10, status, false));
        view->addItem(&info);
    };
    const auto shows = [&](const char* path) {
        int row = -1;
        CTransmittingListItem* item = view->findItem(QString::fromUtf8(path), row);
        return item->statusLabel()->text().toStdString() + (item->playButton()->isHidden() ? "" : " play") +
               (item->pauseButton()->isHidden() ? "" : " pause");
    };
    for (const auto& [info, text] : held) {
        SCOPED_TRACE(text);
        view->listWidget()->clear();
        add("/up.bin", FILE_STATUS_UPING);
        view->UpdateSpeed(info);
        add("/listed-while-held.bin", FILE_STATUS_UPING);
        add("/failed.bin", FILE_STATUS_ERR);
        EXPECT_EQ(shows("/up.bin"), text);
        EXPECT_EQ(shows("/listed-while-held.bin"), text);
        EXPECT_EQ(shows("/failed.bin"), "错误 play");
        view->UpdateSpeed(Snapshot(UI_STATUS_SYNCING, 10));
        EXPECT_EQ(shows("/up.bin"), "上传中 pause");
        EXPECT_EQ(shows("/listed-while-held.bin"), "上传中 pause");
    }
    EXPECT_EQ(Shown(), TransmitWid_Progress);
}

TEST_F(StatusPanelTest, RowsAreFoundByTheirExactKey) {
    _TRANSMITTING_ITEM_INFO a = TransmittingItemInfo(Task("/a.bin", 10, 1, 10, FILE_STATUS_DOWNING, true));
    _TRANSMITTING_ITEM_INFO b = TransmittingItemInfo(Task("/b.bin", 10, 1, 10, FILE_STATUS_UPING, false));
    ASSERT_TRUE(view->addItem(&a));
    ASSERT_TRUE(view->addItem(&b));
    int row = -1;
    ASSERT_NE(view->findItem(QStringLiteral("/b.bin"), row), nullptr);
    EXPECT_EQ(row, 1);
    EXPECT_EQ(view->findItem(QStringLiteral("/B.bin"), row), nullptr);
    // An update keeps the row where it is.
    b = TransmittingItemInfo(Task("/b.bin", 10, 5, 50, FILE_STATUS_PAUSE, false));
    view->updateItem(QStringLiteral("/b.bin"), &b);
    CTransmittingListItem* updated = view->findItem(QStringLiteral("/b.bin"), row);
    ASSERT_NE(updated, nullptr);
    EXPECT_EQ(row, 1);
    EXPECT_EQ(updated->statusLabel()->text(), QStringLiteral("已暂停"));
    EXPECT_EQ(view->listWidget()->item(1)->sizeHint().height(), 70);
    EXPECT_TRUE(view->delItem(QStringLiteral("/a.bin")));
    EXPECT_FALSE(view->delItem(QStringLiteral("/a.bin")));
    ASSERT_NE(view->findItem(QStringLiteral("/b.bin"), row), nullptr);
    EXPECT_EQ(row, 0);
}

// ---- rows brought to a snapshot, widgets for the rows near the screen ----

constexpr int kRow = 30; // the rows' height: ten rows on the 300 pixels of the list

// A shown list whose row widgets are labels with their key, made as the views make theirs.
class TransferRowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto* layout = new QVBoxLayout(&host);
        layout->setContentsMargins(0, 0, 0, 0);
        list = AddTransferList(layout, &host);
        host.resize(400, 10 * kRow);
        host.show();
        rows = new TransferRows(list, kRow, [this](const QString& key) -> QWidget* {
            made << key;
            auto* label = new QLabel(key);
            label->setFixedHeight(kRow);
            return label;
        });
    }
    static QStringList Names(int first, int count, const char* name = "r%1") {
        QStringList names;
        for (int i = first; i < first + count; ++i)
            names << QString::fromLatin1(name).arg(i);
        return names;
    }
    static QStringList Blanks(int count) {
        QStringList blanks;
        for (int i = 0; i < count; ++i)
            blanks << QStringLiteral("-");
        return blanks;
    }
    // The rows top to bottom: the key of each row's widget, "-" for a row without one.
    QStringList Rows() const {
        QStringList keys;
        for (int row = 0; row < list->count(); ++row) {
            const auto* label = qobject_cast<QLabel*>(list->itemWidget(list->item(row)));
            keys << (!label                                            ? QStringLiteral("-")
                     : rows->item(label->text()) == list->item(row) ? label->text()
                                                                     : QStringLiteral("?"));
        }
        return keys;
    }
    // One turn of the event loop: the slice posted before, not the one it posts.
    static void Turn() { QCoreApplication::sendPostedEvents(); }
    static void Settle() {
        for (int turn = 0; turn < 100; ++turn)
            Turn();
    }

    QWidget host;
    QListWidget* list = nullptr;  // owned by the host
    TransferRows* rows = nullptr; // owned by the list
    QStringList made;
};

TEST_F(TransferRowsTest, EveryTaskHasItsRowAtOnceAndTheRowsNearTheScreenTheirWidgetsASlicePerTurn) {
    const int slice = TransferRows::kRowsPerTurn;
    const int page = 10 + 1; // the rows on screen and the one cut at its foot
    const QStringList all = Names(0, 60);
    rows->update(all);
    EXPECT_EQ(Rows(), Names(0, slice) + Blanks(60 - slice));
    Turn();
    EXPECT_EQ(Rows(), Names(0, 2 * slice) + Blanks(60 - 2 * slice));
    Settle();
    // The screen and one more below it.
    EXPECT_EQ(Rows(), Names(0, 2 * page + 1) + Blanks(60 - 2 * page - 1));

    // At the foot of the list the rows there get their widgets, and those two screens or more
    // away let go of theirs, hidden, and destroyed a slice per turn.
    std::vector<QPointer<QWidget>> far;
    for (int row = 0; row < 8; ++row)
        far.emplace_back(list->itemWidget(list->item(row)));
    list->scrollToBottom();
    Turn();
    EXPECT_TRUE(std::all_of(far.begin(), far.end(), [](const QPointer<QWidget>& w) { return w && !w->isVisible(); }));
    Settle();
    EXPECT_TRUE(std::all_of(far.begin(), far.end(), [](const QPointer<QWidget>& w) { return w.isNull(); }));
    const int top = 60 - 10;
    EXPECT_EQ(Rows(), Blanks(top - page) + Names(top - page, 60 - top + page));

    // Ended rows all go at once, however scattered, and the others keep their order; new ones
    // come below them. On top, each new row goes above the one made before it.
    list->scrollToTop();
    QStringList kept;
    for (int i = 0; i < 60; i += 3)
        kept << all[i];
    rows->update(kept + Names(0, 2, "n%1"));
    Settle();
    EXPECT_EQ(Rows(), kept + Names(0, 2, "n%1"));
    EXPECT_EQ(rows->item(QStringLiteral("r1")), nullptr);
    rows->update(kept + Names(0, 2, "n%1") + Names(0, 3, "t%1"), true);
    Settle();
    EXPECT_EQ(Rows(), QStringList({QStringLiteral("t2"), QStringLiteral("t1"), QStringLiteral("t0")}) + kept +
                          Names(0, 2, "n%1"));

    // A row that goes before its turn never gets its widget.
    made.clear();
    rows->update(Names(0, slice + 2, "w%1"));
    rows->update(Names(0, 1, "w%1"));
    Settle();
    EXPECT_EQ(made, Names(0, slice, "w%1"));
    EXPECT_EQ(Rows(), Names(0, 1, "w%1"));

    // Rows removed by the list itself leave the index.
    rows->update(Names(0, 2, "w%1"));
    delete list->takeItem(0);
    EXPECT_EQ(rows->item(QStringLiteral("w0")), nullptr);
    ASSERT_NE(rows->item(QStringLiteral("w1")), nullptr);
    list->clear();
    EXPECT_EQ(rows->item(QStringLiteral("w1")), nullptr);
}

// ---- a finished row ----

TEST(FinishedRowTest, ShowsNameSizeTimeAndPlace) {
    TransferInfo task = Task("/one.bin", 1048576, 1048576, 100, FILE_STATUS_SYNCED, true);
    task.finish_time = 1700000000;
    _TRANSFERCOMPLETE_ITEM_INFO info = TransferCompleteItemInfo(task);
    CTransferCompleteListItem row;
    row.setItemInfo(&info);
    EXPECT_EQ(row.getKey(), QStringLiteral("/one.bin"));
    EXPECT_EQ(row.nameLabel()->text(), QStringLiteral("one.bin"));
    EXPECT_EQ(row.sizeLabel()->text(), QStringLiteral("1.0 MB"));
    EXPECT_EQ(row.timeLabel()->text(), LocalTimeText(1700000000)); // the window's Chinese form
    EXPECT_EQ(row.localPathLabel()->text(), QStringLiteral("/home/u/Downloads"));
    EXPECT_EQ(row.height(), 80);

    // A longer time is shown whole: the label grows past its 140 pixels.
    info.timeText = QStringLiteral("2026年12月11日星期五 01:59:20");
    row.setItemInfo(&info);
    row.resize(700, 80);
    row.layout()->activate();
    EXPECT_GE(row.timeLabel()->width(), row.timeLabel()->fontMetrics().horizontalAdvance(info.timeText));
}

// The core keeps the last 360 finished files of all it has transferred: the summary says which
// number is which.
TEST(FinishedViewTest, TheSummaryCountsAllTransfersAndSaysHowManyAreListed) {
    const struct {
        quint32 total;
        int listed;
        const char* summary;
    } rows[] = {
        {0, 0, "共传输完成0个文件"},
        {2, 2, "共传输完成2个文件"},
        {3012, 360, "共传输完成3012个文件，列表显示最近的360个"},
        {0, 3, "共传输完成3个文件"}, // a count the settings lost counts what is listed
    };
    for (const auto& row : rows) {
        TASKLIST_NOTIFY snapshot(TASK_LIST_FINISHED);
        snapshot.list_size = row.total;
        snapshot.count = snapshot.finished_count = quint32(row.listed);
        EXPECT_EQ(TransferCompleteSummary(snapshot).toStdString(), row.summary);
    }
}

TEST(FinishedViewTest, AddsOnTopOrAtTheEnd) {
    QWidget host;
    auto* view = new CTransferCompleteView(&host);
    EXPECT_EQ(view->summaryLabel()->text(), QStringLiteral("共传输完成xx个文件"));
    _TRANSFERCOMPLETE_ITEM_INFO a = TransferCompleteItemInfo(Task("/a", 1, 1, 100, FILE_STATUS_SYNCED, true));
    _TRANSFERCOMPLETE_ITEM_INFO b = TransferCompleteItemInfo(Task("/b", 1, 1, 100, FILE_STATUS_SYNCED, true));
    _TRANSFERCOMPLETE_ITEM_INFO c = TransferCompleteItemInfo(Task("/c", 1, 1, 100, FILE_STATUS_SYNCED, true));
    view->addItem(&a, false);
    view->addItem(&b, false);
    view->addItem(&c, true);
    int row = -1;
    ASSERT_NE(view->findItem(QStringLiteral("/c"), row), nullptr);
    EXPECT_EQ(row, 0);
    ASSERT_NE(view->findItem(QStringLiteral("/b"), row), nullptr);
    EXPECT_EQ(row, 2);
    EXPECT_EQ(view->listWidget()->item(0)->sizeHint().height(), 80);
}

} // namespace
