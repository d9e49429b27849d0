#pragma once
// The server, group and folder dialogs without their widgets: the checks
// of what the user typed and the folder text that OK hands back.
// Pure functions.
#include <QString>

namespace console {

// The refusal of a server alias that cannot be stored (empty, or holding
// "#", a double quote, CR or LF, which the server list file and the tree
// keys cannot carry); empty when it is fine.
QString ServerAliasError(const QString& alias);
// The refusal of a new group name that is no plain name ("/", "\", "..",
// NUL or another control character); empty when it is fine.
QString GroupNameError(const QString& name);
// The folder OK hands back: the text with one "/" appended unless it ends
// in one; nothing for an empty text.
QString ChosenFolder(const QString& text);
inline const QString kEmptyFolderError = QStringLiteral("Please choose or type a folder");

}  // namespace console
