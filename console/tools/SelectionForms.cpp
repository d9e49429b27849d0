/*
 * Checks user input for the selection dialogs and shapes the folder text, with no widgets: each
 * check returns a message to show, or an empty string when it accepts the input.
 */
#include "console/tools/SelectionForms.h"

namespace console {

QString ServerAliasError(const QString& alias) {
  if (alias.isEmpty()) return QStringLiteral("Please type a display name for the new server");
  for (const QChar character : alias) {
    if (character == u'#' || character == u'"' || character == u'\r' || character == u'\n') {
      return QStringLiteral("The display name \"%1\" cannot be used: it holds \"#\", a double "
                            "quote or a line break")
          .arg(alias);
    }
  }
  return {};
}

QString GroupNameError(const QString& name) {
  // ".." is refused anywhere in the name, as in "a..b", not only as the whole name. An empty name
  // passes every check.
  bool refused = name.contains(QStringLiteral(".."));
  for (const QChar character : name) {
    if (character == u'/' || character == u'\\' || character.unicode() < 0x20 ||
        character.unicode() == 0x7F) {
      refused = true;
    }
  }
  if (!refused) return {};
  // The message gets a copy with each control character replaced by "?", so "a", a tab, then "b"
  // shows as "a?b" and the box holds no raw control codes.
  QString shown = name;
  for (QChar& character : shown) {
    if (character.unicode() < 0x20 || character.unicode() == 0x7F) character = u'?';
  }
  return QStringLiteral("The group name \"%1\" cannot be used: a group name holds no \"/\", "
                        "\"\\\", \"..\" or control character")
      .arg(shown);
}

QString ChosenFolder(const QString& text) {
  if (text.isEmpty()) return {};
  // For example, "/data" becomes "/data/", while "/data/" is returned unchanged.
  return text.endsWith(u'/') ? text : text + u'/';
}

}  // namespace console
