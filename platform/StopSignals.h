#pragma once

#include <QObject>

class QSocketNotifier;

// The requests to stop that a process gets from outside (SIGTERM from a scheduler, SIGINT from
// Ctrl+C, SIGHUP when its terminal goes) become the Qt signal Received, delivered wherever
// events run: in the event loop and inside every wait of the mail engine. While an object
// lives, SIGPIPE is ignored as well, so that output to a reader that went away is a failed
// write and not the end of the process. One object at a time; its destruction puts the
// default actions back.
class StopSignals : public QObject {
    Q_OBJECT
public:
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // False when the signals could not be taken over (they keep their default actions).
    bool ok() const { return m_notifier != nullptr; }

signals:
    void Received(int signalNumber);

private:
    void readPipe();

    QSocketNotifier* m_notifier = nullptr;
};
