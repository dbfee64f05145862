#include "dialog.h"

#include "servicelog.h"

#include <QThread>

namespace {
constexpr const char *kHeadTag = "VADudEzur";
constexpr std::size_t kMaxLoggedCommand = 120;
}

Dialog::Dialog(QWidget *parent) : QDialog(parent)
{
    setWindowFlags(windowFlags() | Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setWindowTitle(" ");
}

Dialog::~Dialog()
{
    WriteLog("~Dialog", 0);
    if (m_pServer) {
        m_pServer->quitThread();
        for (int i = 0; i < 3 && m_pServer->isRunning(); ++i)
            QThread::msleep(200);
        m_pServer->quit();
        // Never delete a thread that still runs: its poll step ends within 500 ms.
        m_pServer->wait();
        delete m_pServer;
        m_pServer = nullptr;
    }
}

int Dialog::CreateListen(char *, int)
{
    m_pServer = new HTTPServiceThread();
    m_pServer->setHeadTag(kHeadTag);
    // Connected before the thread starts so that no early request is lost.
    connect(m_pServer, &HTTPServiceThread::sendHttpProcessCmd, this, &Dialog::getHttpProcessCmd,
            Qt::AutoConnection);
    m_pServer->start(QThread::InheritPriority);

    for (int i = 0; i < 6 && !m_pServer->isListening(); ++i)
        QThread::usleep(170000);
    if (m_pServer->isListening())
        return 1;

    for (int i = 0; i < 3 && m_pServer->isRunning(); ++i)
        QThread::usleep(200000);
    m_pServer->quitThread();
    m_pServer->wait();
    delete m_pServer;
    m_pServer = nullptr;
    return 0;
}

void Dialog::getHttpProcessCmd(long fdclient, QVariant params)
{
    if (fdclient <= 0)
        return;
    if (!m_mutex.tryLock())
        return;
    HttpDataInfo info = params.value<HttpDataInfo>();
    if (info.command == "close") {
        // A closed connection can no longer be the target of a reply.
        if (m_nClient == fdclient)
            m_nClient = -1;
        m_mutex.unlock();
        return;
    }
    m_nClient = fdclient;
    WriteLog("\t @@@@@" + info.command.substr(0, kMaxLoggedCommand), 0);

    if (info.command == "ZQGetOS")
        m_pServer->sendMessage("ZQGetOS", fdclient, 0, "\"message\":\"os:linux\"");
    else
        m_pServer->sendMessage(info.command, fdclient, -1, "\"message\":\"no function\"");
    m_mutex.unlock();
}
