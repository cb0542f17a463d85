#pragma once

#include <store/sideread.h>

#include <QList>
#include <QObject>
#include <QVariant>

#include <exception>

namespace store {

// The city and state pickers' lists. Their queries read every contact, a minute on a large base, so
// they run on a connection and a thread of their own while the window shows and works.
class PickerLists : public QObject {
    Q_OBJECT
public:
    explicit PickerLists(QObject *parent = nullptr);

    // Reads both lists over a new connection with these parameters; a read still running is stopped.
    void start(const ConnectionParams &params);
    // Until the lists, or the failure, are delivered.
    bool isLoading() const { return m_read.isRunning(); }
    // Asks the server to end the read and waits for its thread; nothing is delivered.
    void stop() noexcept;
    // Waits for the read to end and delivers what it read, or its failure, now.
    void finish();

signals:
    void loaded(const QList<QVariant> &cities, const QList<QVariant> &states);
    void failed(std::exception_ptr error);

private:
    void deliver(quint64 generation);

    QList<QVariant> m_cities;
    QList<QVariant> m_states;
    quint64 m_generation = 0;
    // Last, so its thread ends before the lists it fills go.
    SideRead m_read;
};

} // namespace store
