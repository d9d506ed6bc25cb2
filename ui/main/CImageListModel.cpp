/*
 * Keeps the grid's tiles in a vector and defers every arrival, removal and repaint. append, remove
 * and changed only record the item and call schedule, which arms one single-shot timer. flush then
 * applies removals first, then the pending repaint range, then the arrivals as one insert at the
 * end. Each item carries its row, -1 meaning not yet a row, and a gone mark makes itemAt hide it
 * while it still sits in m_rows. clear stops the timer before deleting everything.
 */
#include "main/CImageListModel.h"

#include "main/CImageListDelegate.h"
#include "main/CImageListItem.h"

#include <algorithm>

CImageListModel::CImageListModel(QObject* parent) : QAbstractListModel(parent) {
    m_batch.setSingleShot(true);
    connect(&m_batch, &QTimer::timeout, this, &CImageListModel::flush);
}

CImageListModel::~CImageListModel() {
    for (CImageListItem* item : m_rows)
        delete item;
    for (CImageListItem* item : m_arrived)
        delete item;
}

void CImageListModel::schedule() {
    if (m_batch.isActive())
        return;
    // Waits out the rest of kBatchMs since the last batch, and not at all before the first: a
    // batch 30 ms ago gives a 70 ms timer, one 150 ms ago gives 0.
    const qint64 since = m_sinceBatch.isValid() ? m_sinceBatch.elapsed() : qint64(kBatchMs);
    m_batch.start(int(std::max<qint64>(0, kBatchMs - since)));
}

void CImageListModel::append(CImageListItem* item) {
    // Row -1 keeps changed() from recording the item until flush gives it a place.
    item->setRow(-1);
    m_arrived.push_back(item);
    schedule();
}

void CImageListModel::remove(CImageListItem* item) {
    // Removing twice does nothing; an item that is not yet a row is only marked, and flush drops
    // it from the arrivals.
    if (item->isGone())
        return;
    item->setGone();
    if (item->row() >= 0)
        m_gone.push_back(item);
    schedule();
}

void CImageListModel::changed(CImageListItem* item) {
    const int row = item->row();
    if (row < 0 || item->isGone())
        return;
    m_firstChanged = m_firstChanged < 0 ? row : std::min(m_firstChanged, row);
    m_lastChanged = std::max(m_lastChanged, row);
    schedule();
}

void CImageListModel::clear() {
    // Stopped first so that no pending flush runs on the emptied vectors; m_gone's items are rows,
    // so they are deleted with m_rows.
    m_batch.stop();
    beginResetModel();
    for (CImageListItem* item : m_rows)
        delete item;
    for (CImageListItem* item : m_arrived)
        delete item;
    m_rows.clear();
    m_arrived.clear();
    m_gone.clear();
    m_firstChanged = m_lastChanged = -1;
    endResetModel();
}

void CImageListModel::flush() {
    m_batch.stop();
    m_sinceBatch.start();
    // Removals go first, so that the repaint range and the insert position refer to the closed-up
    // rows.
    applyRemovals();

    if (m_firstChanged >= 0) {
        const int first = m_firstChanged;
        // Clamped because removals may have shortened the rows; with no rows left, last is -1 and
        // nothing is signalled.
        const int last = std::min(m_lastChanged, int(m_rows.size()) - 1);
        m_firstChanged = m_lastChanged = -1;
        if (first <= last)
            emit dataChanged(index(first), index(last));
    }

    if (m_arrived.empty())
        return;
    std::vector<CImageListItem*> arrived;
    arrived.swap(m_arrived);
    // Tiles dropped before they reached the grid never become rows.
    const auto kept = std::stable_partition(arrived.begin(), arrived.end(),
                                            [](const CImageListItem* item) { return !item->isGone(); });
    for (auto it = kept; it != arrived.end(); ++it)
        delete *it;
    arrived.erase(kept, arrived.end());
    if (arrived.empty())
        return;
    // Arrivals append at the end: with 5 rows and 3 arrivals, rows 5 to 7 are inserted.
    const int first = int(m_rows.size());
    beginInsertRows(QModelIndex(), first, first + int(arrived.size()) - 1);
    for (CImageListItem* item : arrived) {
        item->setRow(int(m_rows.size()));
        m_rows.push_back(item);
    }
    endInsertRows();
}

void CImageListModel::applyRemovals() {
    if (m_gone.empty())
        return;
    std::vector<CImageListItem*> gone;
    gone.swap(m_gone);
    // One removal for the batch, however scattered its rows: the rows close up in one pass and
    // the grid's persistent indexes (its hovered tile, an open editor) follow them; those of
    // removed rows become invalid, which releases their editors.
    emit layoutAboutToBeChanged();
    // Maps each old row to its new row, -1 for gone: rows A, B (gone), C give 0, -1, 1.
    std::vector<int> newRow(m_rows.size(), -1);
    std::vector<CImageListItem*> kept;
    kept.reserve(m_rows.size() - gone.size());
    for (size_t i = 0; i < m_rows.size(); ++i) {
        CImageListItem* item = m_rows[i];
        if (item->isGone())
            continue;
        newRow[i] = int(kept.size());
        item->setRow(int(kept.size()));
        kept.push_back(item);
    }
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& old : before) {
        const int row = old.row() >= 0 && size_t(old.row()) < newRow.size() ? newRow[size_t(old.row())] : -1;
        after.append(row >= 0 ? createIndex(row, 0) : QModelIndex());
    }
    m_rows.swap(kept);
    changePersistentIndexList(before, after);
    // Rows changed before the removal are repainted whole.
    if (m_firstChanged >= 0) {
        m_firstChanged = 0;
        m_lastChanged = int(m_rows.size()) - 1;
    }
    emit layoutChanged();
    // Deleted only after layoutChanged, so the view has already moved its indexes off these rows.
    for (CImageListItem* item : gone)
        delete item;
}

CImageListItem* CImageListModel::itemAt(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != this || index.row() < 0 || size_t(index.row()) >= m_rows.size())
        return nullptr;
    CImageListItem* item = m_rows[size_t(index.row())];
    return item->isGone() ? nullptr : item;
}

QModelIndex CImageListModel::indexOf(const CImageListItem* item) const {
    // The slot check rejects an item whose row() does not name its own place in m_rows.
    if (!item || item->row() < 0 || size_t(item->row()) >= m_rows.size() ||
        m_rows[size_t(item->row())] != item)
        return QModelIndex();
    return index(item->row());
}

int CImageListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant CImageListModel::data(const QModelIndex& index, int role) const {
    const CImageListItem* item = itemAt(index);
    if (!item)
        return QVariant();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return item->getName();
    case Qt::ToolTipRole:
        return CImageListDelegate::ToolTip(item->getName());
    default:
        return QVariant();
    }
}

Qt::ItemFlags CImageListModel::flags(const QModelIndex& index) const {
    if (!itemAt(index))
        return Qt::NoItemFlags;
    // Editable only when the view opens the editor itself: the grid has no edit triggers.
    return Qt::ItemIsEnabled | Qt::ItemIsEditable;
}
