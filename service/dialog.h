// The signing window. For now it carries the web server and answers the
// commands that need no pad; the signing itself is added on top of it.
#ifndef INKSERVE_DIALOG_H
#define INKSERVE_DIALOG_H

#include "httpservice.h"

#include <QDialog>
#include <QMutex>
#include <QVariant>

class Dialog : public QDialog {
    Q_OBJECT
public:
    explicit Dialog(QWidget *parent = nullptr);
    ~Dialog() override;

    // Starts the web server thread and waits for its listener; 1 when it
    // listens, 0 when it could not. Both arguments are unused.
    int CreateListen(char *, int);

    HTTPServiceThread *server() const { return m_pServer; }

public slots:
    void getHttpProcessCmd(long fdclient, QVariant params);

private:
    HTTPServiceThread *m_pServer = nullptr;
    QMutex m_mutex;
    long m_nClient = -1;
};

#endif
