// The system's save dialog on GTK (GtkFileChooserNative: the desktop portal's
// dialog where one runs, GTK's own otherwise).
//
//   GtkSaveDialog dialog("导出诊断");
//   Result<std::string> path = dialog.Choose(request);   // from a worker
//
// Choose shows the dialog on the main thread through the default main
// context and blocks its caller until the user answers; never call it on the
// main thread. Safe for concurrent use: the dialogs then come one by one.
#pragma once

#include <string>

#include "shell/hooks/controller_hooks.h"

namespace kestrune {

class GtkSaveDialog final : public SaveDialog {
 public:
  explicit GtkSaveDialog(std::string title);
  [[nodiscard]] Result<std::string> Choose(const SaveRequest& request) override;

 private:
  const std::string title_;
};

}  // namespace kestrune
