#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace campaign {

// The secret that lets a delivery report prove it answers one of our messages. Every campaign
// message's Message-ID carries, for each recipient, HMAC-SHA256 over the campaign number and the
// address keyed by this secret; without the secret nobody can make the tag for another address.
class ReturnKey {
public:
    explicit ReturnKey(QByteArray secret);

    // The key file beside the settings file: read, or created with a new random secret, readable by
    // its owner only, when it is missing. A file that holds no key is common::Error naming it.
    static ReturnKey loadOrCreate(const QString &path);
    // The key file's name in the settings folder.
    static QString fileName();

    // What a campaign message's Message-ID carries after its unique part: "c<campaign>.<tag>" with
    // one tag per recipient.
    QByteArray idTag(int campaign, const QStringList &addresses) const;
    // The Message-ID (angle brackets optional) carries a tag of ours for this address, in any
    // letter case.
    bool vouchesFor(const QByteArray &messageId, const QString &address) const;

private:
    QByteArray tag(int campaign, const QString &address) const;

    QByteArray m_secret;
};

} // namespace campaign
