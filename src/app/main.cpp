// Program entry: one window, the Qt event loop, and the library's main-thread
// dispatcher plugged into that loop.
#include <QApplication>

#include "app/main_window.h"
#include "app/qt_dispatcher.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("wpkOpenAI_RealTime"));
  wpk::wpkInstallQtDispatcher();
  int result = 0;
  {
    wpk::TfrmOpenAI_RealTime frmOpenAI_RealTime;
    frmOpenAI_RealTime.show();
    result = QApplication::exec();
  }  // closing the window saves the settings
  wpk::wpkRemoveQtDispatcher();
  return result;
}
