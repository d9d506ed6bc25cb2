#include "main/TransferListParts.h"

#include <QEvent>
#include <QLabel>
#include <QListWidget>
#include <QScrollBar>
#include <QSet>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>

void AddTransferSeparator(QVBoxLayout* layout, QWidget* parent) {
    auto* line = new QLabel(parent);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("QLabel{background: rgb(236, 249, 243);}"));
    layout->addWidget(line);
}

QListWidget* AddTransferList(QVBoxLayout* layout, QWidget* host) {
    auto* list = new QListWidget(host);
    list->setResizeMode(QListView::Adjust);
    list->setViewMode(QListView::ListMode);
    list->setMovement(QListView::Static);
    list->setFrameShape(QFrame::NoFrame);
    // Every row of a list has the same height: its layout need not ask each row.
    list->setUniformItemSizes(true);
    layout->addWidget(list);
    return list;
}

// The list's own delegate, but for the widgets of removed rows: they go to the rows, which destroy
// them a slice per turn instead of all in the next one.
class TransferRows::Delegate : public QStyledItemDelegate {
public:
    explicit Delegate(TransferRows* rows) : QStyledItemDelegate(rows), m_rows(rows) {}
    void destroyEditor(QWidget* editor, const QModelIndex&) const override { m_rows->retire(editor); }

private:
    TransferRows* m_rows;
};

TransferRows::TransferRows(QListWidget* list, int rowHeight, std::function<QWidget*(const QString&)> make)
    : QObject(list), m_list(list), m_rowHeight(rowHeight), m_make(std::move(make)) {
    QAbstractItemModel* model = list->model();
    connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, this, [this](const QModelIndex&, int first, int last) {
        for (int row = first; row <= last; ++row) {
            const QString key = keyOf(row);
            if (m_items.value(key) == m_list->item(row))
                m_items.remove(key);
        }
    });
    connect(model, &QAbstractItemModel::modelAboutToBeReset, this, [this] { m_items.clear(); });
    // Rows that come near the screen get their widgets.
    connect(model, &QAbstractItemModel::rowsRemoved, this, [this] { queueTurn(); });
    connect(list->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { queueTurn(); });
    list->viewport()->installEventFilter(this);
    list->setItemDelegate(new Delegate(this));
}

bool TransferRows::eventFilter(QObject*, QEvent* event) {
    if (event->type() == QEvent::Resize)
        queueTurn();
    return false;
}

QString TransferRows::keyOf(int row) const {
    const QListWidgetItem* item = m_list->item(row);
    return item ? item->data(Qt::UserRole).toString() : QString();
}

QListWidgetItem* TransferRows::item(const QString& key) const {
    return m_items.value(key);
}

void TransferRows::place(QListWidgetItem* item, QWidget* widget) {
    item->setSizeHint(widget->size());
    m_list->setItemWidget(item, widget);
}

void TransferRows::retire(QWidget* widget) {
    widget->hide();
    m_retired.append(widget);
    queueTurn();
}

void TransferRows::insert(const QString& key, QWidget* widget, int at) {
    if (at < 0 || at > m_list->count())
        at = m_list->count();
    m_list->model()->insertRows(at, 1);
    QListWidgetItem* item = m_list->item(at);
    item->setData(Qt::UserRole, key);
    m_items.insert(key, item);
    place(item, widget);
}

TransferRows::Window TransferRows::window(int margin) const {
    Window window;
    const int count = m_list->count();
    if (count == 0)
        return window;
    const int page = m_list->viewport()->height() / m_rowHeight + 1;
    const QModelIndex top = m_list->indexAt(QPoint(0, 0));
    window.top = top.isValid() ? top.row() : 0;
    window.first = std::max(0, window.top - margin * page);
    window.last = std::min(count - 1, window.top + (margin + 1) * page);
    return window;
}

void TransferRows::retireFar() {
    const Window near = window(2);
    for (int row = 0; row < m_list->count(); ++row) {
        if (row == near.first) {
            row = near.last;
            continue;
        }
        QListWidgetItem* item = m_list->item(row);
        if (QPointer<QWidget> widget = m_list->itemWidget(item)) {
            // The list keeps a widget it is told to let go of: it is the rows' to destroy.
            m_list->removeItemWidget(item);
            if (widget)
                retire(widget);
        }
    }
}

bool TransferRows::makeSlice() {
    const Window near = window(1);
    int made = 0;
    // The rows on screen and below it first, then those above it.
    for (int step = 0; step <= near.last - near.first; ++step) {
        int row = near.top + step;
        if (row > near.last)
            row = near.first + (row - near.last - 1);
        QListWidgetItem* item = m_list->item(row);
        if (m_list->itemWidget(item))
            continue;
        if (made == kRowsPerTurn)
            return true;
        if (QWidget* widget = m_make(keyOf(row))) {
            place(item, widget);
            ++made;
        }
    }
    return false;
}

void TransferRows::update(const QStringList& keys, bool onTop) {
    const QSet<QString> wanted(keys.begin(), keys.end());
    // From the bottom up, each run of neighbours in one step.
    int end = m_list->count();
    for (int row = end - 1; row >= -1; --row) {
        if (row >= 0 && !wanted.contains(keyOf(row)))
            continue;
        if (row + 1 < end)
            m_list->model()->removeRows(row + 1, end - row - 1);
        end = row;
    }

    QStringList added;
    QSet<QString> seen;
    for (const QString& key : keys) {
        if (!m_items.contains(key) && !seen.contains(key)) {
            seen.insert(key);
            added << key;
        }
    }
    if (!added.isEmpty()) {
        if (onTop)
            std::reverse(added.begin(), added.end());
        // One insertion for all: the list lays its rows out once.
        const int at = onTop ? 0 : m_list->count();
        m_list->model()->insertRows(at, added.size());
        for (int i = 0; i < added.size(); ++i) {
            QListWidgetItem* item = m_list->item(at + i);
            item->setSizeHint(QSize(0, m_rowHeight));
            item->setData(Qt::UserRole, added[i]);
            m_items.insert(added[i], item);
        }
    }
    retireFar();
    if (makeSlice())
        queueTurn();
}

void TransferRows::queueTurn() {
    if (m_turnQueued)
        return;
    // Posted, not timed: the next slice comes after the input and the painting already waiting.
    m_turnQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_turnQueued = false;
            turn();
        },
        Qt::QueuedConnection);
}

void TransferRows::turn() {
    // Only here, on a turn of its own: a retired widget may have sent the signal that removed it.
    for (int gone = 0; gone < kRowsPerTurn && !m_retired.isEmpty(); ++gone)
        delete m_retired.takeFirst().data();
    retireFar();
    if (makeSlice() || !m_retired.isEmpty())
        queueTurn();
}
