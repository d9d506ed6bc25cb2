/*
 * The running transfers page: four header panels (idle, progress, paused, failed) above a list
 * whose row widgets are made on demand by TransferRows. While the page is shown, a one-second
 * timer calls onViewRefresh. Each refresh rebuilds m_records from the core's running snapshot,
 * skips tasks cancelled here until the core drops them, and computes the rows' total percentage.
 * UpdateSpeed takes the sync status and sets the status panel, the rows' held text and the error
 * buttons. showPanel combines that status with the rows to choose the visible panel and the
 * progress caption. Every button becomes a call on the VUZeroz instance.
 */
#include "main/CTransmittingView.h"
#include "main/TransferListParts.h"
#include "main/ViewText.h"

#include "common/CommonDef.h"
#include "common/PathUtils.h"
#include "sync/VUZeroz.h"
#include "widgets/QButtonCustom.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The refresh period in milliseconds, used only while the page is shown.
const int kRefreshMs = 1000;
const int kRowHeight = 70;

// The picture is scaled to a square of the given side.
QLabel* IconLabel(const QString& picture, int side, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setFixedSize(side, side);
    label->setPixmap(QPixmap(picture).scaled(side, side));
    return label;
}

// A light button draws green text, which turns white in the second state. Otherwise the text is
// white. The fourth colour, gray, is the last state.
QButtonCustom* PanelButton(const QString& sprite, const QString& text, bool light, QWidget* parent) {
    auto* button = new QButtonCustom(sprite, 4, parent, 1);
    button->setFixedSize(73, 30);
    button->setText(text);
    QColor white(255, 255, 255);
    QColor green(42, 195, 138);
    QColor gray(Qt::gray);
    if (light)
        button->setTextColor(green, white, green, gray);
    else
        button->setTextColor(white, white, white, gray);
    return button;
}

// Every header row starts with 20 pixels of left spacing. Panels with buttons add 20 more at the
// right themselves.
QHBoxLayout* ContentRow() {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    row->addSpacing(20);
    return row;
}

} // namespace

// For example, percent 130 becomes 100. sizeText joins the formatted done size and the total with
// "/". The core's status value is cast to FILE_STATUS unchanged.
_TRANSMITTING_ITEM_INFO TransmittingItemInfo(const TransferInfo& task) {
    _TRANSMITTING_ITEM_INFO info;
    info.svrPath = task.path;
    info.iconPath = QStringLiteral(":/skin/main/icon_myzone.png");
    info.localPath = task.local_path;
    info.fileName = GetOnlyFilename(task.path);
    info.sizeText = QStringLiteral("%1/%2").arg(FormatBytesSize(qint64(task.done_size)),
                                                FormatBytesSize(qint64(task.size)));
    info.progress = qint32(qMin<quint32>(task.percent, 100));
    info.status = FILE_STATUS(task.status);
    info.isDownload = task.is_download;
    return info;
}

// The layout is set on the host, so the panels and the list are the host's children and show and
// hide with it.
CTransmittingView::CTransmittingView(QWidget* host) : QWidget(host), m_host(host) {
    // Only a carrier of slots: kept hidden so that it never covers the panels laid out on the host.
    hide();
    auto* layout = new QVBoxLayout(m_host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    initTopArea(layout);
    initListArea(layout);
    // The timer only runs between showview(true) and showview(false).
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, &CTransmittingView::onViewRefresh);
}

CTransmittingView::~CTransmittingView() = default;

void CTransmittingView::initTopArea(QVBoxLayout* layout) {
    // One panel is built per TransmitWid type and stored at that index in m_panels, so showPanel
    // can switch panels by type.
    for (int type = 0; type < TransmitWid_Count; ++type) {
        auto* panel = new QWidget(m_host);
        panel->setFixedHeight(86);
        auto* column = new QVBoxLayout(panel);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        QHBoxLayout* row = ContentRow();
        switch (type) {
        case TransmitWid_Idle:
            row->addWidget(IconLabel(QStringLiteral(":/skin/main/transfer_finish.png"), 26, panel));
            row->addWidget(new QLabel(tr("没有正在传输的任务"), panel));
            row->addStretch();
            break;
        case TransmitWid_Progress: {
            row->addWidget(IconLabel(QStringLiteral(":/skin/main/transfer_syncing.png"), 32, panel));
            // This caption is kept so that showPanel can retitle it as an upload, download or
            // combined total.
            m_progressCaption = new QLabel(tr("下载总进度"), panel);
            m_progressCaption->setObjectName(QStringLiteral("text_status"));
            m_progressCaption->setFixedWidth(85);
            row->addWidget(m_progressCaption);
            // This bar is the only QProgressBar in the progress panel. findProgressBar relies on
            // that to find it again.
            auto* bar = new QProgressBar(panel);
            bar->setRange(0, 100);
            bar->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
            bar->setFixedHeight(20);
            bar->setStyleSheet(QStringLiteral("QProgressBar{border: 1px solid #2A9F8A;background-color: #FFFFFF;}"
                                              "QProgressBar::chunk{background-color: #2A9F8A;}"));
            row->addWidget(bar);
            auto* cancelAll = PanelButton(QStringLiteral(":/skin/main/button2.png"), tr("全部取消"), true, panel);
            connect(cancelAll, &QPushButton::clicked, this, &CTransmittingView::onClickedCancelAll);
            row->addWidget(cancelAll);
            auto* pauseAll = PanelButton(QStringLiteral(":/skin/main/button1.png"), tr("全部暂停"), false, panel);
            connect(pauseAll, &QPushButton::clicked, this, &CTransmittingView::onClickedPauseAll);
            row->addWidget(pauseAll);
            row->addSpacing(20);
            break;
        }
        case TransmitWid_Paused: {
            row->addWidget(IconLabel(QStringLiteral(":/skin/main/transfer_paused.png"), 26, panel));
            auto* caption = new QLabel(tr("传输已暂停"), panel);
            caption->setFixedWidth(85);
            row->addWidget(caption);
            row->addStretch();
            auto* resumeAll = PanelButton(QStringLiteral(":/skin/main/button1.png"), tr("全部恢复"), false, panel);
            connect(resumeAll, &QPushButton::clicked, this, &CTransmittingView::onClickedResumeAll);
            row->addWidget(resumeAll);
            row->addSpacing(20);
            break;
        }
        case TransmitWid_Failed: {
            row->addWidget(IconLabel(QStringLiteral(":/skin/main/transfer_failed.png"), 26, panel));
            m_failedCaption = new QLabel(tr("同步失败"), panel);
            row->addWidget(m_failedCaption);
            row->addStretch();
            // The keep button stays hidden except for a mass delete error, where UpdateSpeed shows
            // it.
            m_keepButton =
                PanelButton(QStringLiteral(":/skin/main/button2.png"), tr("保留文件"), true, panel);
            m_keepButton->hide();
            connect(m_keepButton, &QPushButton::clicked, this, &CTransmittingView::onClickedKeepFiles);
            row->addWidget(m_keepButton);
            // UpdateSpeed changes this button's text to match the branch that onClickedRetryAll
            // will take.
            m_retryButton = PanelButton(QStringLiteral(":/skin/main/button1.png"), tr("重试"), false, panel);
            connect(m_retryButton, &QPushButton::clicked, this, &CTransmittingView::onClickedRetryAll);
            row->addWidget(m_retryButton);
            row->addSpacing(20);
            break;
        }
        }
        // The idle panel's row sits at the top; the others are centred between two stretches.
        if (type != TransmitWid_Idle)
            column->addStretch();
        column->addLayout(row);
        if (type != TransmitWid_Idle)
            column->addStretch();
        AddTransferSeparator(column, panel);
        // Only the idle panel is visible at first.
        panel->setVisible(type == TransmitWid_Idle);
        m_panels[type] = panel;
        layout->addWidget(panel);
    }
}

void CTransmittingView::initListArea(QVBoxLayout* layout) {
    m_list = AddTransferList(layout, m_host);
    // This factory works as on the finished page: it builds a row from the current record of the
    // key, or returns null when there is none.
    m_rows = new TransferRows(m_list, kRowHeight, [this](const QString& key) -> QWidget* {
        const auto record = m_records.find(key);
        return record == m_records.end() ? nullptr : makeRow(&*record);
    });
}

void CTransmittingView::init() {}

void CTransmittingView::showview(bool show) {
    if (show) {
        m_host->show();
        // QTimer::start fires first after one period, so the list fills a second after the page is
        // shown, not at once.
        m_timer->start(kRefreshMs);
    } else {
        m_host->hide();
        m_timer->stop();
    }
}

// This is true exactly while the page is shown.
bool CTransmittingView::refreshing() const {
    return m_timer->isActive();
}

// Cancelled tasks are left out, and each task's done size is capped at its size. Tasks at
// done/size 100/200 and 300/300 give 400 of 500, so 80. A task reporting 250 of 200 counts as 200.
// The result is -1 when no task was counted and 0 when every size is 0.
int CTransmittingView::rowsPercent(const TASKLIST_NOTIFY& snapshot) const {
    quint64 size = 0;
    quint64 done = 0;
    bool any = false;
    for (const std::shared_ptr<TransferInfo>& task : snapshot.tasks) {
        if (!task || m_cancelled.contains(task->path))
            continue;
        any = true;
        size += task->size;
        done += qMin(task->done_size, task->size);
    }
    if (!any)
        return -1;
    return size == 0 ? 0 : int(done * 100 / size);
}

void CTransmittingView::showProgress(int percent) {
    if (QProgressBar* bar = findProgressBar()) {
        // The value is clamped, so -1 or 130 would show as 0 or 100.
        bar->setValue(qBound(0, percent, 100));
        bar->setFormat(tr("当前进度为：%1%").arg(qBound(0, percent, 100)));
    }
}

void CTransmittingView::UpdateSpeed(const SYNC_INFO& info) {
    // No task runs while the sync is stopped, nor while its folder is gone (the engine is
    // stopped then, under the error): the rows wait, and say for what.
    const QString held = info.status == UI_STATUS_STOPPED            ? tr("已暂停")
                         : info.error_type == SYNC_ERROR::FolderGone ? tr("等待同步文件夹")
                                                                     : QString();
    // The rows are walked only when the held text changes, and only rows that have a widget are
    // reached. Rows built later take m_rowsHeld in makeRow.
    if (held != m_rowsHeld) {
        m_rowsHeld = held;
        for (int row = 0; row < m_list->count(); ++row) {
            if (auto* item = qobject_cast<CTransmittingListItem*>(m_list->itemWidget(m_list->item(row))))
                item->setSyncHeld(held);
        }
    }
    m_status = info.status;
    // The busy figure is reset outside the busy states, so a new busy phase whose engine figure is
    // 100 starts its bar at 0 and not at the last phase's value.
    if (info.status != UI_STATUS_CHECK_CLOUD && info.status != UI_STATUS_SYNCING)
        m_busyPercent = 0;
    TransmitWid_type show = TransmitWid_Idle;
    QString format;
    int percent = int(qMin<quint32>(info.percent, 100));
    switch (info.status) {
    case UI_STATUS_CHECK_CLOUD:
    case UI_STATUS_SYNCING: {
        // The total is that of the rows, of the snapshot they were last refreshed from: the
        // engine's own figure weighs tasks that ended and others the rows never showed, and a
        // snapshot of its own would run ahead of the rows under it. Without rows the engine's
        // figure stands, but for an empty list (a file still hashed before its upload) it is
        // 100, which is no progress: the bar keeps what it showed last.
        if (m_list->count() > 0 && m_rowsPercent >= 0)
            percent = m_rowsPercent;
        else if (percent >= 100)
            percent = m_busyPercent;
        m_busyPercent = percent;
        format = tr("当前进度为：%1%").arg(percent);
        show = TransmitWid_Progress;
        break;
    }
    case UI_STATUS_SYNCED:
        format = tr("同步完成");
        break;
    case UI_STATUS_STOPPED:
        format = tr("传输已暂停");
        show = TransmitWid_Paused;
        break;
    case UI_STATUS_ERROR:
        format = info.error_type_text;
        show = TransmitWid_Failed;
        break;
    default:
        break;
    }
    // The bar is updated even while its panel is hidden. For the synced, stopped and error states
    // only its text changes meaning.
    if (QProgressBar* bar = findProgressBar()) {
        bar->setValue(percent);
        bar->setFormat(format);
    }
    // An error without a text keeps the panel's own caption.
    if (info.status == UI_STATUS_ERROR) {
        m_failedCaption->setText(info.error_type_text.isEmpty() ? tr("同步失败") : info.error_type_text);
        // A retry would only find the same deletions, or the same missing folder, again: the user
        // answers instead (a folder put back is synced again without an answer).
        m_holdShown = info.error_type == SYNC_ERROR::MassDelete;
        m_goneShown = info.error_type == SYNC_ERROR::FolderGone;
        // A mass delete asks to confirm the deletions, and a missing folder asks to start over.
        // Any other error retries, the same three branches as in onClickedRetryAll.
        m_retryButton->setText(m_holdShown ? tr("确认删除") : m_goneShown ? tr("重新开始") : tr("重试"));
        m_keepButton->setVisible(m_holdShown);
    }
    // This is the engine's choice of panel. showPanel may still replace idle with progress when
    // rows exist.
    m_statusPanel = show;
    showPanel();
}

void CTransmittingView::showPanel() {
    int uploads = 0;
    int downloads = 0;
    // Only rows with a record are counted, so a row whose task the last refresh dropped adds
    // nothing.
    for (int row = 0; row < m_list->count(); ++row) {
        if (const _TRANSMITTING_ITEM_INFO* record = recordOf(row)) {
            if (record->isDownload)
                ++downloads;
            else
                ++uploads;
        }
    }
    // The engine may call itself idle while a transfer it was asked for still runs (a requested
    // download, an upload from outside): the rows say that something runs.
    TransmitWid_type show = m_statusPanel;
    if (show == TransmitWid_Idle && uploads + downloads > 0) {
        show = TransmitWid_Progress;
        // m_rowsPercent is -1 when no task was counted, so it is raised to 0 for the bar.
        showProgress(qMax(m_rowsPercent, 0));
    }
    // Without rows the figure is the engine's: its uploads while it compares or monitors.
    if (uploads + downloads == 0)
        uploads = m_status == UI_STATUS_SYNCING ? 1 : 0;
    m_progressCaption->setText(uploads > 0 && downloads > 0 ? tr("传输总进度")
                               : uploads > 0                ? tr("上传总进度")
                                                            : tr("下载总进度"));
    // Panels are switched only on a change: the old one is hidden and the new one shown.
    if (show != m_shown) {
        m_panels[m_shown]->hide();
        m_panels[show]->show();
        m_shown = show;
    }
}

void CTransmittingView::onViewRefresh() {
    TASKLIST_NOTIFY snapshot(TASK_LIST_RUNNING);
    // If the core gives no snapshot, the rows, records and panel stay as they were.
    if (!VUZeroz::GetInstance()->GetTaskList(snapshot))
        return;
    QStringList present;
    QSet<QString> stillCancelling;
    // The records are rebuilt, so a task missing from the snapshot loses its record together with
    // its row.
    m_records.clear();
    for (const std::shared_ptr<TransferInfo>& task : snapshot.tasks) {
        if (!task)
            continue;
        if (m_cancelled.contains(task->path)) {
            stillCancelling.insert(task->path);
            continue;
        }
        _TRANSMITTING_ITEM_INFO info = TransmittingItemInfo(*task);
        int row = 0;
        if (CTransmittingListItem* item = findItem(info.svrPath, row))
            item->setItemInfo(&info);
        m_records.insert(info.svrPath, info);
        present << info.svrPath;
    }
    // Only keys still in the snapshot stay in the cancelled set. Once the core has dropped a task,
    // the same path is shown again if it ever comes back.
    m_cancelled = stillCancelling;
    // The total of the same snapshot as the rows.
    m_rowsPercent = rowsPercent(snapshot);
    if (m_rowsPercent >= 0)
        m_busyPercent = m_rowsPercent;
    // The bar follows the rows only while the progress panel is visible; UpdateSpeed handles the
    // other states.
    if (m_shown == TransmitWid_Progress && m_rowsPercent >= 0)
        showProgress(m_rowsPercent);
    m_rows->update(present);
    // The panel is chosen after the list update, so the row counts in showPanel see this
    // snapshot's rows.
    showPanel();
}

CTransmittingListItem* CTransmittingView::makeRow(_TRANSMITTING_ITEM_INFO* info) {
    auto* widget = new CTransmittingListItem(nullptr);
    // The held text is set before the task data, so the setStatus called inside setItemInfo
    // already applies it.
    widget->setSyncHeld(m_rowsHeld);
    widget->setItemInfo(info);
    widget->setFixedHeight(kRowHeight);
    connect(widget, &CTransmittingListItem::itemPlay, this, &CTransmittingView::slots_itemPlay);
    connect(widget, &CTransmittingListItem::itemPause, this, &CTransmittingView::slots_itemPause);
    connect(widget, &CTransmittingListItem::itemCancel, this, &CTransmittingView::slots_itemCancel);
    connect(widget, &CTransmittingListItem::itemOpen, this, &CTransmittingView::slots_itemOpen);
    return widget;
}

// The row is always appended at the end, and the method always returns true.
bool CTransmittingView::addItem(_TRANSMITTING_ITEM_INFO* info) {
    m_records.insert(info->svrPath, *info);
    m_rows->insert(info->svrPath, makeRow(info), -1);
    return true;
}

// The row's key comes from TransferRows. The result is null when no record exists for that key.
const _TRANSMITTING_ITEM_INFO* CTransmittingView::recordOf(int row) const {
    const auto record = m_records.constFind(m_rows->keyOf(row));
    return record == m_records.constEnd() ? nullptr : &*record;
}

// An existing record is replaced, but no record is added for an unknown key. The method always
// returns true.
bool CTransmittingView::updateItem(const QString& key, _TRANSMITTING_ITEM_INFO* info) {
    int row = 0;
    if (CTransmittingListItem* item = findItem(key, row))
        item->setItemInfo(info);
    if (m_records.contains(key))
        m_records.insert(key, *info);
    return true;
}

// The method returns false when the key has no list item.
bool CTransmittingView::delItem(const QString& key) {
    QListWidgetItem* item = m_rows->item(key);
    if (!item)
        return false;
    m_records.remove(key);
    // The view lets go of the row widget itself (deleted once control is back in the event loop,
    // as the row may be the sender of the signal that asked for this).
    delete m_list->takeItem(m_list->row(item));
    return true;
}

// row is written only when a widget is found.
CTransmittingListItem* CTransmittingView::findItem(QString key, int& row) {
    QListWidgetItem* item = m_rows->item(key);
    auto* widget = item ? qobject_cast<CTransmittingListItem*>(m_list->itemWidget(item)) : nullptr;
    if (widget)
        row = m_list->row(item);
    return widget;
}

// This returns the first QProgressBar child of the progress panel.
QProgressBar* CTransmittingView::findProgressBar() {
    return m_panels[TransmitWid_Progress]->findChild<QProgressBar*>();
}

// The icon labels carry only a pixmap, so the first label with text is the panel's caption or
// message. The result is null for a type out of range or a panel without text.
QLabel* CTransmittingView::findCurlayoutText(TransmitWid_type type) {
    if (type < 0 || type >= TransmitWid_Count)
        return nullptr;
    for (QLabel* label : m_panels[type]->findChildren<QLabel*>()) {
        if (!label->text().isEmpty())
            return label;
    }
    return nullptr;
}

void CTransmittingView::onClickedCancelAll() {
    VUZeroz* core = VUZeroz::GetInstance();
    // Asked before the cancel, which takes the uploads from outside off the list.
    int kept = 0;
    for (int row = 0; row < m_list->count(); ++row) {
        const _TRANSMITTING_ITEM_INFO* record = recordOf(row);
        if (record && !record->isDownload && record->status != FILE_STATUS_ERR &&
            !core->IsOutUpload(record->svrPath))
            ++kept;
    }
    core->CancelAllTask();
    if (kept > 0)
        ShowViewMessage(m_host, tr("同步文件夹中的%1个文件仍在上传：同步文件夹中的文件都会上传到云端，"
                                   "它们的上传不能取消，可以暂停。")
                                    .arg(kept));
}

void CTransmittingView::onClickedPauseAll() {
    // Pausing everything stops the sync. UpdateSpeed then switches to the paused panel and marks
    // the rows as held.
    VUZeroz::GetInstance()->Request(REQUEST_STOP_SYNC);
}

void CTransmittingView::onClickedResumeAll() {
    VUZeroz::GetInstance()->Request(REQUEST_START_SYNC);
}

void CTransmittingView::onClickedRetryAll() {
    VUZeroz* core = VUZeroz::GetInstance();
    // When starting over is refused, the message names the cache path of "/". Its trailing slash
    // is dropped unless the path is that single character: "D:/Sync/" becomes "D:/Sync", while "/"
    // stays "/".
    if (m_holdShown) {
        core->Request(REQUEST_CONFIRM_DELETES);
    } else if (!m_goneShown) {
        core->Retry();
    } else if (!core->Request(REQUEST_START_OVER)) {
        QString folder = core->GetCachePath(QStringLiteral("/"));
        if (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
            folder.chop(1);
        ShowViewMessage(m_host, tr("“%1”处已有其他内容，不能在这里重新开始。\n"
                                   "请先把那里的内容移走，再点“重新开始”；若它就是原来的同步文件夹，"
                                   "同步会自动继续。")
                                    .arg(QDir::toNativeSeparators(folder)));
    }
}

void CTransmittingView::onClickedKeepFiles() {
    VUZeroz::GetInstance()->Request(REQUEST_KEEP_FILES);
}

void CTransmittingView::slots_itemPlay(CTransmittingListItem* pListItem) {
    if (!pListItem)
        return;
    VUZeroz* core = VUZeroz::GetInstance();
    // Any row that has not failed is resumed by its cloud path.
    if (pListItem->status() != FILE_STATUS_ERR) {
        core->ResumeTask(pListItem->getSvrPath());
        return;
    }
    // A failed transfer has no task to resume: the core gave it up (until the file changes, for
    // a file of the sync folder). The user hears why, from the error the index keeps for it.
    const QString name = GetOnlyFilename(pListItem->getSvrPath());
    FileInfo record;
    QString why;
    // A reason is given only when the core has the file's record with a non-zero error. Its
    // trailing "。" is removed because the message adds its own.
    if (core->GetFileInfo(pListItem->getSvrPath(), record) && record.error_type != 0) {
        why = core->ErrorText(record.error_type, pListItem->getLocalPath());
        if (why.endsWith(QChar(0x3002))) // "。"
            why.chop(1);
    }
    const QString failed =
        pListItem->IsDownload() ? tr("“%1”未能下载").arg(name) : tr("“%1”未能上传").arg(name);
    ShowViewMessage(m_host,
                    (why.isEmpty() ? failed : tr("%1：%2").arg(failed, why)) + tr("。\n点×可移除这一行。"));
}

void CTransmittingView::slots_itemPause(CTransmittingListItem* pListItem) {
    if (pListItem)
        VUZeroz::GetInstance()->PauseTask(pListItem->getSvrPath());
}

void CTransmittingView::slots_itemCancel(CTransmittingListItem* pListItem, bool) {
    if (!pListItem)
        return;
    const QString key = pListItem->getSvrPath();
    VUZeroz* core = VUZeroz::GetInstance();
    // Downloads are cancelled with true. Uploads can be refused by the core, which the else branch
    // reports.
    if (pListItem->IsDownload()) {
        core->DownloadCancel(key, true);
    } else {
        const bool outside = core->IsOutUpload(key); // before the cancel takes it off
        if (!core->UploadCancel(key)) {
            // Nothing was cancelled: the row stays, and the user hears why.
            const QString name = GetOnlyFilename(key);
            ShowViewMessage(m_host, outside ? tr("“%1”的上传未能取消，请稍后再试。").arg(name)
                                            : tr("“%1”在同步文件夹中，同步文件夹中的文件都会上传到云端，"
                                                 "它的上传不能取消，可以暂停。")
                                                  .arg(name));
            return;
        }
    }
    // The core ends the task on its own thread a little later; until then its row is not brought back.
    delItem(key);
    m_cancelled.insert(key);
}

void CTransmittingView::slots_itemOpen(CTransmittingListItem*) {}
