/*
 * Builds the string keys of tree nodes and list rows, and the object names of their popup menus. A
 * node key nests by prefix: a fixed root key, then the server's alias, then either the tasks
 * marker or the upper-cased group, then any folder marker. Row keys hold only the row kind and its
 * name.
 */
#include "console/shell/TreeKeys.h"

namespace console {

QString NodeKey(const CNodeData& node) {
  // The root ignores alias and group, so every root node gets the same key.
  if (node.kind == NodeKind::Root) return QStringLiteral("#NORVEX#");
  const QString server = QStringLiteral("#SERVER#") + node.alias;
  switch (node.kind) {
    case NodeKind::Server:
      return server;
    case NodeKind::TaskFolder:
      return server + QStringLiteral("#TASKS#");
    default:
      break;
  }
  // Upper-casing the group makes keys match whatever case the engine reports. Alias "Local Host"
  // with group "Public" on an IndexFolder gives "#SERVER#Local Host#GROUP#PUBLIC#INDEXES#".
  const QString group = server + QStringLiteral("#GROUP#") + node.group.toUpper();
  switch (node.kind) {
    case NodeKind::IndexFolder:
      return group + QStringLiteral("#INDEXES#");
    case NodeKind::OrderFolder:
      return group + QStringLiteral("#ORDERS#");
    default:
      // The Group kind itself ends with the group name and no folder marker.
      return group;
  }
}

QString NodePopupMenu(NodeKind kind) {
  switch (kind) {
    case NodeKind::IndexFolder:
      return QStringLiteral("mnuIndexGroup");
    case NodeKind::OrderFolder:
      return QStringLiteral("mnuOrderGroup");
    case NodeKind::Group:
      return QStringLiteral("mnuGroups");
    case NodeKind::TaskFolder:
      return QStringLiteral("mnuTaskGroup");
    case NodeKind::Server:
      return QStringLiteral("mnuServers");
    case NodeKind::Root:
      break;
  }
  // Root leaves the switch and gets this menu name.
  return QStringLiteral("mnuNorvex");
}

QString RowKey(const CRowData& row) {
  switch (row.kind) {
    case RowKind::Index:
      // Index and order names are upper-cased in the key.
      return QStringLiteral("#INDEX#") + row.name.toUpper();
    case RowKind::Order:
      return QStringLiteral("#ORDER#") + row.name.toUpper();
    case RowKind::Task:
      break;
  }
  // Task names keep their case, but every blank becomes "_", the same rule TaskScriptPath applies
  // to script files.
  return QStringLiteral("#TASK#") + QString(row.name).replace(u' ', u'_');
}

QString RowPopupMenu(RowKind kind) {
  switch (kind) {
    case RowKind::Index:
      return QStringLiteral("mnuIndexes");
    case RowKind::Order:
      return QStringLiteral("mnuOrders");
    case RowKind::Task:
      break;
  }
  return QStringLiteral("mnuTasks");
}

}  // namespace console
