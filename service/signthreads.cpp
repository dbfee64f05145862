#include "signthreads.h"

#include "servicelog.h"

#include <QElapsedTimer>

#include <cstring>

void registerSignThreadTypes() {
    qRegisterMetaType<ZQPACKET>("ZQPACKET");
    qRegisterMetaType<PenPoint>("PenPoint");
}

void Thread::run() {
    m_bStop = false;
    ZQPACKET packets[16];
    for (;;) {
        // The entry point is read each time: the window clears it only after
        // this thread has been stopped.
        const ZQPacketGetFn get = zqPacketGet;
        QElapsedTimer waited;
        waited.start();
        const int n = get ? get(16, packets, 50) : 0;
        // Without a running signing (pad removed) the SDK answers at once;
        // wait here instead so that the loop does not spin.
        if (n <= 0 && waited.elapsed() < 10) QThread::msleep(20);
        if (m_bStop) return;
        if (n >= 1) {
            for (int i = 0; i < n && i < 16; ++i) emit sendMsg(packets[i]);
            if (m_bStop) return;
        }
    }
}

RedrawThread::RedrawThread(const QByteArray &data) {
    if (!data.isEmpty()) {
        m_nLen = data.size();
        m_pData = new unsigned char[size_t(m_nLen)];
        std::memcpy(m_pData, data.constData(), size_t(m_nLen));
    }
}

RedrawThread::~RedrawThread() { delete[] m_pData; }

void RedrawThread::run() {
    int i = 0;
    while (!m_bStop && i + sourcedata::kRecordSize <= m_nLen) {
        const PenPoint point = sourcedata::recordAt(m_pData + i);
        i += sourcedata::kRecordSize;
        emit sendPoint(point);
        QThread::msleep(5);
    }
    QThread::sleep(1);
    WriteLog("RedrawThread exit", 0);
}
