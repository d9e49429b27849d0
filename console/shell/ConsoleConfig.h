#pragma once
// CConsoleConfig is the console's own settings: named text values kept in
// the settings file "imcfg.txt" in the product configuration folder of the
// machine that runs the console, read once when the main window starts and
// written once when it closes.
//
// File format (console/doc/imcfg_format.md): one line per pair in the order
// of the pairs, `"NAME","Value"` followed by CR LF, in Windows-1252. Names
// compare without regard to letter case. A missing or unreadable file is no
// error: loading keeps the pairs read before the first unreadable line and
// skips a line whose name came before. Saving writes under a temporary name
// and renames, so a failed save leaves the old file whole; it tells the
// user once. Window thread only.
#include "console/shell/ConsoleServices.h"
#include "console/shell/ObjectModel.h"

#include <QString>
#include <functional>
#include <utility>
#include <vector>

namespace console {

inline const QString kConfigFileName = QStringLiteral("imcfg.txt");
inline const QString kDisplayTipKey = QStringLiteral("DISPLAY_TIP");
inline const QString kDisplayTutorialKey = QStringLiteral("DISPLAY_TUTORIAL");

// The settings file of the console: the local configuration folder of the
// connection followed by "imcfg.txt".
QString ConfigFilePath(IConnection& connection);

class CConsoleConfig : public IConsoleConfig {
 public:
  // `file_path` names the settings file; it is asked at every load and save
  // (it may throw, which loading ignores and saving reports).
  CConsoleConfig(IConsoleUi& ui, std::function<QString()> file_path);

  void LoadConfig() override;
  void SaveConfig() override;

  // The flags: true when missing or neither "True"/"False" (any case) nor a
  // number; a number is true unless it is 0. Setting one moves its pair to
  // the end.
  bool DisplayTip() const { return Flag(kDisplayTipKey); }
  void SetDisplayTip(bool value) { SetFlag(kDisplayTipKey, value); }
  bool DisplayTutorial() const { return Flag(kDisplayTutorialKey); }
  void SetDisplayTutorial(bool value) { SetFlag(kDisplayTutorialKey, value); }

  const std::vector<std::pair<QString, QString>>& Pairs() const { return pairs_; }

 private:
  bool Flag(const QString& key) const;
  void SetFlag(const QString& key, bool value);

  IConsoleUi& ui_;
  std::function<QString()> file_path_;
  std::vector<std::pair<QString, QString>> pairs_;
};

}  // namespace console
