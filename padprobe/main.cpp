/*
 * Installs the log handler before Qt starts, then shows the main window as a dialog.
 */
#include <QApplication>

#include "mainwindow.h"
#include "pplog.h"

int main(int argc, char* argv[]) {
  qInstallMessageHandler(padprobe::LogMsgOutput);
  QApplication app(argc, argv);
  padprobe::ReSetLog();
  padprobe::MainWindow w;
  w.setWindowFlags(Qt::Dialog);
  w.show();
  return app.exec();
}
