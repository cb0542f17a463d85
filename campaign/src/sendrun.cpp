#include <campaign/sendrun.h>

#include <campaign/message.h>
#include <campaign/returnkey.h>
#include <mailer/recipients.h>
#include <store/blockaddress.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTime>

#include <exception>
#include <optional>

namespace campaign {

QString longTimeText(const QTime &time, const QLocale &locale)
{
    // The long form without its time zone, which the operator's own clock does not show.
    static const QRegularExpression zone(QStringLiteral("\\s*\\bt+\\b\\s*"));
    QString format = locale.timeFormat(QLocale::LongFormat);
    format.replace(zone, QStringLiteral(" "));
    return locale.toString(time, format.trimmed());
}

QString limitReplyText()
{
    return QStringLiteral("Voce excedeu o limite de 300 e-mails");
}

namespace {

// Closes whatever a run opened, however the run ends.
struct Connections {
    std::unique_ptr<mailer::LineTransport> smtpTransport;
    std::unique_ptr<mailer::LineTransport> pop3Transport;
    std::unique_ptr<mailer::SmtpClient> smtp;
    std::unique_ptr<mailer::Pop3Client> pop3;

    void close()
    {
        if (pop3)
            pop3->quit();
        if (smtp)
            smtp->quit();
    }
    ~Connections()
    {
        try {
            close();
        } catch (...) {
        }
    }
};

int parseLimit(const QString &text)
{
    bool ok = false;
    const int limit = text.trimmed().toInt(&ok);
    if (!ok)
        throw common::Error(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return limit;
}

// One listed contact on its way: what the log calls it, its message, and its record once stored.
struct Outgoing {
    QString cnpj;
    QString email;
    QString who;
    mailer::MailAddressList recipients;
    QByteArray wire;
    QString failure; // rendering failed: logged, nothing sent
    std::optional<store::ContactStore::SendRecord> record;
};

void stepBar(common::ProgressBar &bar)
{
    if (bar.position() < bar.maximum())
        bar.step();
}

} // namespace

void runSend(SendRunContext &c)
{
    store::ContactStore &s = c.store;
    store::Listing &listing = s.iConsulta;

    c.log.clear();
    c.status.setText(QStringLiteral("...Enviando emails"));
    listing.first();
    c.events.repaint();

    CampaignMessage message(c.settings.smtp.userName, c.settings.senderName, c.pictureDir);
    message.setUnsubscribe(c.settings.unsubscribeAddress, c.settings.unsubscribeUrl);
    std::optional<ReturnKey> returnKey;
    if (!c.returnKeyPath.isEmpty())
        returnKey = ReturnKeyRing::open(s.IBDatabase1, c.returnKeyPath).signingKey();
    c.events.processEvents();
    // The block list in any letter case: an address listed as "contato@mixed.example" blocks the
    // contact "Contato@Mixed.example" too.
    const QSet<QString> blockList = store::blockListLowerCase(s.IBDatabase1, [&c] { c.events.processEvents(); });

    Connections conn;
    if (c.settings.pop3.port != 0) {
        mailer::Pop3Account pop3 = c.settings.pop3;
        pop3.tls = c.settings.tls;
        conn.pop3Transport = c.makeTransport(c.settings.tls);
        conn.pop3Transport->setStopToken(c.events.stopToken());
        conn.pop3 = std::make_unique<mailer::Pop3Client>(*conn.pop3Transport, c.pop3Timeout);
        conn.pop3->open(pop3);
        if (!conn.pop3->isOpen())
            return;
    }
    mailer::SmtpAccount smtp = c.settings.smtp;
    smtp.tls = c.settings.tls;
    conn.smtpTransport = c.makeTransport(c.settings.tls);
    conn.smtpTransport->setStopToken(c.events.stopToken());
    conn.smtp = std::make_unique<mailer::SmtpClient>(*conn.smtpTransport, c.smtpTimeouts);
    conn.smtp->open(smtp, c.localHostName);
    if (!conn.smtp->isOpen())
        throw common::Error(QStringLiteral("Erro de conexão"));

    const QString from = store::trimmed(c.settings.smtp.userName);
    mailer::SmtpClient &client = *conn.smtp;
    common::ProgressLine progress(c.events, QStringLiteral("Envio"), c.bar.maximum());
    // Passing over many contacts already sent takes a while too: the window gets its events at least
    // every 50 ms.
    QElapsedTimer sinceEvents;
    sinceEvents.start();

    // Moves the listing to the next contact to send, from the row it stands on, passing over those
    // already sent and those on the block list. A row with the address still on its way is left
    // for later (deferred): whether it was sent depends on that message's outcome.
    struct Found {
        std::optional<Outgoing> contact;
        bool deferred = false;
    };
    const auto nextContact = [&](const QString &addressOnItsWay) -> Found {
        while (!listing.eof()) {
            if (sinceEvents.elapsed() >= 50) {
                c.events.processEvents();
                sinceEvents.restart();
            }
            if (c.events.stopRequested())
                return {};
            const QString email = listing.text(QStringLiteral("EMAIL"));
            const QString trimmedEmail = store::trimmed(email);
            if (!addressOnItsWay.isEmpty() && trimmedEmail.compare(addressOnItsWay, Qt::CaseInsensitive) == 0)
                return {std::nullopt, true};
            stepBar(c.bar);
            progress.add();
            if (store::trimmed(s.ibCampanha.text(QStringLiteral("EMAIL"))) == trimmedEmail) {
                listing.next();
                continue;
            }
            if (blockList.contains(trimmedEmail.toLower())) {
                s.markBlocked(1);
                listing.next();
                continue;
            }

            c.events.repaint();
            Outgoing o;
            o.cnpj = listing.text(QStringLiteral("CNPJ"));
            const QString nome = listing.text(QStringLiteral("NOME"));
            o.email = email;
            c.status.setText(QStringLiteral("...Enviando email - ") + QString::number(listing.recNo()) +
                             QStringLiteral(" de ") + QString::number(c.bar.maximum()) + QStringLiteral(" + *** ") +
                             o.cnpj + QStringLiteral(" - ") + nome + QStringLiteral(" - ") + email);
            message.setRecipients(mailer::parseAddressList(email));
            o.recipients = message.recipients();
            if (returnKey) {
                QStringList addresses;
                for (const mailer::MailAddress &r : std::as_const(o.recipients))
                    addresses << r.address;
                message.setReturnTags(*returnKey, listing.value(QStringLiteral("CALC_CAMPANHA")).toInt(), addresses);
            }
            o.who = o.cnpj + QStringLiteral(" - ") + nome + QStringLiteral("-") + email;
            // Rendering reads the picture before the transaction starts, so a missing file fails
            // this send alone and leaves the connection usable.
            try {
                QElapsedTimer clock;
                clock.start();
                o.wire = message.render();
                if (c.timings) {
                    c.timings->renderNs += clock.nsecsElapsed();
                    ++c.timings->messages;
                }
            } catch (const common::Error &e) {
                o.failure = e.message();
            }
            return {std::move(o), false};
        }
        return {};
    };

    // The record that makes the next run skip this contact is durable before the message's end
    // goes out: a crash can then cost a message, never send one twice.
    const auto storeRecord = [&](Outgoing &o) {
        QElapsedTimer clock;
        clock.start();
        const store::ContactStore::SendRecord r = s.recordSend(c.today());
        if (c.timings) {
            c.timings->recordNs += clock.nsecsElapsed();
            clock.start();
        }
        try {
            s.IBDatabase1.commitRetaining();
        } catch (const common::Error &) {
            try {
                s.undoSend(r);
            } catch (const common::Error &) {
            }
            throw;
        }
        o.record = r;
        if (c.timings)
            c.timings->commitNs += clock.nsecsElapsed();
    };

    const auto logFailure = [&](const Outgoing &o, const QString &text) {
        c.log.append(QStringLiteral("Erro ao enviar email: ") + o.who + QStringLiteral(" - ") + text);
    };
    const auto reportUnstamped = [&](const Outgoing &o) {
        if (o.record && !o.record->stamped)
            c.log.append(QStringLiteral("Contato não encontrado, envio registrado sem data: ") + o.cnpj +
                         QStringLiteral(" - ") + o.email);
    };

    // A contact's outcome once its attempt is over; false when the run must stop.
    const auto settle = [&](Outgoing &o, const std::exception_ptr &failure) -> bool {
        if (!failure) {
            reportUnstamped(o);
            ++c.iEnviados;
            return true;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const mailer::UnconfirmedDeliveryError &e) {
            // The server may have the message: it stays recorded, so it is never sent again.
            c.log.append(QStringLiteral("Entrega não confirmada: ") + o.who + QStringLiteral(" - ") + e.message() +
                         QStringLiteral(" - registrado como enviado, não será reenviado"));
            reportUnstamped(o);
        } catch (const store::DbError &e) {
            // The record could not be stored: the message's end was not sent, and the run ends.
            logFailure(o, e.message());
            throw;
        } catch (const common::Error &e) {
            logFailure(o, e.message());
            // Refused or cut off before its end: the message was not delivered, so the next run
            // must send it.
            if (o.record)
                s.undoSend(*o.record);
            const auto *refusal = dynamic_cast<const mailer::SmtpReplyError *>(&e);
            if (refusal && refusal->message().contains(limitReplyText())) {
                c.log.append(limitReplyText());
                return false;
            }
        }
        return true;
    };

    // A next contact may be chained behind this one only when this one's success cannot end the run.
    const auto roomForAnother = [&] {
        try {
            return c.iEnviados + 1 < parseLimit(c.perRunLimit());
        } catch (const common::Error &) {
            return false;
        }
    };

    Found found = nextContact({});
    bool chained = false; // the contact's envelope is written and its record stored
    bool limitEnd = false;
    while (found.contact) {
        Outgoing &o = *found.contact;
        Found following;
        bool followingChained = false;
        std::exception_ptr runError; // met while looking ahead; ends the run once o is settled
        bool lookedAhead = false; // the listing already stands on the following contact
        bool goOn = true;
        // Whatever of the next contact is already on its way, when the run ends before it is sent.
        const auto dropFollowing = [&] {
            if (!followingChained)
                return;
            followingChained = false;
            client.abandon();
            if (following.contact->record)
                s.undoSend(*following.contact->record);
        };

        if (!o.failure.isEmpty()) {
            logFailure(o, o.failure);
        } else if (!chained && !client.canChain(o.recipients)) {
            std::exception_ptr failure;
            try {
                client.send(from, o.recipients, o.wire, [&] { storeRecord(o); });
            } catch (const common::Error &) {
                failure = std::current_exception();
            }
            goOn = settle(o, failure);
        } else {
            // With PIPELINING: the envelope, the record while its replies are on their way, the
            // message, and then the next contact's envelope and record while this message's reply is
            // on its way.
            std::exception_ptr failure;
            try {
                if (!chained) {
                    client.writeEnvelope(from, o.recipients);
                    try {
                        storeRecord(o);
                    } catch (...) {
                        client.abandon();
                        throw;
                    }
                }
                client.readEnvelopeReplies();
                client.writeMessage(o.wire);
            } catch (const common::Error &) {
                failure = std::current_exception();
            }
            // The next contact is looked at only when this one's success cannot end the run: the limit
            // end leaves the listing on the contact just handled, and marks no contact beyond it.
            if (!failure && roomForAnother() && !c.events.stopRequested()) {
                lookedAhead = true;
                try {
                    listing.next();
                    following = nextContact(store::trimmed(o.email));
                    Outgoing *f = following.contact ? &*following.contact : nullptr;
                    if (f && f->failure.isEmpty() && client.canChain(f->recipients)) {
                        try {
                            client.writeEnvelope(from, f->recipients);
                            followingChained = true;
                        } catch (const common::Error &) {
                            // Tried again on its own once this contact is settled, and reported there.
                        }
                        if (followingChained)
                            storeRecord(*f);
                    }
                } catch (...) {
                    runError = std::current_exception();
                }
            }
            if (!failure) {
                try {
                    client.readEndReply();
                } catch (const common::Error &) {
                    failure = std::current_exception();
                }
            }
            try {
                goOn = settle(o, failure);
            } catch (...) {
                try {
                    dropFollowing();
                } catch (...) {
                }
                throw;
            }
        }

        if (runError) {
            // A chained contact without its record: the record is what failed.
            if (followingChained && !following.contact->record) {
                try {
                    std::rethrow_exception(runError);
                } catch (const common::Error &e) {
                    logFailure(*following.contact, e.message());
                } catch (...) {
                }
            }
            try {
                dropFollowing();
            } catch (...) {
            }
            std::rethrow_exception(runError);
        }
        if (!goOn) {
            dropFollowing();
            limitEnd = true;
            break;
        }
        int limit = 0;
        try {
            limit = parseLimit(c.perRunLimit());
        } catch (...) {
            dropFollowing();
            throw;
        }
        if (c.iEnviados >= limit) {
            dropFollowing();
            c.log.append(QStringLiteral("Em uma hora inicie novamente! *** ") + longTimeText(c.now(), QLocale::system()));
            c.iEnviados = 0;
            limitEnd = true;
            break;
        }
        // The stop point: this contact's dialogue is over; a next envelope already out is taken back.
        if (c.events.stopRequested()) {
            dropFollowing();
            break;
        }
        if (lookedAhead) {
            chained = followingChained;
            found = following.deferred ? nextContact({}) : std::move(following);
        } else {
            listing.next();
            found = nextContact({});
            chained = false;
        }
    }

    const bool stopped = !limitEnd && c.events.stopRequested();
    if (stopped)
        c.log.append(QStringLiteral("Envio interrompido pelo operador"));
    s.IBDatabase1.commitRetaining();
    conn.close();
    const QString stopNote = stopped ? QStringLiteral(" - ") + common::stoppedByOperatorText() : QString();
    c.status.setText(QStringLiteral("...Envio concluído...") + stopNote);
    c.dialogs.information(QStringLiteral("Envio concluído!"));
    c.status.setText(QStringLiteral("...Aguardando comando do usuário...") + stopNote);
}

} // namespace campaign
