/*
 * Reads the distinct cities and states on a side thread and hands them over by signal. That thread
 * writes the lists, and they are used here after the join. Its end is queued to this object's
 * thread, while finish delivers at once, waiting for the read if needed.
 */
#include <store/pickerlists.h>

#include <store/contactstore.h>

namespace store {

PickerLists::PickerLists(QObject *parent) : QObject(parent) {}

void PickerLists::start(const ConnectionParams &params)
{
    m_read.stop();
    m_cities.clear();
    m_states.clear();
    // Numbers each read, so that a queued end can be matched to its own.
    const quint64 generation = ++m_generation;
    m_read.start(
        params,
        [this](Database &db) {
            m_cities = distinctCities(db);
            m_states = distinctStates(db);
        },
        [this, generation] { QMetaObject::invokeMethod(this, [this, generation] { deliver(generation); }, Qt::QueuedConnection); });
}

void PickerLists::deliver(quint64 generation)
{
    // The word of a read that was stopped, and perhaps followed by another, comes late.
    if (generation != m_generation || !m_read.isRunning())
        return;
    if (std::exception_ptr error = m_read.join())
        emit failed(error);
    else
        emit loaded(m_cities, m_states);
}

void PickerLists::finish()
{
    deliver(m_generation);
}

void PickerLists::stop() noexcept
{
    m_read.stop();
}

} // namespace store
