#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class QListWidget;
class QListWidgetItem;
class QVBoxLayout;
class QWidget;

// Parts the running and the finished transfer lists share.

// The one-pixel line under a status panel.
void AddTransferSeparator(QVBoxLayout* layout, QWidget* parent);

// The list of rows below the panels, added to `layout`.
QListWidget* AddTransferList(QVBoxLayout* layout, QWidget* host);

// The rows of a transfer list by their key, brought to a snapshot of the core's list. A snapshot
// holds up to hundreds of tasks, and each row is a widget that costs about a millisecond to make and
// show in the window, and more to move or show again with the page: made at once, the rows of a
// burst of uploads held the window's thread for seconds. So every task has its row at once, but
// only the rows on screen and a screen's worth above and below have their widget: those are made
// kRowsPerTurn per turn of the event loop (an empty row until then), and widgets that scrolled far
// away are let go of. Widgets the list lets go of are hidden and destroyed a slice per turn too.
// The index follows the list model's own signals, so a row removed any way (a take, a clear) leaves
// it.
class TransferRows : public QObject {
public:
    static constexpr int kRowsPerTurn = 8;

    // `make` makes the widget of the row of a key (null: none). Rows are `rowHeight` high.
    TransferRows(QListWidget* list, int rowHeight, std::function<QWidget*(const QString&)> make);

    // The row of `key`, with its widget or not.
    QListWidgetItem* item(const QString& key) const;
    // The key of the row at `row`.
    QString keyOf(int row) const;
    // Puts the row of `key` with its widget at `at` (-1: at the end) at once.
    void insert(const QString& key, QWidget* widget, int at);
    // Brings the list to a snapshot, `keys` in its order: the rows of other keys go, and the new
    // keys get rows below the others, or on top of them (each above the one before it, as if put
    // there one by one). The widgets the screen needs come a slice now and the rest on the next
    // turns.
    void update(const QStringList& keys, bool onTop = false);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Delegate;

    void place(QListWidgetItem* item, QWidget* widget);
    // The rows on screen and `margin` screens' worth above and below, and the first on screen.
    struct Window {
        int first = 0;
        int last = -1;
        int top = 0;
    };
    Window window(int margin) const;
    // A widget the list let go of: hidden, and destroyed on a later turn.
    void retire(QWidget* widget);
    // Lets go of the widgets of rows two screens or more away.
    void retireFar();
    // Up to kRowsPerTurn widgets for rows near the screen, those on it first; whether more wait.
    bool makeSlice();
    void queueTurn();
    void turn();

    QListWidget* m_list;
    int m_rowHeight;
    std::function<QWidget*(const QString&)> m_make;
    QHash<QString, QListWidgetItem*> m_items;
    QList<QPointer<QWidget>> m_retired;
    bool m_turnQueued = false;
};
