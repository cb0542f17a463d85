/*
 * Serves the unsubscribe pages and the journal's feed over libmicrohttpd. The library calls
 * onRequest several times per request, and a Request kept in its state pointer carries the
 * progress between calls until onCompleted deletes it. The first call goes to route, which settles
 * the answer from the address and headers or prepares to read a form; later calls send that answer
 * or feed the body, and finishPost writes the journal. Requests run on a pool of threads, so what
 * they share is unchanging, atomic or locked by its own class.
 */
#include "server.h"

#include "pages.h"

#include <common/webtoken.h>

#include <QDateTime>

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <stdexcept>

namespace unsubscribe {

namespace {

// send() compares an answer's type with this text to decide on the page policy header, so pages
// should use this constant.
constexpr const char *kHtml = "text/html; charset=utf-8";

enum class Kind { Page, OneClick, Other };

// The body is copied into the response, so the Answer may be a temporary. HTML gets a policy that
// lets in the inline style and a form posting to its own origin, and nothing else.
int send(MHD_Connection *connection, const Answer &a)
{
    MHD_Response *r = MHD_create_response_from_buffer(static_cast<std::size_t>(a.body.size()),
                                                      const_cast<char *>(a.body.constData()), MHD_RESPMEM_MUST_COPY);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, a.type);
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    if (std::strcmp(a.type, kHtml) == 0)
        MHD_add_response_header(r, "Content-Security-Policy",
                                "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
    if (a.status == MHD_HTTP_TOO_MANY_REQUESTS)
        MHD_add_response_header(r, MHD_HTTP_HEADER_RETRY_AFTER, "60");
    if (a.status == MHD_HTTP_UNAUTHORIZED)
        MHD_add_response_header(r, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
    const MHD_Result rc = MHD_queue_response(connection, a.status, r);
    // Drops this function's reference; a queued response is kept alive by the connection until it
    // is sent.
    MHD_destroy_response(r);
    return rc;
}

Answer notFound()
{
    return {MHD_HTTP_NOT_FOUND, pages::notFound(), kHtml};
}

// An absent header gives a null array, which callers see as empty.
QByteArray header(MHD_Connection *connection, const char *name)
{
    return QByteArray(MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name));
}

// Empty when the library gives no address; the journal then stores NULL for the client.
QByteArray peerOf(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr *sa = info->client_addr;
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text, sizeof text);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, text, sizeof text);
    return QByteArray(text);
}

bool isAddress(const QByteArray &text)
{
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.constData(), buffer) == 1 || inet_pton(AF_INET6, text.constData(), buffer) == 1;
}

// An empty secret never matches.
bool sameSecret(const QByteArray &a, const QByteArray &b)
{
    // The check for empty comes first, so two empty values do not count as equal.
    return !a.isEmpty() && common::sameBytes(a, b);
}

// A non-negative decimal of at most 18 digits; -1 otherwise.
qint64 cursorOf(const QByteArray &text)
{
    // Eighteen digits stay below the largest qint64, about 9.2e18, so the sum below cannot
    // overflow. The text "12a" gives -1, and so does an empty one.
    if (text.isEmpty() || text.size() > 18)
        return -1;
    qint64 n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

QByteArray jsonString(const QByteArray &text)
{
    // Tokens and times are plain ASCII by construction; anything else is escaped.
    QByteArray out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            out += "\\u00" + QByteArray::number(static_cast<unsigned char>(c), 16).rightJustified(2, '0');
        else
            out += c;
    }
    return out + '"';
}

} // namespace

// What is known of one request between the library's calls. It is owned through the state pointer
// and used by one call at a time, so it has no lock.
struct Server::Request {
    Kind kind = Kind::Other;
    QByteArray token;
    QByteArray client;
    MHD_PostProcessor *post = nullptr;
    qsizetype bodyBytes = 0;
    bool tooLarge = false;
    bool oneClick = false;
    QByteArray field; // the List-Unsubscribe value as it arrives, bounded
    // The answer of a request without a body, sent at the next call: answered at the first one, MHD
    // would close the connection after it.
    std::optional<Answer> early;

    // Destroying the processor may still call onField, which works here because the members live
    // until this body ends.
    ~Request()
    {
        if (post)
            MHD_destroy_post_processor(post);
    }

    // A value may come in pieces, so the comparison is made again after each: "One-" is no match,
    // and "Click" at offset 4 completes it. Offset 0 starts a value, so a repeated field replaces
    // the earlier one.
    static MHD_Result onField(void *cls, MHD_ValueKind, const char *key, const char *, const char *, const char *,
                              const char *data, uint64_t offset, std::size_t size)
    {
        auto *r = static_cast<Request *>(cls);
        if (std::strcmp(key, "List-Unsubscribe") != 0)
            return MHD_YES;
        if (offset == 0)
            r->field.clear();
        if (r->field.size() + static_cast<qsizetype>(size) <= 32)
            r->field.append(data, static_cast<qsizetype>(size));
        r->oneClick = r->field == "One-Click";
        return MHD_YES;
    }
};

// Keeps copies of the options, keys and secret but a reference to the journal, which must outlive
// the server.
Server::Server(const Config &config, QMap<int, QByteArray> webKeys, QByteArray secret, Journal &journal)
    : m_config(config), m_webKeys(std::move(webKeys)), m_secret(std::move(secret)), m_journal(journal),
      m_rate(config.perClientPerMinute, config.globalPerSecond)
{
}

Server::~Server()
{
    stop();
}

// Proxies append the address they saw, so the last entry is the nearest proxy's word and the
// earlier ones may be whatever the sender wrote. With "A, B" the result is B if it parses as an
// address, else the peer. Without a comma, lastIndexOf gives -1 and the whole header is taken.
QByteArray Server::clientOf(const QByteArray &peer, const QByteArray &forwardedFor)
{
    if (peer != "127.0.0.1" || forwardedFor.isEmpty())
        return peer;
    const QByteArray last = forwardedFor.mid(forwardedFor.lastIndexOf(',') + 1).trimmed();
    return last.size() < INET6_ADDRSTRLEN && isAddress(last) ? last : peer;
}

int Server::start()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_config.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The options are variadic, so each number is cast to the exact type the library reads; a
    // wrong width would garble those after it. Binding to the loopback address keeps other
    // machines from connecting directly.
    m_daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG, static_cast<uint16_t>(m_config.port), nullptr, nullptr,
        reinterpret_cast<MHD_AccessHandlerCallback>(&Server::onRequest), this,
        MHD_OPTION_SOCK_ADDR, &address,
        MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(m_config.threads),
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(m_config.maxConnections),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(m_config.idleSeconds),
        // The request line and the headers must fit in a connection's memory, or the request is refused.
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kMaxHeaderBytes + 4096,
        MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u,
        MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<MHD_RequestCompletedCallback>(&Server::onCompleted), this,
        MHD_OPTION_END);
    if (!m_daemon)
        throw std::runtime_error("não foi possível ouvir em 127.0.0.1:" + std::to_string(m_config.port));
    // With port 0 the system picks one, and this is how the caller learns it.
    const MHD_DaemonInfo *info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
    blankOldClientsWhenDue();
    return info ? info->port : m_config.port;
}

// May be called twice: the destructor calls it again after main has, and finds the pointer null.
// Stopping joins the library's threads, so no handler uses the server afterwards.
void Server::stop()
{
    if (m_daemon)
        MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
}

// The token names its key by id, so several keys can be valid at once. Text that does not parse,
// an unknown id and a failed check all give the same false.
bool Server::verifies(const QByteArray &token) const
{
    const std::optional<common::WebToken> parsed = common::parseWebToken(token);
    if (!parsed)
        return false;
    const auto key = m_webKeys.constFind(parsed->keyId);
    return key != m_webKeys.cend() && common::webTokenVerifies(*parsed, *key);
}

// Runs at start, as the stored time is then 0, and later when a request is kept an hour or more
// after the last run.
void Server::blankOldClientsWhenDue()
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    qint64 last = m_lastBlanking.load();
    // Handlers can get here together. With last at 1000 and now at 4700 both find it due, but the
    // exchange succeeds for one and the other leaves.
    if (now - last < 3600 || !m_lastBlanking.compare_exchange_strong(last, now))
        return;
    try {
        m_journal.blankClientsBefore(Journal::utcDaysAgo(kClientAddressDays));
    } catch (const JournalError &) {
        m_lastBlanking = last; // tried again with the next request
    }
}

// The C callback finds the server in cls and the request in *state. The pointer goes to handle by
// reference because the first call creates the object, and is stored back for the next call and
// for onCompleted.
int Server::onRequest(void *cls, MHD_Connection *connection, const char *url, const char *method, const char *,
                      const char *uploadData, std::size_t *uploadSize, void **state)
{
    auto *request = static_cast<Request *>(*state);
    const int rc = static_cast<Server *>(cls)->handle(connection, QByteArray(url), QByteArray(method), uploadData,
                                                      uploadSize, request);
    *state = request;
    return rc;
}

// Called when a request ends, whether answered or broken off, so this is where the Request is
// freed.
void Server::onCompleted(void *, MHD_Connection *, void **state, int)
{
    delete static_cast<Request *>(*state);
    *state = nullptr;
}

// Takes the calls in order: a null request is the first, then come pieces of the body, then a call
// with no data that asks for the answer.
int Server::handle(MHD_Connection *connection, const QByteArray &url, const QByteArray &method, const char *uploadData,
                   std::size_t *uploadSize, Request *&request)
{
    if (!request)
        return first(connection, url, method, request);
    if (request->early)
        return send(connection, *request->early);
    if (*uploadSize > 0) {
        // Once over the limit, tooLarge stays set and the rest is counted but not parsed. Setting
        // the size to zero tells the library the piece was taken; otherwise it would offer the
        // bytes again. The 413 waits for the last call.
        request->bodyBytes += static_cast<qsizetype>(*uploadSize);
        if (request->bodyBytes > kMaxBodyBytes)
            request->tooLarge = true;
        else if (request->post)
            MHD_post_process(request->post, uploadData, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    }
    if (request->kind == Kind::OneClick)
        return finishPost(connection, *request);
    return MHD_NO;
}

int Server::first(MHD_Connection *connection, const QByteArray &url, const QByteArray &method, Request *&request)
{
    request = new Request;
    return route(connection, url, method, request);
}

// Either header announces a body. Without one, the answer is stored and handle sends it at the
// next call.
int Server::reply(MHD_Connection *connection, Request &request, const Answer &answer)
{
    const bool body = !header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH).isEmpty()
                      || !header(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING).isEmpty();
    if (body)
        return send(connection, answer); // and the connection closes unread
    request.early = answer;
    return MHD_YES;
}

// The rate comes first, so unknown addresses, /saude and the API are charged too. The length is
// checked before the token is parsed, and the token before a body is read. A wrong token and an
// unknown path get the same 404, so the answer does not tell them apart.
int Server::route(MHD_Connection *connection, const QByteArray &url, const QByteArray &method, Request *request)
{
    request->client = clientOf(peerOf(connection), header(connection, "X-Forwarded-For"));
    if (!m_rate.allow(request->client.toStdString()))
        return reply(connection, *request, {MHD_HTTP_TOO_MANY_REQUESTS, pages::tooMany(), kHtml});
    // HEAD takes the same path as GET; the library leaves the body out.
    const bool get = method == MHD_HTTP_METHOD_GET || method == MHD_HTTP_METHOD_HEAD;
    if (url.size() > kMaxPathBytes)
        return reply(connection, *request, {MHD_HTTP_URI_TOO_LONG, pages::badRequest(), kHtml});
    if (url == "/saude")
        return reply(connection, *request, get ? Answer{MHD_HTTP_OK, "ok\n", "text/plain; charset=utf-8"} : notFound());
    if (url == "/api/descadastros")
        return reply(connection, *request, get ? api(connection) : notFound());
    if (!url.startsWith("/d/") || !verifies(url.mid(3)))
        return reply(connection, *request, notFound());
    request->token = url.mid(3);
    if (get)
        return reply(connection, *request, {MHD_HTTP_OK, pages::confirmForm(), kHtml});
    if (method != MHD_HTTP_METHOD_POST)
        return reply(connection, *request, notFound());
    bool ok = false;
    // An announced length of 5000 is refused here, before the body arrives. A chunked body
    // announces none, ok stays false, and handle counts the bytes instead.
    const qint64 length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH).toLongLong(&ok);
    if (ok && length > kMaxBodyBytes)
        return reply(connection, *request, {MHD_HTTP_CONTENT_TOO_LARGE, pages::badRequest(), kHtml});
    request->kind = Kind::OneClick;
    request->post = MHD_create_post_processor(connection, 1024, &Request::onField, request);
    // The library gives no processor for a content type that is not one of its two form encodings.
    if (!request->post)
        return reply(connection, *request, {MHD_HTTP_UNSUPPORTED_MEDIA_TYPE, pages::badRequest(), kHtml});
    return MHD_YES;
}

// The processor must go before oneClick is read, since its last value may arrive only then.
int Server::finishPost(MHD_Connection *connection, Request &request)
{
    if (request.tooLarge)
        return send(connection, {MHD_HTTP_CONTENT_TOO_LARGE, pages::badRequest(), kHtml});
    MHD_destroy_post_processor(request.post); // hands over a value still held
    // Cleared so that ~Request does not destroy it a second time.
    request.post = nullptr;
    if (!request.oneClick)
        return send(connection, {MHD_HTTP_BAD_REQUEST, pages::badRequest(), kHtml});
    try {
        // On disk before the answer: a request answered 200 is never lost.
        m_journal.add(request.token, Journal::nowUtc(), request.client);
    } catch (const JournalError &) {
        return send(connection, {MHD_HTTP_SERVICE_UNAVAILABLE, pages::tooMany(), kHtml});
    }
    blankOldClientsWhenDue();
    return send(connection, {MHD_HTTP_OK, pages::done(), kHtml});
}

// The first line carries the journal's identity and each further line one request. The reader
// passes the last id it got as "desde" and asks again until no rows follow.
Answer Server::api(MHD_Connection *connection)
{
    const QByteArray auth = header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
    if (!auth.startsWith("Bearer ") || !sameSecret(auth.mid(7).trimmed(), m_secret))
        return {MHD_HTTP_UNAUTHORIZED, "{\"erro\":\"segredo\"}\n", "application/json"};
    // A missing "desde" is empty and so refused with 400; reading from the start takes an explicit
    // 0.
    const qint64 since = cursorOf(QByteArray(MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "desde")));
    if (since < 0)
        return {MHD_HTTP_BAD_REQUEST, "{\"erro\":\"desde\"}\n", "application/json"};
    QByteArray out = "{\"diario\":" + jsonString(m_journal.identity()) + "}\n";
    try {
        for (const JournalEntry &e : m_journal.after(since, kApiPageRows))
            out += "{\"id\":" + QByteArray::number(e.id) + ",\"token\":" + jsonString(e.token) +
                   ",\"recebido_em\":" + jsonString(e.receivedAt) + "}\n";
    } catch (const JournalError &) {
        // The lines gathered so far are dropped, so a reader never takes a partial page for a
        // whole one.
        return {MHD_HTTP_SERVICE_UNAVAILABLE, "{\"erro\":\"diario\"}\n", "application/json"};
    }
    return {MHD_HTTP_OK, out, "application/x-ndjson"};
}

} // namespace unsubscribe
