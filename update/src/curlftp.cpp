/*
 * Logs in to an FTP server through libcurl, moves between folders, reads listings and downloads
 * files, with one easy handle run on one multi handle that keeps the connection. connect() has to
 * succeed first; changeDir() then records the folder from which the URLs of later listings and
 * downloads are built. Each step sets its options and goes through tryPerform(), which clears the
 * state of the previous step and runs the polling loop, while libcurl's callbacks fill in replies,
 * bytes and errors. A failed step becomes an FtpError in lastError(); exceptions from onWork and
 * onWait are passed on once libcurl's own frames are left.
 */
#include <update/ftp.h>

#include <QElapsedTimer>
#include <QFile>
#include <QUrl>

#include <curl/curl.h>

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryFile>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

using namespace Qt::StringLiterals;

namespace update {

namespace {

// Progress reaches the window at most this often; the last count of a transfer always does.
constexpr qint64 WorkIntervalMs = 40;
// The longest one poll sleeps, so onWait and the time rules get their turn even while no byte
// moves.
constexpr int PollIntervalMs = 10;

struct Endpoint {
    QString host;
    int port = 21;
};

// Splits at the first colon: " ftp.local:2121 " gives host "ftp.local" and port 2121, and
// "ftp.local" keeps port 21. With a second colon the port is no number and the text is refused.
Endpoint parseHost(const QString &text)
{
    const auto invalid = [&] {
        return FtpError(u"Configuração H_Host: \"%1\" não é um servidor FTP (servidor ou servidor:porta)"_s.arg(text),
                        QString(), 0);
    };
    Endpoint e;
    e.host = text.trimmed();
    const qsizetype colon = e.host.indexOf(u':');
    if (colon >= 0) {
        bool ok = false;
        const QString port = e.host.mid(colon + 1);
        e.port = port.toInt(&ok);
        // The digit test refuses forms toInt() would accept, such as "+21" or a space after the
        // colon.
        if (!ok || port.isEmpty() || !port[0].isDigit() || e.port < 1 || e.port > 65535)
            throw invalid();
        e.host.truncate(colon);
    }
    // The host goes into a URL: anything beyond a plain name or address could change where it leads.
    if (e.host.isEmpty())
        throw invalid();
    for (const QChar c : e.host) {
        const bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                           c == u'.' || c == u'-' || c == u'_';
        if (!plain)
            throw invalid();
    }
    return e;
}

// FTP commands end at a line break, so one inside a user name or password would start another
// command. A zero character would cut the text where it is handed over as a C string.
bool hasLineBreak(const QString &text)
{
    for (const QChar c : text) {
        if (c == u'\r' || c == u'\n' || c == QChar(0))
            return true;
    }
    return false;
}

struct CurlEasyCleanup {
    void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
struct CurlMultiCleanup {
    void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};
struct CurlListFree {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiCleanup>;
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

// A command list set on a handle for one perform: taken off the handle and freed however the
// perform ends, a stop's exception included.
class CurlCommands {
public:
    CurlCommands(CURL *curl, CURLoption option, std::initializer_list<const char *> commands)
        : m_curl(curl), m_option(option)
    {
        for (const char *command : commands) {
            // curl_slist_append() returns the head of the list, or null while the old list stays
            // intact and still owned by m_list. On success ownership is released first, because
            // reset() with the same head would free the list it is about to hold.
            curl_slist *longer = curl_slist_append(m_list.get(), command);
            if (!longer)
                throw std::bad_alloc();
            (void)m_list.release();
            m_list.reset(longer);
        }
        // libcurl keeps this pointer and does not copy the list, so the object must outlive the
        // perform.
        curl_easy_setopt(m_curl, m_option, m_list.get());
    }
    // Touches the handle, so the object must be destroyed before the handle is; the inner block in
    // connect() sees to that.
    ~CurlCommands() { curl_easy_setopt(m_curl, m_option, static_cast<curl_slist *>(nullptr)); }
    CurlCommands(const CurlCommands &) = delete;
    CurlCommands &operator=(const CurlCommands &) = delete;

private:
    CURL *m_curl;
    CURLoption m_option;
    CurlList m_list;
};

// Its address is registered with libcurl as callback data, so it has to stay in place; the
// unique_ptr members and the declared destructor rule out copying and moving.
class CurlFtp final : public Ftp {
public:
    explicit CurlFtp(FtpLimits limits) : m_limits(limits)
    {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }
    // Frees the handles while the buffers and callbacks they point to still exist; members
    // declared after m_curl would otherwise be destroyed before it.
    ~CurlFtp() override { disconnect(); }

    void connect(const FtpSettings &settings) override
    {
        // The old session goes first, so settings refused below leave the client unconnected
        // instead of still attached to the previous server.
        disconnect();
        const Endpoint endpoint = parseHost(settings.host);
        if (hasLineBreak(settings.userName) || hasLineBreak(settings.password))
            throw FtpError(u"Configurações H_UserName e H_Password: não podem conter quebras de linha"_s, QString(), 0);
        m_settings = settings;
        m_baseUrl = u"ftp://%1:%2/"_s.arg(endpoint.host).arg(endpoint.port).toUtf8();
        m_server = u"%1:%2"_s.arg(endpoint.host).arg(endpoint.port);
        m_dir.clear();
        m_mlsd = false;

        m_curl.reset(curl_easy_init());
        m_multi.reset(curl_multi_init());
        if (!m_curl || !m_multi) {
            disconnect();
            throw FtpError(u"FTP: o cliente não pôde ser criado (falta memória?)"_s, QString(), 0);
        }
        setCommonOptions();

        // Logging in and FEAT in one go; a server that does not know FEAT lists with LIST.
        bool ok = false;
        {
            // The leading "*" tells libcurl to carry on when the server refuses the command.
            // Without it a server lacking FEAT would fail the login.
            const CurlCommands feat(m_curl.get(), CURLOPT_QUOTE, {"*FEAT"});
            curl_easy_setopt(m_curl.get(), CURLOPT_NOBODY, 1L);
            // Counting restarts with each connection, so the greeting is final reply 1 and the
            // answer to AUTH TLS is 2, as onReply expects.
            m_inFeat = false;
            m_finalReplies = 0;
            ok = tryPerform(m_baseUrl);
        }
        if (!ok) {
            // "connect" is a marker, not an FTP command: lastError() then names the server alone.
            const FtpError error = lastError(u"connect"_s);
            disconnect();
            throw error;
        }
        // Set last, so a stop thrown out of tryPerform() leaves it false and later steps refuse to
        // run until a new connect().
        m_connected = true;
    }

    bool connected() const override { return m_connected; }

    // Also works with nothing open, since resetting empty pointers does nothing; connect() and the
    // destructor rely on that.
    void disconnect() override
    {
        m_curl.reset();
        m_multi.reset(); // the connection lives here: sends QUIT when it is still up
        m_connected = false;
    }

    void changeDir(const QString &dir) override
    {
        requireConnection();
        // The folder replaces the previous one and is not joined to it: "a" followed by "b" leads
        // to b under the log-in directory, not to a/b.
        m_dir = dir;
        curl_easy_setopt(m_curl.get(), CURLOPT_NOBODY, 1L);
        if (!tryPerform(dirUrl()))
            throw lastError(u"CWD "_s + dir);
    }

    QStringList list() override
    {
        requireConnection();
        const QString command = m_mlsd ? u"MLSD"_s : u"LIST"_s;
        QByteArray listing;
        // The sink refers to local variables. The guard below is declared after them and so clears
        // it before they go, however the function ends.
        m_sink = [&](const char *data, size_t size) {
            if (listing.size() + qint64(size) > m_limits.listingBytes) {
                m_sinkError = u"Servidor FTP %1: a listagem passa de %2 bytes"_s.arg(m_server).arg(m_limits.listingBytes);
                return false;
            }
            listing.append(data, qsizetype(size));
            return true;
        };
        // The handle keeps its options between performs, and log-in and changeDir() leave it set
        // to transfer no body.
        curl_easy_setopt(m_curl.get(), CURLOPT_NOBODY, 0L);
        if (m_mlsd)
            curl_easy_setopt(m_curl.get(), CURLOPT_CUSTOMREQUEST, "MLSD");
        // A text in m_what also switches on the time rules in perform(); log-in and changeDir()
        // leave it empty and depend on libcurl's reply timeouts.
        m_what = u"a listagem de %1"_s.arg(m_dir.isEmpty() ? u"/"_s : m_dir);
        m_deadlineMs = m_settings.listingTime.count();
        const auto reset = qScopeGuard([this] {
            m_deadlineMs = -1;
            m_what.clear();
            curl_easy_setopt(m_curl.get(), CURLOPT_CUSTOMREQUEST, nullptr);
            m_sink = nullptr;
        });
        const bool ok = tryPerform(dirUrl());
        if (!ok)
            throw lastError(command);

        QStringList lines;
        qsizetype from = 0;
        while (from < listing.size()) {
            qsizetype end = listing.indexOf('\n', from);
            if (end < 0)
                end = listing.size();
            // Both CR LF and a bare LF end a line, and the last line needs no ending: "a\r\nb"
            // gives "a" and "b". Empty lines are kept as empty strings.
            qsizetype stop = end;
            if (stop > from && listing[stop - 1] == '\r')
                --stop;
            if (stop - from > m_limits.lineBytes)
                throw FtpError(u"Servidor FTP %1: uma linha da listagem passa de %2 bytes"_s.arg(m_server).arg(m_limits.lineBytes),
                               command, 0);
            lines << QString::fromUtf8(listing.constData() + from, stop - from);
            from = end + 1;
        }
        return lines;
    }

    void retrieve(const QString &name, const QString &localPath, qint64 expectedSize) override
    {
        requireConnection();
        const QString command = u"RETR "_s + name;
        // The bytes go aside; an existing file of the name stays whole until the download is.
        QTemporaryFile file(QFileInfo(localPath).dir().filePath(u".avisora-download-XXXXXX"_s));
        if (!file.open())
            throw FtpError(u"%1: %2"_s.arg(localPath, file.errorString()), command, 0);
        m_sink = [&](const char *data, size_t size) {
            // m_transferred does not yet include this piece, as onData() adds it after the sink
            // has accepted it; hence the sum.
            if (m_transferred + qint64(size) > m_limits.fileBytes) {
                m_sinkError = u"Servidor FTP %1: %2 passa de %3 bytes"_s.arg(m_server, name).arg(m_limits.fileBytes);
                return false;
            }
            if (file.write(data, qint64(size)) != qint64(size)) {
                m_sinkError = u"%1: %2"_s.arg(localPath, file.errorString());
                return false;
            }
            return true;
        };
        curl_easy_setopt(m_curl.get(), CURLOPT_NOBODY, 0L);
        m_what = u"o arquivo %1"_s.arg(name);
        // With no size from the listing there is no deadline at first; slowReason() sets one when
        // the server states the length.
        m_sizeUnknown = expectedSize < 0;
        m_deadlineMs = fileDeadline(expectedSize);
        const auto reset = qScopeGuard([this] {
            m_sink = nullptr;
            m_deadlineMs = -1;
            m_sizeUnknown = false;
            m_what.clear();
        });
        // Percent-encoding keeps characters such as "#", "?" and spaces part of the name instead
        // of URL syntax.
        const bool ok = tryPerform(dirUrl() + QUrl::toPercentEncoding(name));
        if (!ok)
            throw lastError(command);
        // Buffered bytes can still fail to reach the disk, for example when it is full. That must
        // surface before the rename, while the existing file is untouched.
        if (!file.flush())
            throw FtpError(u"%1: %2"_s.arg(localPath, file.errorString()), command, 0);
        // A temporary file is private; the package gets the permissions of any new file of this user.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(file.handle(), 0666 & ~mask);
        file.close();
        // std::rename replaces an existing file, which QFile::rename would refuse to do. The
        // temporary file lies in the same folder, so this is a change of name and not a copy.
        if (std::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(localPath).constData()) != 0)
            throw FtpError(u"%1: %2"_s.arg(localPath, QString::fromLocal8Bit(std::strerror(errno))), command, 0);
        // Until this point each exception leaves automatic removal on, and the destructor deletes
        // the temporary file.
        file.setAutoRemove(false);
    }

private:
    void requireConnection() const
    {
        if (!m_connected)
            throw FtpError(u"FTP: não há conexão com o servidor"_s, QString(), 0);
    }

    // Empty parts are dropped, so "/a b//c/" gives "a%20b/c/" after the base and stays relative to
    // the log-in directory. The final slash makes libcurl treat the URL as a folder.
    QByteArray dirUrl() const
    {
        QByteArray url = m_baseUrl;
        for (const QString &part : m_dir.split(u'/', Qt::SkipEmptyParts))
            url += QUrl::toPercentEncoding(part) + '/';
        return url;
    }

    void setCommonOptions()
    {
        // Set once per connection and kept by the handle for all its performs. libcurl copies
        // string options, so the local byte arrays may go afterwards.
        CURL *c = m_curl.get();
        const QByteArray user = m_settings.userName.toUtf8();
        const QByteArray password = m_settings.password.toUtf8();
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
        curl_easy_setopt(c, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4));
        curl_easy_setopt(c, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(c, CURLOPT_PASSWORD, password.constData());
        // Passive data connections; binary transfers are libcurl's own default for files.
        curl_easy_setopt(c, CURLOPT_FTPPORT, nullptr);
        curl_easy_setopt(c, CURLOPT_TRANSFERTEXT, 0L);
        const long replySeconds = long(m_settings.replyTimeout.count());
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, replySeconds);
        // Limits the wait for a server reply, not the length of a transfer; slowReason() watches
        // over that.
        curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, replySeconds);
        // FTPS whenever the server takes AUTH TLS, with the certificate checked; plain FTP otherwise,
        // unless TLS is required.
        curl_easy_setopt(c, CURLOPT_USE_SSL, long(m_settings.requireTls ? CURLUSESSL_ALL : CURLUSESSL_TRY));
        curl_easy_setopt(c, CURLOPT_FTPSSLAUTH, long(CURLFTPAUTH_TLS));
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!m_settings.caFile.isEmpty())
            curl_easy_setopt(c, CURLOPT_CAINFO, m_settings.caFile.toLocal8Bit().constData());
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
        // libcurl writes to this address without copying, so the buffer has to live as long as the
        // handle.
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, m_errorBuffer);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &CurlFtp::onReply);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlFtp::onData);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CurlFtp::onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    }

    // Returns false when the caller should throw lastError(), and rethrows what onWork or onWait
    // threw. Everything the callbacks gather is cleared first, so an error cannot carry a reply or
    // reason from the step before.
    bool tryPerform(const QByteArray &url)
    {
        m_errorBuffer[0] = 0;
        m_lastReply.clear();
        m_lastReplyCode = 0;
        m_sinkError.clear();
        m_callbackError = nullptr;
        m_transferred = 0;
        m_lastWork = -1;
        m_slowError.clear();
        m_samples.clear();
        m_clock.start();
        curl_easy_setopt(m_curl.get(), CURLOPT_URL, url.constData());
        m_result = perform();
        if (m_callbackError)
            std::rethrow_exception(std::exchange(m_callbackError, nullptr));
        if (!m_slowError.isEmpty())
            m_sinkError = m_slowError;
        // onProgress() skips reports that come too soon, so the final count may be unreported:
        // with 90000 last shown and 100000 received, this call sends the 100000.
        if (m_result == CURLE_OK && m_slowError.isEmpty() && m_transferred > 0 && m_lastWork != m_transferred && onWork)
            onWork(m_transferred);
        // A transfer ended by the time rules leaves m_result at CURLE_OK, because libcurl never
        // reported it done; the reason text has to be tested too.
        return m_result == CURLE_OK && m_slowError.isEmpty();
    }

    // Milliseconds from the start of the transfer, or -1 for no deadline. At the defaults 10 MiB
    // gives 60000 + 10485760 * 1000 / 1024 = 10300000 ms.
    qint64 fileDeadline(qint64 size) const
    {
        if (size < 0 || m_settings.lowSpeedBytes <= 0)
            return -1;
        return m_settings.fileTimeBase.count() + size * 1000 / m_settings.lowSpeedBytes;
    }

    // 1024 reads "1 KiB/s"; 1500 is no whole number of KiB and reads "1500 bytes/s".
    QString rateText() const
    {
        const qint64 b = m_settings.lowSpeedBytes;
        return b % 1024 == 0 ? u"%1 KiB/s"_s.arg(b / 1024) : u"%1 bytes/s"_s.arg(b);
    }

    static QString secondsText(qint64 ms) { return QString::number(double(ms) / 1000.0); }

    // The time rules of a transfer; the reason it must end, or nothing.
    QString slowReason()
    {
        const qint64 now = m_clock.elapsed();
        // Asked again on each round until the server has given a length, then not any more.
        if (m_sizeUnknown) {
            // The server's own word on the size, once it has given it.
            curl_off_t length = -1;
            if (curl_easy_getinfo(m_curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
                m_deadlineMs = fileDeadline(qint64(length));
                m_sizeUnknown = false;
            }
        }
        if (m_deadlineMs >= 0 && now > m_deadlineMs)
            return u"Servidor FTP %1: %2 passou de %3 s sem terminar"_s.arg(m_server, m_what, secondsText(m_deadlineMs));
        const qint64 window = m_settings.lowSpeedTime.count();
        if (m_settings.lowSpeedBytes <= 0 || window <= 0)
            return {};
        // Samples a tenth of the window apart: the rate over the last whole window.
        if (m_samples.empty() || now - m_samples.back().first >= window / 10)
            m_samples.emplace_back(now, m_transferred);
        // Drops the oldest sample as long as the next one is itself a full window old, leaving in
        // front the latest sample that still spans the window.
        while (m_samples.size() > 1 && now - m_samples[1].first >= window)
            m_samples.pop_front();
        const auto &[since, bytes] = m_samples.front();
        // Both sides are multiplied out to avoid division. At 1024 bytes/s over 60000 ms the least
        // is 61440 bytes: with 61000 moved, 61000000 is below 61440000 and the transfer ends.
        // Nothing is judged before one whole window has passed.
        if (now - since >= window && (m_transferred - bytes) * 1000 < m_settings.lowSpeedBytes * (now - since))
            return u"Servidor FTP %1: %2 ficou abaixo de %3 por %4 s"_s.arg(m_server, m_what, rateText(),
                                                                            secondsText(window));
        return {};
    }

    // libcurl's own blocking loop looks at its sockets once a second when a data connection opens in
    // a way it does not expect, which costs a second per file against some servers; this loop looks
    // every few milliseconds.
    CURLcode perform()
    {
        // The same multi handle serves every step, which lets libcurl reuse the open control
        // connection instead of logging in again.
        curl_multi_add_handle(m_multi.get(), m_curl.get());
        int running = 1;
        CURLMcode mc = CURLM_OK;
        while (running > 0 && mc == CURLM_OK && !m_callbackError) {
            mc = curl_multi_perform(m_multi.get(), &running);
            if (running > 0 && mc == CURLM_OK)
                mc = curl_multi_poll(m_multi.get(), nullptr, 0, PollIntervalMs, nullptr);
            if (running > 0 && !m_what.isEmpty()) {
                m_slowError = slowReason();
                if (!m_slowError.isEmpty())
                    break;
            }
            if (onWait) {
                try {
                    onWait();
                } catch (...) {
                    // Kept and not thrown here, so that the handle is still removed from the multi
                    // handle below; tryPerform() rethrows it.
                    m_callbackError = std::current_exception();
                }
            }
        }
        // A provisional value: the true result comes with the DONE message. When the loop was left
        // early there is no such message and this value stays.
        CURLcode result = mc == CURLM_OK ? CURLE_OK : CURLE_FAILED_INIT;
        int left = 0;
        while (CURLMsg *message = curl_multi_info_read(m_multi.get(), &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == m_curl.get())
                result = message->data.result;
        }
        // Ends a transfer still under way; the handle must be off the multi handle before the next
        // perform() adds it again.
        curl_multi_remove_handle(m_multi.get(), m_curl.get());
        if (mc != CURLM_OK && !m_errorBuffer[0])
            qstrncpy(m_errorBuffer, curl_multi_strerror(mc), CURL_ERROR_SIZE);
        return result;
    }

    // The most specific cause wins: first a reason recorded by this class, then a server reply of
    // 400 or above, then libcurl's own text. Only the second carries a reply code, so a 550 gives
    // replyCode() 550 and a timeout gives 0.
    FtpError lastError(const QString &command) const
    {
        if (!m_sinkError.isEmpty())
            return FtpError(m_sinkError, command, 0);
        const QString step = command == u"connect" ? u"Servidor FTP %1"_s.arg(m_server)
                                                   : u"Servidor FTP %1, comando %2"_s.arg(m_server, command);
        if (m_lastReplyCode >= 400)
            return FtpError(common::failureText(step, replyAdvice(m_lastReplyCode), m_lastReply), command,
                            m_lastReplyCode);
        const QString text = m_errorBuffer[0] ? QString::fromUtf8(m_errorBuffer)
                                              : QString::fromUtf8(curl_easy_strerror(m_result));
        return FtpError(common::failureText(step, curlAdvice(m_result), text), command, 0);
    }

    // What to try after a refusal, by the server's reply code.
    static QString replyAdvice(int code)
    {
        switch (code) {
        case 530:
            return u"usuário ou senha recusados; confira H_UserName e H_Password em Configurações"_s;
        case 421:
            return u"o servidor está ocupado ou encerrou a sessão; tente de novo mais tarde"_s;
        case 550:
            return u"a pasta ou o arquivo não existe ou não pode ser lido com este usuário"_s;
        default:
            // Replies in the 400s are temporary refusals and those in the 500s permanent, so 450
            // suggests trying later and 502 does not.
            return code < 500 ? u"o servidor não atendeu agora; tente de novo mais tarde"_s
                              : u"o servidor recusou o comando"_s;
        }
    }

    // What to try after a failure of the connection or the transfer, by libcurl's code.
    static QString curlAdvice(CURLcode code)
    {
        switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return u"o nome do servidor não foi encontrado; confira H_Host em Configurações"_s;
        case CURLE_COULDNT_CONNECT:
            return u"o servidor não aceitou a conexão; confira H_Host e a porta, e se o servidor está no ar"_s;
        case CURLE_OPERATION_TIMEDOUT:
            return u"o servidor não respondeu a tempo; tente de novo mais tarde"_s;
        case CURLE_LOGIN_DENIED:
            return u"usuário ou senha recusados; confira H_UserName e H_Password em Configurações"_s;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
            return u"o certificado do servidor não foi aceito; confira FtpCaFile em Configurações"_s;
        case CURLE_USE_SSL_FAILED:
            return u"o servidor não oferece TLS, e FtpRequireTls=1 o exige"_s;
        case CURLE_REMOTE_FILE_NOT_FOUND:
            return u"o arquivo não existe no servidor"_s;
        case CURLE_REMOTE_ACCESS_DENIED:
            return u"o servidor negou acesso à pasta ou ao arquivo"_s;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            return u"a conexão caiu no meio; tente de novo"_s;
        default:
            return u"a comunicação falhou"_s;
        }
    }

    // Receives the lines of the control connection. The last line with a three-digit code is kept
    // for lastError(), and the lines of the FEAT answer decide between MLSD and LIST.
    static size_t onReply(char *data, size_t size, size_t count, void *self)
    {
        auto *me = static_cast<CurlFtp *>(self);
        const size_t bytes = size * count;
        const QByteArray line = QByteArray(data, qsizetype(std::min<size_t>(bytes, 1024))).trimmed();
        const bool coded = line.size() >= 3 && std::isdigit(uchar(line[0])) && std::isdigit(uchar(line[1])) &&
                           std::isdigit(uchar(line[2]));
        if (coded) {
            me->m_lastReply = QString::fromUtf8(line);
            me->m_lastReplyCode = line.left(3).toInt();
            // With TLS required, the reply after the greeting answers AUTH TLS: anything but 234 ends
            // the session here, before libcurl sends another command (AUTH SSL, USER).
            if (line.size() == 3 || line[3] == ' ') {
                // Only a final line counts: "230-Welcome" announces more lines of the same reply,
                // "230 Done" closes it.
                ++me->m_finalReplies;
                if (me->m_settings.requireTls && me->m_finalReplies == 2 && me->m_lastReplyCode != 234) {
                    me->m_sinkError = u"Servidor FTP %1: recusou AUTH TLS (%2), e FtpRequireTls=1 exige TLS"_s.arg(
                        me->m_server, me->m_lastReply);
                    // Returning less than was received makes libcurl end the session with an
                    // error; m_sinkError then supplies the message.
                    return 0;
                }
            }
            if (line.startsWith("211-"))
                me->m_inFeat = true;
            else if (line.startsWith("211 "))
                me->m_inFeat = false;
        } else if (me->m_inFeat && bytes > 0 && data[0] == ' ') {
            // Feature lines stand indented between "211-" and "211 ", and the first word is the
            // name: " MLST type*;size*;" gives "MLST". Servers announce MLSD through the MLST
            // feature, so either name is accepted.
            const QByteArray feature = line.split(' ').value(0).toUpper();
            if (feature == "MLSD" || feature == "MLST")
                me->m_mlsd = true;
        }
        return bytes;
    }

    static size_t onData(char *data, size_t size, size_t count, void *self)
    {
        auto *me = static_cast<CurlFtp *>(self);
        const size_t bytes = size * count;
        // Without a sink the bytes are dropped but reported as taken, since any smaller number
        // would fail the transfer.
        if (!me->m_sink)
            return bytes;
        // A return of 0 ends the transfer with a write error; the sink has already put its reason
        // in m_sinkError.
        if (!me->m_sink(data, bytes))
            return 0;
        me->m_transferred += qint64(bytes);
        return bytes;
    }

    static int onProgress(void *self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t)
    {
        auto *me = static_cast<CurlFtp *>(self);
        // m_lastWork is -1 at the start of a transfer, so the first count above 0 is passed on at
        // once and only later ones wait for the interval.
        if (!me->onWork || dlnow <= 0 || dlnow == me->m_lastWork)
            return 0;
        const qint64 now = me->m_clock.elapsed();
        if (me->m_lastWork >= 0 && now - me->m_lastWorkAt < WorkIntervalMs)
            return 0;
        me->m_lastWork = dlnow;
        me->m_lastWorkAt = now;
        try {
            me->onWork(dlnow);
        } catch (...) {
            // An exception must not cross libcurl's C frames: end the transfer and rethrow it after.
            me->m_callbackError = std::current_exception();
            return 1;
        }
        return 0;
    }

    FtpLimits m_limits;
    FtpSettings m_settings;
    // The easy handle is given back before the multi handle that holds its connection.
    CurlMulti m_multi;
    CurlEasy m_curl;
    bool m_connected = false;
    bool m_mlsd = false;
    bool m_inFeat = false;
    QByteArray m_baseUrl;
    QString m_dir;
    QString m_server;  // host:port, as errors name it
    QString m_what;    // the listing or file under way, as errors name it
    // Counted from the start of m_clock; -1 means no deadline.
    qint64 m_deadlineMs = -1;
    bool m_sizeUnknown = false;
    QString m_slowError;
    std::deque<std::pair<qint64, qint64>> m_samples; // (ms, bytes moved)
    // Final replies since connect(); just the second one is examined, and only when TLS is
    // required.
    int m_finalReplies = 0;

    char m_errorBuffer[CURL_ERROR_SIZE] = {};
    CURLcode m_result = CURLE_OK;
    QString m_lastReply;
    int m_lastReplyCode = 0;

    std::function<bool(const char *, size_t)> m_sink;
    // When set, replaces both the server's reply and libcurl's text in the error.
    QString m_sinkError;
    std::exception_ptr m_callbackError;
    qint64 m_transferred = 0;
    qint64 m_lastWork = -1;
    qint64 m_lastWorkAt = 0;
    QElapsedTimer m_clock;
};

} // namespace

// The client starts unconnected; connect() must come before the other steps.
std::unique_ptr<Ftp> makeCurlFtp(FtpLimits limits)
{
    return std::make_unique<CurlFtp>(limits);
}

} // namespace update
