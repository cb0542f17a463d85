#pragma once

#include "config.h"
#include "journal.h"
#include "ratelimit.h"

#include <QByteArray>
#include <QMap>

#include <atomic>
#include <memory>

struct MHD_Daemon;
struct MHD_Connection;

namespace unsubscribe {

struct Answer {
    unsigned status;
    QByteArray body;
    const char *type;
};

// What a request may be at most: its path, its header block with the request line, and its body.
constexpr qsizetype kMaxPathBytes = 200;
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
constexpr qsizetype kMaxBodyBytes = 4 * 1024;
// The journal's requests served per answer of /api/descadastros; the reader asks again for more.
constexpr int kApiPageRows = 5000;
// The client's address is kept this long, then blanked.
constexpr int kClientAddressDays = 30;

// The HTTP service on 127.0.0.1: POST /d/<token> (one click), GET /d/<token> (the page with its
// button), GET /saude, GET /api/descadastros?desde=<id> (bearer secret). Everything else is 404.
class Server {
public:
    Server(const Config &config, QMap<int, QByteArray> webKeys, QByteArray secret, Journal &journal);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Starts listening; throws std::runtime_error when it cannot. Returns the port bound.
    int start();
    void stop();

    // Whom a request comes from: the last address of X-Forwarded-For when the peer is the proxy on
    // 127.0.0.1 and the header holds an address, else the peer.
    static QByteArray clientOf(const QByteArray &peer, const QByteArray &forwardedFor);

private:
    struct Request;
    static int onRequest(void *cls, MHD_Connection *connection, const char *url, const char *method,
                         const char *version, const char *uploadData, std::size_t *uploadSize, void **state);
    static void onCompleted(void *cls, MHD_Connection *connection, void **state, int why);
    int handle(MHD_Connection *connection, const QByteArray &url, const QByteArray &method, const char *uploadData,
               std::size_t *uploadSize, Request *&request);
    int first(MHD_Connection *connection, const QByteArray &url, const QByteArray &method, Request *&request);
    int route(MHD_Connection *connection, const QByteArray &url, const QByteArray &method, Request *request);
    int reply(MHD_Connection *connection, Request &request, const Answer &answer);
    int finishPost(MHD_Connection *connection, Request &request);
    Answer api(MHD_Connection *connection);
    bool verifies(const QByteArray &token) const;
    void blankOldClientsWhenDue();

    Config m_config;
    QMap<int, QByteArray> m_webKeys;
    QByteArray m_secret;
    Journal &m_journal;
    RateLimit m_rate;
    MHD_Daemon *m_daemon = nullptr;
    std::atomic<qint64> m_lastBlanking{0};
};

} // namespace unsubscribe
