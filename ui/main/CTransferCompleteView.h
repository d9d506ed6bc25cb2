#pragma once
// The finished transfers list: a summary line with the number of finished files and a button that
// clears the history, above one row per finished task. It is read from the core each time it is
// shown; it has no timer. Only the rows near the screen have their widget (TransferRows). User
// interface thread only.

#include "main/CTransferCompleteListItem.h"

#include <QHash>
#include <QString>
#include <QWidget>

class QLabel;
class QListWidget;
class QVBoxLayout;
class TransferRows;

struct TASKLIST_NOTIFY;
struct TransferInfo;

// What a row shows of one entry of the core's finished list.
_TRANSFERCOMPLETE_ITEM_INFO TransferCompleteItemInfo(const TransferInfo& task);
// The summary line of a snapshot of the core's finished list.
QString TransferCompleteSummary(const TASKLIST_NOTIFY& snapshot);

class CTransferCompleteView : public QWidget {
    Q_OBJECT
public:
    explicit CTransferCompleteView(QWidget* host);
    ~CTransferCompleteView() override;

    void init();
    // Shows the host page and refreshes at once, or hides it.
    void showview(bool show);
    void onViewRefresh();
    // The core reported that its history was emptied.
    void TaskCompleteClean();

    bool addItem(_TRANSFERCOMPLETE_ITEM_INFO* info, bool atTop);
    bool updateItem(QString key, _TRANSFERCOMPLETE_ITEM_INFO* info);
    // The row widget whose key is `key` (case-sensitive); `row` is its index. Null also while the
    // row has no widget (it is far from the screen, or its widget is still to be made).
    CTransferCompleteListItem* findItem(QString key, int& row);

    QListWidget* listWidget() const { return m_list; }
    QLabel* summaryLabel() const { return m_summary; }

public slots:
    void onClickedCleanAll();
    void slots_itemOpen(CTransferCompleteListItem* pListItem);

private:
    void initTopArea(QVBoxLayout* layout);
    void initListArea(QVBoxLayout* layout);
    CTransferCompleteListItem* makeRow(_TRANSFERCOMPLETE_ITEM_INFO* info);

    QWidget* m_host;
    QListWidget* m_list = nullptr;
    TransferRows* m_rows = nullptr; // owned by the list
    // The last record of each row, whether it has its widget or not.
    QHash<QString, _TRANSFERCOMPLETE_ITEM_INFO> m_records;
    QLabel* m_summary = nullptr;
};
