#pragma once
// Keys and item data of the main window's tree nodes and list rows.
//
// Every node and row has a key built from fixed markers between "#"
// characters ("#SERVER#Local Host#GROUP#PUBLIC#INDEXES#"), which names it
// uniquely for lookups and for tests. The alias, the group name and the item
// name that commands act on travel beside the key as item data and are never
// parsed back from it, so an alias or a name holding "#" cannot mislead a
// click. Pure values; no failures.
#include <QMetaType>
#include <QString>

namespace console {

enum class NodeKind { Root, Server, TaskFolder, Group, IndexFolder, OrderFolder };

// What a tree node stands for.
struct CNodeData {
  NodeKind kind = NodeKind::Root;
  QString alias;   // the server's alias (all kinds but Root)
  QString group;   // the group's name as the engine listed it (Group and below)
};

QString NodeKey(const CNodeData& node);
// The popup menu (its object name) that a right click on the node opens.
QString NodePopupMenu(NodeKind kind);

enum class RowKind { Index, Order, Task };

// What a list row stands for: the item's real name as the engine or the
// scheduler reports it, which every command on the row uses.
struct CRowData {
  RowKind kind = RowKind::Index;
  QString name;
};

// The item role of the tree's and the list's widgets that holds the
// CNodeData or CRowData of a node or row.
inline constexpr int kNodeDataRole = Qt::UserRole;

QString RowKey(const CRowData& row);
QString RowPopupMenu(RowKind kind);

// What the list shows.
enum ListMode { kListNothing = 0, kListIndexes = 1, kListOrders = 2, kListTasks = 3 };

}  // namespace console

Q_DECLARE_METATYPE(console::CNodeData)
Q_DECLARE_METATYPE(console::CRowData)
