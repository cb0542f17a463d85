#include <store/pickerlists.h>

#include <store/contactstore.h>

namespace store {

PickerLists::PickerLists(QObject *parent) : QObject(parent) {}

PickerLists::~PickerLists()
{
    stop();
}

void PickerLists::start(const ConnectionParams &params)
{
    stop();
    m_stopAsked = false;
    m_cities.clear();
    m_states.clear();
    m_error = nullptr;
    const quint64 generation = ++m_generation;
    m_thread = std::thread([this, params, generation] {
        keepCallsOfThisThreadUntold();
        try {
            Database db;
            db.setParams(params);
            db.ensureConnection();
            {
                std::lock_guard lock(m_mutex);
                if (m_stopAsked)
                    return;
                m_reading = &db;
            }
            try {
                m_cities = distinctCities(db);
                m_states = distinctStates(db);
            } catch (...) {
                std::lock_guard lock(m_mutex);
                m_reading = nullptr;
                throw;
            }
            std::lock_guard lock(m_mutex);
            m_reading = nullptr;
            // A stop that came as the reads ended would otherwise end the closing commit: nothing was written.
            if (m_stopAsked)
                db.dropPendingCancel();
        } catch (...) {
            m_error = std::current_exception();
        }
        QMetaObject::invokeMethod(this, [this, generation] { deliver(generation); }, Qt::QueuedConnection);
    });
}

void PickerLists::deliver(quint64 generation)
{
    // The word of a read that was stopped, and perhaps followed by another, comes late.
    if (generation != m_generation || !m_thread.joinable())
        return;
    m_thread.join();
    if (m_error)
        emit failed(std::exchange(m_error, nullptr));
    else
        emit loaded(m_cities, m_states);
}

void PickerLists::finish()
{
    deliver(m_generation);
}

void PickerLists::stop() noexcept
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_stopAsked = true;
        if (m_reading)
            m_reading->cancelRunningCall();
    }
    m_thread.join();
}

} // namespace store
