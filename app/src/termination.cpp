/*
 * Carries a termination signal from its handler to the event loop through a socket pair: the
 * handler writes one byte, a notifier on the other end wakes up and the installed callback runs as
 * ordinary code. A separate flag remembers the request, and abandonIfTerminating turns it into an
 * exception. The callback, not the handler, has to set that flag.
 */
#include "termination.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// A signal handler gets no context argument, so the descriptor is global; one installation at a
// time can own it.
int g_writeFd = -1;

extern "C" void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_writeFd, &byte, 1);
}

bool g_terminationRequested = false;

} // namespace

void requestTermination()
{
    g_terminationRequested = true;
    QApplication::closeAllWindows();
    QCoreApplication::quit();
}

void markTerminationRequested()
{
    g_terminationRequested = true;
}

void clearTerminationRequest()
{
    g_terminationRequested = false;
}

bool terminationRequested()
{
    return g_terminationRequested;
}

void abandonIfTerminating()
{
    if (g_terminationRequested)
        throw OperationAbandoned{};
}

struct TerminationSignals::Impl {
    // The handler writes to fds[0], the notifier watches fds[1].
    int fds[2] = {-1, -1};
    struct sigaction previous[std::size(kSignals)] = {};
    std::unique_ptr<QSocketNotifier> notifier;
    std::function<void()> onSignal;
};

TerminationSignals::TerminationSignals(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

std::unique_ptr<TerminationSignals> TerminationSignals::install(std::function<void()> onSignal)
{
    auto impl = std::make_unique<Impl>();
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, impl->fds) != 0)
        return nullptr;
    impl->onSignal = std::move(onSignal);
    g_writeFd = impl->fds[0];
    // The lambda keeps the bare address because impl is moved away below; the Impl itself stays
    // where it is.
    Impl *raw = impl.get();
    impl->notifier = std::make_unique<QSocketNotifier>(impl->fds[1], QSocketNotifier::Read);
    QObject::connect(impl->notifier.get(), &QSocketNotifier::activated, [raw] {
        char buffer[16];
        // Empties the socket, so several quick signals give one call. Being non-blocking, read
        // ends the loop once nothing is left.
        while (::read(raw->fds[1], buffer, sizeof buffer) > 0) {
        }
        raw->onSignal();
    });

    // The handlers go in last, when the socket and notifier are ready.
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &action, &impl->previous[i]);
    return std::unique_ptr<TerminationSignals>(new TerminationSignals(std::move(impl)));
}

TerminationSignals::~TerminationSignals()
{
    // Restored first, so that no signal writes to a closed descriptor; the notifier goes before
    // the descriptor it watches.
    for (size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &m_impl->previous[i], nullptr);
    m_impl->notifier.reset();
    g_writeFd = -1;
    ::close(m_impl->fds[0]);
    ::close(m_impl->fds[1]);
}
