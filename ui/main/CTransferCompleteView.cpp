/*
 * The finished transfers page. The constructor lays out a summary panel and a list on the host
 * widget. The core's finished list is read once each time showview(true) runs: onViewRefresh
 * rebuilds m_records from that snapshot, pushes the new data into rows that already have a widget,
 * and hands the ordered keys to TransferRows. Rows without a widget are built later by the factory
 * lambda from whatever m_records holds then. Clearing the history empties the records, the list
 * and the summary before the core is asked to delete its own history.
 */
#include "main/CTransferCompleteView.h"
#include "main/TransferListParts.h"
#include "main/ViewText.h"

#include "common/PathUtils.h"
#include "sync/VUZeroz.h"
#include "widgets/QButtonCustom.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QSet>
#include <QVBoxLayout>

namespace {

const int kRowHeight = 80;

} // namespace

// The key is the task's cloud path, so two entries with the same path share one row and one
// record, and the later one wins in m_records.
_TRANSFERCOMPLETE_ITEM_INFO TransferCompleteItemInfo(const TransferInfo& task) {
    _TRANSFERCOMPLETE_ITEM_INFO info;
    info.key = task.path;
    info.iconPath = QStringLiteral(":/skin/main/icon_myzone.png");
    info.fileName = GetOnlyFilename(task.path);
    info.sizeText = FormatBytesSize(qint64(task.size));
    info.timeText = LocalTimeText(task.finish_time);
    info.localPath = task.local_path;
    return info;
}

QString TransferCompleteSummary(const TASKLIST_NOTIFY& snapshot) {
    // The core counts every transfer that finished since its history was last cleared, and keeps
    // only the latest files (one row per file): the line says when the list is the shorter.
    const quint32 total = qMax(snapshot.list_size, snapshot.count);
    // For example, list_size 250 and count 100 give a total of 250, which differs from count. The
    // line then reads "共传输完成250个文件，列表显示最近的100个". With list_size 0 and count 5, the total is 5,
    // equal to count, so only the first phrase is shown.
    const QString all = CTransferCompleteView::tr("共传输完成%1个文件").arg(total);
    if (total == snapshot.count)
        return all;
    return CTransferCompleteView::tr("%1，列表显示最近的%2个").arg(all).arg(snapshot.count);
}

CTransferCompleteView::CTransferCompleteView(QWidget* host) : QWidget(host), m_host(host) {
    // Only a carrier of slots: kept hidden so that it never covers the panel laid out on the host.
    hide();
    // The layout is set on the host, not on this widget, so the panel and the list become the
    // host's children and show and hide with it.
    auto* layout = new QVBoxLayout(m_host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    initTopArea(layout);
    initListArea(layout);
}

CTransferCompleteView::~CTransferCompleteView() = default;

void CTransferCompleteView::initTopArea(QVBoxLayout* layout) {
    auto* panel = new QWidget(m_host);
    panel->setFixedHeight(86);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    row->addSpacing(20);
    auto* icon = new QLabel(panel);
    icon->setFixedSize(26, 26);
    icon->setPixmap(QPixmap(QStringLiteral(":/skin/main/transfer_finish.png")).scaled(26, 26));
    row->addWidget(icon);
    m_summary = new QLabel(tr("共传输完成xx个文件"), panel);
    row->addWidget(m_summary);
    row->addStretch();
    auto* clean = new QButtonCustom(QStringLiteral(":/skin/main/button2.png"), 4, panel, 1);
    clean->setText(tr("清除所有记录"));
    clean->setFixedSize(104, 30);
    QColor green(42, 195, 138);
    QColor white(255, 255, 255);
    QColor gray(Qt::gray);
    clean->setTextColor(green, white, green, gray);
    connect(clean, &QPushButton::clicked, this, &CTransferCompleteView::onClickedCleanAll);
    row->addWidget(clean);
    row->addSpacing(20);

    column->addStretch();
    column->addLayout(row);
    column->addStretch();
    AddTransferSeparator(column, panel);
    layout->addWidget(panel);
}

void CTransferCompleteView::initListArea(QVBoxLayout* layout) {
    m_list = AddTransferList(layout, m_host);
    // The record is looked up when the widget is made, so a row built late still shows the data of
    // the latest refresh. A key with no record yields null, and TransferRows gets no widget for
    // it.
    m_rows = new TransferRows(m_list, kRowHeight, [this](const QString& key) -> QWidget* {
        const auto record = m_records.find(key);
        return record == m_records.end() ? nullptr : makeRow(&*record);
    });
}

void CTransferCompleteView::init() {}

void CTransferCompleteView::showview(bool show) {
    if (show) {
        m_host->show();
        // There is no timer, so this refresh on show is the only time the list follows the core,
        // apart from clearing.
        onViewRefresh();
    } else {
        m_host->hide();
    }
}

void CTransferCompleteView::onViewRefresh() {
    TASKLIST_NOTIFY snapshot(TASK_LIST_FINISHED);
    if (!VUZeroz::GetInstance()->GetTaskList(snapshot))
        return;
    m_summary->setText(TransferCompleteSummary(snapshot));

    // Rows of tasks the core no longer keeps go (the history was emptied or trimmed). A list that
    // holds none of the snapshot's tasks is filled in the snapshot's order; later files go on top.
    QStringList listed;
    bool known = false;
    // Records are dropped before the loop, so a key that the core no longer lists has no record
    // left for the factory to build a row from.
    m_records.clear();
    for (const std::shared_ptr<TransferInfo>& task : snapshot.tasks) {
        if (!task)
            continue;
        _TRANSFERCOMPLETE_ITEM_INFO info = TransferCompleteItemInfo(*task);
        // known becomes true as soon as any key of the snapshot already has a list item. It tells
        // update whether the list had any of these tasks before.
        known = known || m_rows->item(info.key);
        int row = 0;
        // Only rows that already have a widget are refreshed in place. The others pick up the new
        // record when their widget is made.
        if (CTransferCompleteListItem* item = findItem(info.key, row))
            item->setItemInfo(&info);
        m_records.insert(info.key, info);
        listed << info.key;
    }
    m_rows->update(listed, known);
}

void CTransferCompleteView::onClickedCleanAll() {
    // The records go first so that the factory cannot rebuild a cleared row from stale data.
    m_records.clear();
    m_list->clear();
    m_list->update();
    // The core empties its list on its own thread; the count it holds is to be 0 from now on.
    m_summary->setText(TransferCompleteSummary(TASKLIST_NOTIFY(TASK_LIST_FINISHED)));
    VUZeroz::GetInstance()->DeleteHistoryTask();
}

void CTransferCompleteView::TaskCompleteClean() {}

void CTransferCompleteView::slots_itemOpen(CTransferCompleteListItem*) {}

CTransferCompleteListItem* CTransferCompleteView::makeRow(_TRANSFERCOMPLETE_ITEM_INFO* info) {
    // The widget is made without a parent. TransferRows places it in the list. Its fixed height
    // matches the row height given to TransferRows.
    auto* widget = new CTransferCompleteListItem(nullptr);
    widget->setItemInfo(info);
    widget->setFixedHeight(kRowHeight);
    connect(widget, &CTransferCompleteListItem::itemOpen, this, &CTransferCompleteView::slots_itemOpen);
    return widget;
}

// atTop passes index 0, and anything else passes -1. The record is stored before the row is
// inserted, and the method always returns true.
bool CTransferCompleteView::addItem(_TRANSFERCOMPLETE_ITEM_INFO* info, bool atTop) {
    m_records.insert(info->key, *info);
    m_rows->insert(info->key, makeRow(info), atTop ? 0 : -1);
    return true;
}

// An existing record is replaced, but no record is added for an unknown key, so a key that the
// last refresh dropped stays dropped. The method always returns true.
bool CTransferCompleteView::updateItem(QString key, _TRANSFERCOMPLETE_ITEM_INFO* info) {
    int row = 0;
    if (CTransferCompleteListItem* item = findItem(key, row))
        item->setItemInfo(info);
    if (m_records.contains(key))
        m_records.insert(key, *info);
    return true;
}

// row is written only when a widget is found, so callers start it at 0.
CTransferCompleteListItem* CTransferCompleteView::findItem(QString key, int& row) {
    QListWidgetItem* item = m_rows->item(key);
    auto* widget = item ? qobject_cast<CTransferCompleteListItem*>(m_list->itemWidget(item)) : nullptr;
    if (widget)
        row = m_list->row(item);
    return widget;
}
