#pragma once
// The running transfers list: above the rows one status panel that follows the engine's state
// (idle, overall progress, paused, failed, each with its buttons for all tasks), below it one row
// per running task, refreshed from the core every second while the list is shown (only the rows
// near the screen have their widget, see TransferRows). While the error
// is a held mass deletion the failed panel offers the user's two answers instead of a retry, and
// while the sync folder is gone the start over in a new, empty folder.
//
// The view draws nothing itself: it lays its panels and list out on the host page it is given.
// User interface thread only.

#include "main/CTransmittingListItem.h"

#include "common/SharedTypes.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QWidget>

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTimer;
class QVBoxLayout;
class TransferRows;

enum TransmitWid_type {
    TransmitWid_Idle = 0,
    TransmitWid_Progress = 1,
    TransmitWid_Paused = 2,
    TransmitWid_Failed = 3,
    TransmitWid_Count = 4,
};

// What a row shows of one entry of the core's running list.
_TRANSMITTING_ITEM_INFO TransmittingItemInfo(const TransferInfo& task);

class CTransmittingView : public QWidget {
    Q_OBJECT
public:
    explicit CTransmittingView(QWidget* host);
    ~CTransmittingView() override;

    void init();
    // Shows the host page and refreshes every second, or hides it and stops refreshing.
    void showview(bool show);
    // The status panel from a status snapshot; the overall progress is that of the bytes of the
    // rows as their last refresh found them, the snapshot's own percent only while there is no
    // row (and never its 100 of an empty list). Rows read paused while the snapshot says stopped,
    // and waiting while it says the sync folder is gone.
    void UpdateSpeed(const SYNC_INFO& info);

    bool addItem(_TRANSMITTING_ITEM_INFO* info);
    bool updateItem(const QString& key, _TRANSMITTING_ITEM_INFO* info);
    bool delItem(const QString& key);
    // The row widget whose server path is `key` (case-sensitive); `row` is its index. Null also
    // while the row has no widget (it is far from the screen, or its widget is still to be made).
    CTransmittingListItem* findItem(QString key, int& row);
    QProgressBar* findProgressBar();
    // The first label of the panel whose text is not empty.
    QLabel* findCurlayoutText(TransmitWid_type type);

    QListWidget* listWidget() const { return m_list; }
    QWidget* panel(TransmitWid_type type) const { return m_panels[type]; }
    bool refreshing() const;

public slots:
    void onViewRefresh();
    void onClickedCancelAll();
    void onClickedPauseAll();
    void onClickedResumeAll();
    // A retry, or while a mass deletion is held, its confirmation, or while the sync folder is
    // gone, the start over.
    void onClickedRetryAll();
    void onClickedKeepFiles();
    void slots_itemPlay(CTransmittingListItem* pListItem);
    void slots_itemPause(CTransmittingListItem* pListItem);
    void slots_itemCancel(CTransmittingListItem* pListItem, bool bComplete);
    void slots_itemOpen(CTransmittingListItem* pListItem);

private:
    void initTopArea(QVBoxLayout* layout);
    void initListArea(QVBoxLayout* layout);
    // The done share, in percent, of the bytes of the tasks shown as rows; -1 when there is none.
    int rowsPercent(const TASKLIST_NOTIFY& snapshot) const;
    // The progress panel's bar and text at `percent`.
    void showProgress(int percent);
    CTransmittingListItem* makeRow(_TRANSMITTING_ITEM_INFO* info);
    const _TRANSMITTING_ITEM_INFO* recordOf(int row) const;
    // Shows the panel of the engine's status, or the progress panel while the list holds rows,
    // headed by what the rows carry.
    void showPanel();

    QWidget* m_host;
    QListWidget* m_list = nullptr;
    TransferRows* m_rows = nullptr; // owned by the list
    // The last record of each row, whether it has its widget or not.
    QHash<QString, _TRANSMITTING_ITEM_INFO> m_records;
    QTimer* m_timer = nullptr;
    QWidget* m_panels[TransmitWid_Count] = {};
    QLabel* m_failedCaption = nullptr;
    // "重试"; "确认删除" while a mass deletion is held; "重新开始" while the sync folder is gone
    QPushButton* m_retryButton = nullptr;
    QPushButton* m_keepButton = nullptr; // "保留文件", shown only while a mass deletion is held
    bool m_holdShown = false;
    bool m_goneShown = false;
    TransmitWid_type m_shown = TransmitWid_Idle;
    TransmitWid_type m_statusPanel = TransmitWid_Idle; // the panel of the last status snapshot
    UI_STATUS m_status = UI_STATUS_LOGINING;           // the status of the last snapshot
    QString m_rowsHeld; // what the rows wait for (the sync stopped, its folder gone); empty: none
    int m_rowsPercent = -1;                            // of the rows at the last refresh; -1 none
    int m_busyPercent = 0; // the figure last shown while the engine works (0 once it rests)
    QLabel* m_progressCaption = nullptr;
    // Tasks the user cancelled that the core still listed at the last refresh: the core ends them
    // on its own thread a little later, and until it has, their rows are not brought back.
    QSet<QString> m_cancelled;
};
