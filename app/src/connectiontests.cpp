#include "connectiontests.h"

#include "errorbox.h"

#include <mailer/pop3.h>
#include <mailer/smtp.h>
#include <store/database.h>
#include <update/ftp.h>

#include <QCoreApplication>

using namespace Qt::StringLiterals;

namespace connectiontests {

namespace {

// A server's text may quote what it was sent; a password never reaches the window that way.
QString withoutSecrets(QString text, const QStringList &secrets)
{
    for (const QString &secret : secrets) {
        if (secret.size() >= 3)
            text.replace(secret, u"••••"_s);
    }
    return text;
}

Outcome failed(const QString &step, std::exception_ptr error, const QStringList &secrets)
{
    return {false, withoutSecrets(u"Erro (%1): %2"_s.arg(step, exceptionMessage(error)), secrets)};
}

Outcome stopped()
{
    return {false, u"Teste cancelado"_s};
}

mailer::SmtpTimeouts smtpTimeouts(std::chrono::milliseconds limit)
{
    mailer::SmtpTimeouts t;
    t.connect = t.greeting = t.mailFrom = t.rcptTo = t.dataInitiation = t.dataBlock = t.dataTermination =
        t.other = limit;
    return t;
}

QString tlsText(const mailer::LineTransport &transport)
{
    const QString version = transport.tlsVersion();
    return version.isEmpty() ? u"sem TLS"_s : version;
}

} // namespace

Outcome database(const Settings &settings)
{
    const store::ConnectionParams params = settings.databaseParams();
    const QStringList secrets{params.password};
    if (params.databaseName.trimmed().isEmpty())
        return {false, u"Erro: a configuração DatabaseName está vazia"_s};
    try {
        store::Database db;
        db.setParams(params);
        db.ensureConnection();
        const qint64 count = db.queryValue(u"select count(*) from CMP_EMAILS"_s).toLongLong();
        db.close();
        return {true, u"OK - %1 contato(s) em CMP_EMAILS"_s.arg(count)};
    } catch (...) {
        return failed(u"base de dados"_s, std::current_exception(), secrets);
    }
}

Outcome smtp(const Settings &settings, const Limits &limits)
{
    const QStringList secrets{settings.SmtpPassword};
    try {
        if (settings.SmtpHost.trimmed().isEmpty())
            return {false, u"Erro: a configuração SmtpHost está vazia"_s};
        const mailer::SmtpAccount account{settings.SmtpHost.trimmed(), settings.smtpPort(),
                                          settings.SmtpUserName.trimmed(), settings.SmtpPassword,
                                          {settings.mailRequireTls(), settings.MailCaFile.trimmed()}};
        mailer::TcpTransport transport(account.tls);
        transport.setStopToken(limits.stop);
        mailer::SmtpClient client(transport, smtpTimeouts(limits.timeLimit));
        client.open(account);
        const bool authenticated = client.isAuthenticated();
        const QString greeting = client.greeting().text();
        const QString tls = tlsText(transport);
        client.quit();
        if (limits.stop.stop_requested())
            return stopped();
        if (!account.userName.isEmpty() && !authenticated)
            return {false, u"Erro: o servidor não oferece AUTH LOGIN; a conta não foi verificada (%1)"_s.arg(tls)};
        return {true, withoutSecrets(u"OK - %1 - %2"_s.arg(greeting, tls), secrets)};
    } catch (...) {
        if (limits.stop.stop_requested())
            return stopped();
        return failed(u"SMTP"_s, std::current_exception(), secrets);
    }
}

Outcome pop3(const Settings &settings, const Limits &limits)
{
    const QStringList secrets{settings.pop3Password()};
    try {
        const quint16 port = settings.pop3Port();
        if (port == 0)
            return {false, u"Erro: Pop3Port é 0 (nenhuma): não há servidor POP3 a testar"_s};
        if (settings.Pop3Host.trimmed().isEmpty())
            return {false, u"Erro: a configuração Pop3Host está vazia"_s};
        const mailer::Pop3Account account{settings.Pop3Host.trimmed(), port, settings.pop3UserName().trimmed(),
                                          settings.pop3Password(),
                                          {settings.mailRequireTls(), settings.MailCaFile.trimmed()}};
        mailer::TcpTransport transport(account.tls);
        transport.setStopToken(limits.stop);
        mailer::Pop3Client client(transport, limits.timeLimit);
        client.open(account);
        const auto [messages, octets] = client.stat();
        const QString tls = tlsText(transport);
        client.quit();
        if (limits.stop.stop_requested())
            return stopped();
        return {true, u"OK - %1 mensagem(ns), %2 bytes - %3"_s.arg(messages).arg(octets).arg(tls)};
    } catch (...) {
        if (limits.stop.stop_requested())
            return stopped();
        return failed(u"POP3"_s, std::current_exception(), secrets);
    }
}

Outcome ftp(const Settings &settings, const Limits &limits)
{
    const QStringList secrets{settings.H_Password};
    if (settings.H_Host.trimmed().isEmpty())
        return {false, u"Erro: a configuração H_Host está vazia"_s};
    const auto client = update::makeCurlFtp();
    client->onWait = [&] {
        if (limits.onWait)
            limits.onWait();
        if (limits.stop.stop_requested())
            throw common::Error(u"Teste cancelado"_s);
    };
    try {
        update::FtpSettings ftpSettings;
        ftpSettings.host = settings.H_Host.trimmed();
        ftpSettings.userName = settings.H_UserName;
        ftpSettings.password = settings.H_Password;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.timeLimit);
        ftpSettings.replyTimeout = std::max(seconds, std::chrono::seconds(1));
        ftpSettings.caFile = settings.FtpCaFile;
        ftpSettings.requireTls = settings.ftpRequireTls();
        client->connect(ftpSettings);
        if (!client->connected())
            return {false, u"Erro: não foi possível conectar ao servidor FTP"_s};
        client->changeDir(u"BkpEmail"_s);
        client->disconnect();
        return {true, u"OK - log-in aceito e pasta BkpEmail encontrada"_s};
    } catch (...) {
        if (limits.stop.stop_requested())
            return stopped();
        return failed(u"FTP"_s, std::current_exception(), secrets);
    }
}

} // namespace connectiontests
