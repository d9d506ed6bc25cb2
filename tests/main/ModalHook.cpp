/*
 * Test helper that answers modal windows automatically while recording what they showed. An
 * application-wide event filter reacts to the Show event of message boxes, menus, file dialogs and
 * CFileOptions dialogs. For each one it stores the visible content in the matching list, then
 * queues a zero-delay timer that closes the window once its own loop runs. The filter is in place
 * only for the object's lifetime, and tests must set onMenu and folder before the window appears.
 */
#include "ModalHook.h"

#include "main/CFileOptions.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

ModalHook::ModalHook() {
    // Filtering on the application sees the Show event of every window, including ones the code
    // under test creates itself.
    qApp->installEventFilter(this);
}

ModalHook::~ModalHook() {
    qApp->removeEventFilter(this);
}

bool ModalHook::Trigger(QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions()) {
        if (action->text() == text) {
            // As a click does: the menu goes away before the entry acts.
            menu->hide();
            action->trigger();
            return true;
        }
    }
    return false;
}

bool ModalHook::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Show)
        return false;
    // Each answer runs once the window's own loop runs: queued behind the show.
    if (auto* box = qobject_cast<QMessageBox*>(watched)) {
        messages.append(box->text());
        selectable.append(box->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
        // done ends the loop whatever buttons the box offers.
        QTimer::singleShot(0, box, [box] { box->done(QMessageBox::Ok); });
    } else if (auto* menu = qobject_cast<QMenu*>(watched)) {
        QStringList entries;
        for (QAction* action : menu->actions()) {
            if (!action->isSeparator())
                entries.append(action->text());
        }
        menus.append(entries);
        // The guard lets the callback delete or close the menu without leaving a dangling pointer.
        QPointer<QMenu> guard(menu);
        QTimer::singleShot(0, menu, [this, guard] {
            if (onMenu)
                onMenu(guard.data());
            if (guard)
                guard->close();
        });
    } else if (auto* chooser = qobject_cast<QFileDialog*>(watched)) {
        ++folderChoosers;
        // Copied now, so a later change to folder cannot alter this answer; an empty folder means
        // cancel.
        const QString answer = folder;
        QTimer::singleShot(0, chooser, [chooser, answer] {
            if (answer.isEmpty()) {
                chooser->reject();
                return;
            }
            chooser->setDirectory(answer);
            static_cast<QDialog*>(chooser)->accept(); // its override, which reads the choice
        });
    } else if (auto* dialog = qobject_cast<CFileOptions*>(watched)) {
        QMap<QString, QString> texts;
        // Keyed by object name, so labels sharing a name keep only the last text.
        for (QLabel* label : dialog->findChildren<QLabel*>())
            texts.insert(label->objectName(), label->text());
        properties.append(texts);
        QTimer::singleShot(0, dialog, [dialog] {
            if (auto* close = dialog->findChild<QPushButton*>(QStringLiteral("pushButton")))
                close->click();
        });
    }
    // The event is never consumed, so each window still shows normally.
    return false;
}
