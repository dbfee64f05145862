// The signing window: the form, its layout step, keys, paint and buttons,
// and the window's construction and teardown. The signing's life lives in
// signflow.cpp, the command table in commands.cpp.
#include "dialog.h"

#include "fprthread.h"
#include "servicelog.h"
#include "signthreads.h"
#include "ui_dialog.h"

#include <QCloseEvent>
#include <QFont>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QThread>

// ---- construction -----------------------------------------------------------

Dialog::Dialog(QWidget* parent) : QDialog(parent), ui(new Ui_Dialog) {
  ui->setupUi(this);
  resetParam();
  // A failure is only logged: every command that needs the SDK binds again.
  Loadzqkvo();
  setWindowFlags(windowFlags() | Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  ui->label->installEventFilter(this);
  setWindowTitle(" ");
}

Dialog::~Dialog() {
  WriteLog("~Dialog", 0);
  stopRedraw(-1);
  // The pad may still be open (a signing, or the identity read); it is closed
  // before the SDK goes away so that no SDK or USB thread outlives its code.
  if (m_bOpen || m_devInfo.vid != 0) closeDialog();
  if (m_pThread) {
    // A pen reader that outlasted closeDialog's waits is still inside the
    // SDK: it must end before the SDK is unloaded.
    m_pThread->m_bStop = true;
    m_pThread->wait();
    delete m_pThread;
    m_pThread = nullptr;
  }
  if (m_pFprThread) {
    // A capture outlasting closeDialog's waits is inside a reader library:
    // it ends before the libraries go.
    m_pFprThread->requestStop();
    m_pFprThread->wait();
    delete m_pFprThread;
    m_pFprThread = nullptr;
  }
  m_fprLibs.unload();
  delete ui;
  ui = nullptr;
  unloadSdk();
  if (m_pServer) {
    m_pServer->quitThread();
    for (int i = 0; i < 3 && m_pServer->isRunning(); ++i) QThread::msleep(200);
    m_pServer->quit();
    // Never delete a thread that still runs: its poll step ends within 500 ms.
    m_pServer->wait();
    delete m_pServer;
    m_pServer = nullptr;
  }
  freeImages();
}

// ---- layout -------------------------------------------------------------------

bool Dialog::getSize() {
  const QRect screen = layoutScreen();
  const inkserve::WindowLayout l =
      inkserve::computeLayout({m_settings.nWidth, m_settings.nHeight, m_settings.nOrgX,
                               m_settings.nOrgY, m_settings.nTitleHeight, m_settings.nButtonHeight},
                              screen);
  if (!l.ok) {
    WriteLog("window geometry refused", 0);
    return false;
  }
  m_settings.nWidth = l.width;
  m_settings.nHeight = l.height;
  m_rcWindow = {l.left, l.top, l.right, l.bottom};

  QFont font;
  font.setFamily(QStringLiteral("Ubuntu"));
  if (l.titleFontSize > 0) font.setPointSize(l.titleFontSize);
  font.setWeight(50);
  font.setItalic(false);

  ui->labelTitle->clear();
  if (l.titleLaidOut) {
    ui->labelTitle->setGeometry(l.titleRect);
    ui->labelTitle->setFont(font);
    ui->labelTitle->clear();
    if (!m_settings.m_strTitle.isEmpty()) ui->labelTitle->setText(m_settings.m_strTitle);
    ui->cancelButton->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
    ui->cancelButton->setGeometry(l.closeRect);
  }
  resize(m_settings.nWidth, m_settings.nHeight);
  move(l.left, l.top);
  m_rcInk = l.inkRect;
  m_nInkWidth = l.inkBufWidth;
  m_nInkHeight = l.inkBufHeight;
  ui->label->setGeometry(m_rcInk);
  if (!l.buttons) {
    ui->confirmButton->hide();
    ui->clearButton->hide();
  } else {
    if (l.buttonFontSize > 0) font.setPointSize(l.buttonFontSize);
    ui->confirmButton->show();
    ui->clearButton->show();
    ui->confirmButton->setGeometry(l.confirmRect);
    ui->clearButton->setGeometry(l.clearRect);
    ui->confirmButton->setFont(font);
    ui->clearButton->setFont(font);
  }
  return true;
}

// ---- events -------------------------------------------------------------------

bool Dialog::eventFilter(QObject* obj, QEvent* event) {
  if (ui && obj == ui->label && event->type() == QEvent::Paint) {
    QPainter painter(ui->label);
    // Only the area asked for: a pen packet repaints just what it inked.
    if (m_pImage) {
      const QRect area = static_cast<QPaintEvent*>(event)->rect().intersected(m_pImage->rect());
      painter.drawImage(area.topLeft(), *m_pImage, area);
    }
    if (Fprimg) painter.drawImage(QRectF(m_rcFinger), *Fprimg, QRectF(0, 0, 256.0, 360.0));
    painter.end();
  }
  return QObject::eventFilter(obj, event);
}

// The window image is drawn at the ink area's origin: what was copied is
// repainted there and nowhere else.
void Dialog::showInk() {
  const QRect r = copyInkToWindow();
  if (!r.isEmpty()) ui->label->update(r);
}

void Dialog::paintEvent(QPaintEvent*) {}

void Dialog::resizeEvent(QResizeEvent*) { update(); }

void Dialog::keyPressEvent(QKeyEvent* event) {
  // A dialog would close on Escape; the signing ends only by its own ways.
  if (event->key() == Qt::Key_Escape) return;
  QDialog::keyPressEvent(event);
}

void Dialog::closeEvent(QCloseEvent* event) {
  endSign(2);
  event->accept();
}

void Dialog::on_clearButton_clicked() { clearSign(); }
void Dialog::on_confirmButton_clicked() { endSign(0); }
void Dialog::on_cancelButton_clicked() { endSign(2); }

// ---- screen ------------------------------------------------------------------

QRect Dialog::layoutScreen() const {
  QList<QRect> screens;
  int primary = 0;
  const auto all = QGuiApplication::screens();
  for (int i = 0; i < all.size(); ++i) {
    screens.append(all[i]->geometry());
    if (all[i] == QGuiApplication::primaryScreen()) primary = i;
  }
  return inkserve::chooseScreen(screens, primary);
}
