#pragma once
// Find looks up a window's widget by its object name. CWindowProbe reads
// and clicks the main window's widgets for the window
// tests: the status-bar panels and the progress bar, tree nodes found by
// their texts from the root, the list's rows and headers. Attach it once the
// window has started. Borrows the window; header-only; window thread only.
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QTest>
#include <QTreeWidget>

namespace console_test {

// The child widget of that type and object name; a missing one ends the
// test program, which could not go on without it.
template <class Widget>
Widget* Find(QWidget& parent, const char* name) {
  auto* widget = parent.findChild<Widget*>(QLatin1String(name));
  if (!widget) qFatal("no widget %s", name);
  return widget;
}

struct CWindowProbe {
  void Attach(QMainWindow& window) {
    main = &window;
    tree = window.findChild<QTreeWidget*>("lstMainTree");
    list = window.findChild<QTreeWidget*>("lstMainList");
  }

  QString Panel(int number) {
    return main->findChild<QLabel*>(QStringLiteral("stbStatusBarPanel%1").arg(number))->text();
  }
  QProgressBar* Bar() { return main->findChild<QProgressBar*>("prgProgress"); }

  // The tree node reached by following texts from the root; null when
  // there is none.
  QTreeWidgetItem* Node(const QStringList& path) {
    QTreeWidgetItem* item = tree->topLevelItem(0);
    for (const QString& text : path) {
      QTreeWidgetItem* next = nullptr;
      for (int index = 0; item && index < item->childCount(); ++index) {
        if (item->child(index)->text(0) == text) next = item->child(index);
      }
      item = next;
    }
    return item;
  }
  QStringList Children(QTreeWidgetItem* item) {
    QStringList texts;
    for (int index = 0; item && index < item->childCount(); ++index) {
      texts << item->child(index)->text(0);
    }
    return texts;
  }

  // A click on the item; a right click also opens its context menu.
  void Click(QTreeWidget* view, QTreeWidgetItem* item, Qt::MouseButton button) {
    QVERIFY(item);
    view->scrollToItem(item);
    const QPoint pos = view->visualItemRect(item).center();
    QTest::mouseClick(view->viewport(), button, {}, pos);
    if (button == Qt::RightButton) {
      QContextMenuEvent menu(QContextMenuEvent::Mouse, pos, view->viewport()->mapToGlobal(pos));
      QApplication::sendEvent(view->viewport(), &menu);
    }
    QCoreApplication::processEvents();
  }
  void ClickNode(const QStringList& path, Qt::MouseButton button = Qt::LeftButton) {
    Click(tree, Node(path), button);
  }

  // The first column of every row of the list.
  QStringList Names() {
    QStringList texts;
    for (int index = 0; index < list->topLevelItemCount(); ++index) {
      texts << list->topLevelItem(index)->text(0);
    }
    return texts;
  }
  QStringList Row(int index) {
    QStringList texts;
    const QTreeWidgetItem* row = list->topLevelItem(index);
    for (int column = 0; row && column < list->columnCount(); ++column) texts << row->text(column);
    return texts;
  }
  QStringList Headers() {
    QStringList texts;
    for (int column = 0; column < list->columnCount(); ++column) {
      texts << list->headerItem()->text(column);
    }
    return texts;
  }

  QMainWindow* main = nullptr;
  QTreeWidget* tree = nullptr;
  QTreeWidget* list = nullptr;
};

}  // namespace console_test
