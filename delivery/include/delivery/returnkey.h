#pragma once

#include <campaign/returntags.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

namespace store {
class Database;
}

namespace campaign {

// One secret of the key ring, known by its id. Every campaign message's Message-ID carries, for each
// recipient, HMAC-SHA256 over the campaign number and the address keyed by this secret, and the key's
// id; without the secret nobody can make the tag for another address.
class ReturnKey {
public:
    ReturnKey(int id, QByteArray secret);

    int id() const { return m_id; }
    const QByteArray &secret() const { return m_secret; }

    // The key file of earlier versions, beside the settings file. It is imported into the ring once.
    static QString fileName();

    // What a campaign message's Message-ID carries after its unique part: "c<campaign>.k<id>.<tag>"
    // with one tag per recipient.
    QByteArray idTag(int campaign, const QStringList &addresses) const;
    // What the subject of an unsubscribe request carries after "descadastrar ", and what an
    // unsubscribe URL's {token} stands for: "<campaign>.<address>.k<id>.<tag>".
    QString unsubscribeToken(int campaign, const QString &address) const;
    // The tag of one recipient, in hexadecimal.
    QByteArray tag(int campaign, const QString &address) const;
    // The key of the unsubscribe URL's tokens (common/webtoken.h), derived from this one; it cannot
    // make the tags above.
    QByteArray webKey() const;
    // The unsubscribe URL's token of one message, named by its ledger row: "<id>.k<key id>.<tag>".
    QString webToken(qint64 ledgerId) const;
    // The tags of one message of the campaign to the addresses; its ledger row's web token when
    // the row is known (ledgerId > 0).
    ReturnTags tagsFor(int campaign, const QStringList &addresses, qint64 ledgerId = 0) const;

private:
    int m_id;
    QByteArray m_secret;
};

// What a Message-ID or a token proves.
struct TagProof {
    enum Kind {
        None,       // no tag of ours, or one that does not vouch for the address
        Valid,      // made with a key of the ring for the address
        UnknownKey, // made with a key this database does not hold
    };
    Kind kind = None;
    int keyId = 0;       // for UnknownKey: the id the tag names
    int campaign = 0;    // for a valid token
    QString address;     // for a valid token: the address it names
};

// The keys of the database (CMP_CHAVES_RETORNO): made once, never replaced, shared by every
// workstation on the same database.
class ReturnKeyRing {
public:
    explicit ReturnKeyRing(QList<ReturnKey> keys, QDateTime newestKeyAt = {});

    // Reads the ring, creating its table when missing. A key file of an earlier version
    // (legacyKeyFile; empty: none) whose secret the ring lacks is added beside the other keys; an
    // empty ring gets a new random key. Commits what it adds. A key file that holds no key is
    // common::Error naming it.
    static ReturnKeyRing open(store::Database &db, const QString &legacyKeyFile);
    static QString tableName();

    // The key new messages are tagged with: the oldest one, the same on every workstation.
    const ReturnKey &signingKey() const { return m_keys.constFirst(); }
    const QList<ReturnKey> &keys() const { return m_keys; }
    // When the newest key was added (invalid when unknown).
    const QDateTime &newestKeyAt() const { return m_newestKeyAt; }

    // The Message-ID (angle brackets optional) carries a tag of ours for this address, in any letter
    // case. A tag made before keys had ids ("c<campaign>.<tag>") is checked with every key of the
    // ring: it was made with the key file that was imported.
    TagProof checkMessageId(const QByteArray &messageId, const QString &address) const;
    // The Message-ID has the form of a campaign message's, whoever it was made for; it proves nothing.
    bool carriesTag(const QByteArray &messageId) const;
    // An unsubscribe token (ReturnKey::unsubscribeToken).
    TagProof checkToken(const QString &token) const;
    // The ledger row a web token (ReturnKey::webToken) names, when a key of the ring made it; 0 otherwise.
    qint64 checkWebToken(QByteArrayView token) const;

private:
    const ReturnKey *find(int id) const;

    QList<ReturnKey> m_keys; // by id
    QDateTime m_newestKeyAt;
};

} // namespace campaign
