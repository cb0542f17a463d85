/*
 * Asks DNS about many domains at once on the calling thread, over one c-ares channel. lookUp opens
 * queries up to the limit and then waits in short turns; during a wait c-ares calls back into
 * settle, which either asks the domain's next question or tells its answer and frees a place. The
 * count of open lookups links the two sides: lookUp raises it, settle and done lower it, and the
 * loop ends when it reaches zero with no domain left. A resolver serves one lookUp at a time,
 * since that count, the queue and the callback are its shared state.
 */
#include <addresscheck/resolver.h>

#include <common/error.h>

#include <ares.h>
#include <optional>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <deque>
#include <mutex>

using namespace Qt::StringLiterals;

namespace addresscheck {

bool acceptsNoMail(DomainVerdict verdict)
{
    // Unverified is left out, so a failed server is never taken for a refusal.
    return verdict == DomainVerdict::NullMx || verdict == DomainVerdict::NoSuchDomain ||
           verdict == DomainVerdict::NoRecords;
}

bool isConfirmed(DomainVerdict verdict)
{
    return verdict != DomainVerdict::Unverified;
}

DomainVerdict verdictFromLetter(QChar letter)
{
    switch (letter.unicode()) {
    case 'M': return DomainVerdict::MailServers;
    case 'A': return DomainVerdict::AddressOnly;
    case 'N': return DomainVerdict::NullMx;
    case 'X': return DomainVerdict::NoSuchDomain;
    case 'V': return DomainVerdict::NoRecords;
    default: return DomainVerdict::Unverified;
    }
}

namespace {

constexpr std::chrono::milliseconds kLongestWait{20};

// The MX records of an answer: the preferred server, or "" when the only one is the null MX.
std::optional<QString> preferredExchange(const unsigned char *abuf, int alen)
{
    ares_mx_reply *list = nullptr;
    if (ares_parse_mx_reply(abuf, alen, &list) != ARES_SUCCESS)
        return std::nullopt;
    std::optional<QString> best;
    // Above 65535, the highest priority an MX record can carry, so the first server named is
    // always taken.
    int bestPriority = 1 << 17;
    bool anyNull = false;
    for (const ares_mx_reply *r = list; r; r = r->next) {
        const QString host = QString::fromLatin1(r->host);
        if (host.isEmpty() || host == u"."_s) {
            anyNull = true;
            continue;
        }
        // The lowest number is preferred; among equals the first in the answer stays.
        if (r->priority < bestPriority) {
            bestPriority = r->priority;
            best = host;
        }
    }
    // The list belongs to c-ares and needs its own release function. The host names have been
    // copied into QStrings by now.
    ares_free_data(list);
    // A null MX beside a real server is ignored. No usable record at all gives nullopt, which
    // settle treats as an answer without MX.
    if (!best && anyNull)
        return QString();
    return best;
}

} // namespace

struct DomainResolver::Impl {
    ResolverSettings settings;
    ares_channel channel = nullptr;

    // One domain's way through its questions: MX, then A, then AAAA.
    struct Lookup {
        // The C callback receives a single pointer, so each lookup carries the way back to its
        // resolver.
        Impl *owner = nullptr;
        QString domain;
        int step = 0;
    };
    std::deque<Lookup> lookups; // stable addresses while the queries hold them
    const Answered *answered = nullptr;
    int open = 0;

    static void answer(void *arg, int status, int /*timeouts*/, unsigned char *abuf, int alen)
    {
        auto *l = static_cast<Lookup *>(arg);
        l->owner->settle(*l, status, abuf, alen);
    }

    void ask(Lookup &l)
    {
        static constexpr int kTypes[] = {ns_t_mx, ns_t_a, ns_t_aaaa};
        const QByteArray name = l.domain.toLatin1();
        // The callback may run before this returns, when c-ares can settle the query at once. The
        // lookup must therefore be complete, and counted in open, before ask is called.
        ares_query(channel, name.constData(), ns_c_in, kTypes[l.step], &Impl::answer, &l);
    }

    void done(Lookup &l, DomainAnswer a)
    {
        // The place is freed first; lookUp fills it on its next turn. The caller's function runs
        // inside c-ares's processing.
        --open;
        (*answered)(l.domain, a);
    }

    void settle(Lookup &l, int status, const unsigned char *abuf, int alen)
    {
        // Sent for queries ended by ares_cancel or ares_destroy: the lookup is closed without
        // telling an answer.
        if (status == ARES_ECANCELLED || status == ARES_EDESTRUCTION) {
            --open;
            return;
        }
        // The name itself does not exist, whatever the record type, so the other questions are not
        // asked.
        if (status == ARES_ENOTFOUND)
            return done(l, {DomainVerdict::NoSuchDomain, {}});
        if (status == ARES_SUCCESS && l.step == 0) {
            if (const std::optional<QString> mx = preferredExchange(abuf, alen))
                return done(l, {mx->isEmpty() ? DomainVerdict::NullMx : DomainVerdict::MailServers, *mx});
            status = ARES_ENODATA; // an answer of other records (a CNAME alone)
        }
        // Only steps 1 and 2 get here, as a success at step 0 has returned or become ARES_ENODATA
        // above. The address itself is not needed.
        if (status == ARES_SUCCESS)
            return done(l, {DomainVerdict::AddressOnly, {}});
        // A domain with only an AAAA record gets here twice, at steps 0 and 1, and then succeeds
        // at step 2 as AddressOnly. open does not change between the questions: it is still the
        // same lookup.
        if (status == ARES_ENODATA) {
            if (l.step == 2)
                return done(l, {DomainVerdict::NoRecords, {}});
            ++l.step;
            return ask(l);
        }
        // Any other status, at any step, ends the lookup unconfirmed; the remaining questions are
        // not asked.
        done(l, {DomainVerdict::Unverified, QString::fromUtf8(ares_strerror(status))});
    }

    // Waits for any socket of the channel, at most until its next time-out or kLongestWait.
    void wait()
    {
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
        std::vector<pollfd> fds;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i))
                events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i))
                events |= POLLOUT;
            if (events)
                fds.push_back({socks[i], events, 0});
        }
        timeval longest{0, static_cast<suseconds_t>(std::chrono::microseconds(kLongestWait).count())};
        timeval tv{};
        const timeval *t = ares_timeout(channel, &longest, &tv);
        // Rounded up: 300 microseconds left give 1 ms. Rounding down would give 0 and make the
        // loop spin until the time-out falls due.
        const int ms = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
        // With no socket to watch, poll just sleeps for the time given.
        if (poll(fds.data(), fds.size(), ms) > 0) {
            for (const pollfd &p : fds) {
                if (p.revents == 0)
                    continue;
                // An error or hang-up is handed over as readable, so that c-ares reads the socket
                // and meets the failure itself.
                const bool in = p.revents & (POLLIN | POLLERR | POLLHUP);
                ares_process_fd(channel, in ? p.fd : ARES_SOCKET_BAD, (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
            }
        }
        // Needed on each turn, even when no socket is ready: a query whose server stays silent
        // ends only through this call, and lookUp would otherwise wait for it forever.
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD); // the time-outs due
    }
};

namespace {

// The server list as c-ares takes it, "192.0.2.1:53" or "[2001:db8::1]:53".
QByteArray serverCsv(const QString &server)
{
    const QByteArray ip = server.trimmed().toLatin1();
    in_addr a4{};
    in6_addr a6{};
    // inet_pton takes bare addresses only, so a host name or an address with a port already
    // attached ends in the error below.
    if (inet_pton(AF_INET, ip.constData(), &a4) == 1)
        return ip + ":53";
    if (inet_pton(AF_INET6, ip.constData(), &a6) == 1)
        return "[" + ip + "]:53";
    throw common::Error(u"DnsServidor: \"%1\" não é um endereço IP (o servidor de DNS, na porta 53)"_s.arg(server));
}

} // namespace

DomainResolver::DomainResolver(const ResolverSettings &settings) : m(std::make_unique<Impl>())
{
    static std::once_flag initialised;
    // The library's initialisation is for the whole process, so all resolvers share this one.
    std::call_once(initialised, [] { ares_library_init(ARES_LIB_INIT_ALL); });
    m->settings = settings;
    // Checked before the channel exists, so that a throw here leaves nothing to release.
    const QByteArray csv = settings.server.trimmed().isEmpty() ? QByteArray() : serverCsv(settings.server);
    ares_options options{};
    options.timeout = static_cast<int>(settings.timeout.count());
    // One try, so the time-out is not multiplied by repeats. It applies to each question, and a
    // domain may need three.
    options.tries = 1;
    // Keeps the system's search domains from being appended to a name.
    options.flags = ARES_FLAG_NOSEARCH;
    const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS;
    const int status = ares_init_options(&m->channel, &options, mask);
    if (status != ARES_SUCCESS)
        throw common::Error(u"Não foi possível preparar as consultas de DNS:\n%1"_s.arg(QString::fromUtf8(ares_strerror(status))));
    if (!csv.isEmpty() && ares_set_servers_ports_csv(m->channel, csv.constData()) != ARES_SUCCESS) {
        // A constructor that throws gets no destructor call, so the channel is released by hand.
        ares_destroy(m->channel);
        throw common::Error(u"DnsServidor: o servidor de DNS \"%1\" não pôde ser usado"_s.arg(settings.server));
    }
}

DomainResolver::~DomainResolver()
{
    // Queries still open get their callback here, and it reads their Lookup; m, which owns those,
    // is destroyed only after this body.
    ares_destroy(m->channel);
}

bool DomainResolver::lookUp(const QStringList &domains, const Answered &answered,
                            const std::function<bool()> &keepGoing)
{
    // Only the caller's object is pointed to, so it is valid for this call alone.
    m->answered = &answered;
    m->lookups.clear();
    m->open = 0;
    // With zero or less no lookup would ever open, and the loop below would not end.
    const int parallel = std::max(1, m->settings.parallel);
    qsizetype next = 0;
    while (next < domains.size() || m->open > 0) {
        while (m->open < parallel && next < domains.size()) {
            m->lookups.push_back({m.get(), domains[next++], 0});
            // Counted before asking, because ask may answer at once and lower the count.
            ++m->open;
            m->ask(m->lookups.back());
        }
        if (keepGoing && !keepGoing()) {
            // The cancel calls back for each open query with a pointer into lookups, so the queue
            // is cleared only afterwards.
            ares_cancel(m->channel);
            m->lookups.clear();
            return false;
        }
        m->wait();
    }
    m->lookups.clear();
    return true;
}

} // namespace addresscheck
