/*
 * Makes and checks the keyed tags that tie a Message-ID, an unsubscribe token or a web token to
 * what it was issued for. The secrets sit in a database table shared by workstations;
 * ReturnKeyRing::open reads them, imports a key file's secret or creates a first one. A ReturnKey
 * writes tags with its secret and puts its id beside them; the ring's check methods use that id to
 * pick the secret, compute the tag again and compare. Writer and checker must therefore keep the
 * same layout, tag length and address normalisation.
 */
#include <delivery/returnkey.h>

#include <store/owntables.h>
#include <store/schema.h>

#include <common/error.h>
#include <common/webtoken.h>
#include <store/database.h>

#include <QDir>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <algorithm>
#include <optional>

using namespace Qt::StringLiterals;

namespace campaign {

namespace {

constexpr qsizetype kSecretBytes = 32;
// 128 of the 256 bits: far beyond guessing, and short enough for a Message-ID per recipient.
constexpr qsizetype kTagBytes = 16;
// An EMAIL field holds at most 100 characters, so a message has a handful of recipients at most.
constexpr qsizetype kMaxTags = 20;
// A token names one address of at most 100 characters.
constexpr qsizetype kMaxTokenLength = 200;

QString fileError(const QString &path, const QString &what)
{
    return u"Arquivo de chave dos retornos %1: %2"_s.arg(QDir::toNativeSeparators(path), what);
}

bool isTag(QByteArrayView part)
{
    // The form toHex() writes: 32 lower-case digits. A tag whose letters were changed to upper
    // case is refused.
    if (part.size() != kTagBytes * 2)
        return false;
    return std::all_of(part.cbegin(), part.cend(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A positive number of at most nine digits after the letter, without leading zeros.
int numberAfter(QByteArrayView part, char letter)
{
    // Two to ten characters leave at most nine digits, so n cannot overflow an int. 0 means "no
    // number", which is unambiguous because a leading zero is refused: "k12" gives 12, "k0" and
    // "k012" give 0.
    if (part.size() < 2 || part.size() > 10 || part[0] != letter || part[1] == '0')
        return 0;
    int n = 0;
    for (const char c : part.sliced(1)) {
        if (c < '0' || c > '9')
            return 0;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The secret of a key file of an earlier version; empty when there is no such file.
QByteArray legacySecret(const QString &path)
{
    if (path.isEmpty() || !QFile::exists(path))
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw common::Error(fileError(path, file.errorString()));
    const QByteArray text = file.read(4 * kSecretBytes).trimmed();
    const QByteArray secret = QByteArray::fromHex(text);
    // fromHex() skips characters that are not hex digits, so sizes alone prove little: 63 digits
    // and one stray character still make 32 bytes. Writing the secret back and comparing it with
    // the text catches that.
    if (text.size() != 2 * kSecretBytes || secret.size() != kSecretBytes || secret.toHex() != text.toLower())
        throw common::Error(fileError(path, u"não contém uma chave de %1 dígitos hexadecimais"_s.arg(2 * kSecretBytes)));
    return secret;
}

struct StoredKeys {
    QList<ReturnKey> keys;
    QDateTime newest;
};

StoredKeys readKeys(store::Database &db)
{
    StoredKeys out;
    for (const store::Row &r : db.queryAll(u"select ID, CHAVE, CRIADA_EM from CMP_CHAVES_RETORNO order by ID"_s)) {
        const QByteArray secret = QByteArray::fromHex(r.at(1).toString().trimmed().toLatin1());
        // A row that does not decode to 32 bytes stays out of the ring, but its ID still counts in
        // addKey's max(ID), so that number is not given out again.
        if (secret.size() != kSecretBytes)
            continue;
        out.keys << ReturnKey(r.at(0).toInt(), secret);
        const QDateTime at = r.at(2).toDateTime();
        if (at.isValid() && (!out.newest.isValid() || at > out.newest))
            out.newest = at;
    }
    return out;
}

// Adds a key under the next id; false when another workstation took that id first.
bool addKey(store::Database &db, const QByteArray &secret)
{
    // An empty table yields id 1. Ids must stay above 0, because numberAfter and the checks read 0
    // as "no key id".
    const int id = db.queryValue(u"select coalesce(max(ID), 0) + 1 from CMP_CHAVES_RETORNO"_s).toInt();
    try {
        db.execute(u"insert into CMP_CHAVES_RETORNO (ID, CHAVE, CRIADA_EM) values (?, ?, CURRENT_TIMESTAMP)"_s,
                   {id, QString::fromLatin1(secret.toHex())});
        // Committed before the key is used, so that other workstations can find the id that
        // outgoing messages will carry.
        db.commitRetaining();
        return true;
    } catch (const store::DbError &e) {
        if (e.sqlState() == u"23000"_s) // the primary key: the other workstation's key is in the ring now
            return false;
        throw;
    }
}

} // namespace

ReturnKey::ReturnKey(int id, QByteArray secret) : m_id(id), m_secret(std::move(secret)) {}

QString ReturnKey::fileName()
{
    return u"Avisora.key"_s;
}

QByteArray ReturnKey::tag(int campaign, const QString &address) const
{
    // Trimming and lower-casing let a differently typed copy of the address give the same tag;
    // changing either step invalidates tags already sent. The line break keeps campaign 1 with an
    // address starting with "2" apart from campaign 12.
    const QByteArray data = QByteArray::number(campaign) + '\n' + address.trimmed().toLower().toUtf8();
    return QMessageAuthenticationCode::hash(data, m_secret, QCryptographicHash::Sha256).left(kTagBytes).toHex();
}

QByteArray ReturnKey::idTag(int campaign, const QStringList &addresses) const
{
    // Campaign 7 under key 2 with two addresses gives "c7.k2." and two tags joined by a dot, the
    // order parseTaggedId expects. Addresses after the twentieth get no tag, so checkMessageId
    // cannot confirm them.
    QByteArray out = 'c' + QByteArray::number(campaign) + ".k" + QByteArray::number(m_id);
    for (const QString &a : addresses.mid(0, kMaxTags))
        out += '.' + tag(campaign, a);
    return out;
}

QString ReturnKey::unsubscribeToken(int campaign, const QString &address) const
{
    // The address keeps its letter case here while the tag is made from its lower-case form;
    // checkToken still matches because it goes through tag() too.
    return u"%1.%2.k%3.%4"_s.arg(campaign).arg(address.trimmed()).arg(m_id).arg(QString::fromLatin1(tag(campaign, address)));
}

// webToken, checkWebToken and exportWebKeys all take the key from here, so they must go on sharing
// this one value.
QByteArray ReturnKey::webKey() const
{
    return common::webTokenKey(m_secret);
}

QString ReturnKey::webToken(qint64 ledgerId) const
{
    return QString::fromLatin1(common::makeWebToken(ledgerId, m_id, webKey()));
}

ReturnKeyRing::ReturnKeyRing(QList<ReturnKey> keys, QDateTime newestKeyAt)
    : m_keys(std::move(keys)), m_newestKeyAt(std::move(newestKeyAt))
{
    // Sorted here so that the order of the keys does not depend on the caller.
    std::sort(m_keys.begin(), m_keys.end(), [](const ReturnKey &a, const ReturnKey &b) { return a.id() < b.id(); });
    if (m_keys.isEmpty())
        throw common::Error(u"O chaveiro dos retornos está vazio"_s);
}

QString ReturnKeyRing::tableName()
{
    return u"CMP_CHAVES_RETORNO"_s;
}

ReturnKeyRing ReturnKeyRing::open(store::Database &db, const QString &legacyKeyFile)
{
    db.ensureConnection();
    store::requireStep(db, store::step::kKeyRing);
    const QByteArray imported = legacySecret(legacyKeyFile);
    // Each round reads the table and returns a ring if nothing has to be added. After addKey the
    // next round reads again, so the ring holds what the table holds, even when another
    // workstation took the id. An empty table without a key file normally takes two rounds: add
    // key 1, then return it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        StoredKeys stored = readKeys(db);
        const bool has = std::any_of(stored.keys.cbegin(), stored.keys.cend(),
                                     [&](const ReturnKey &k) { return k.secret() == imported; });
        // The file's secret is added even beside existing keys, so that tags made with it can
        // still be confirmed; the comparison stops it from being added again at the next open.
        if (!imported.isEmpty() && !has) {
            addKey(db, imported);
            continue;
        }
        if (!stored.keys.isEmpty())
            return ReturnKeyRing(std::move(stored.keys), stored.newest);
        QByteArray secret(kSecretBytes, Qt::Uninitialized);
        // generate() fills whole 32-bit words, here eight for 32 bytes, so kSecretBytes must
        // remain a multiple of four.
        QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(secret.data()),
                                             reinterpret_cast<quint32 *>(secret.data() + secret.size()));
        addKey(db, secret);
    }
    throw common::Error(u"Não foi possível gravar uma chave dos retornos na tabela %1"_s.arg(tableName()));
}

// The pointer leads into m_keys, so it must not outlive the ring; null means that no key has this
// id.
const ReturnKey *ReturnKeyRing::find(int id) const
{
    for (const ReturnKey &k : m_keys) {
        if (k.id() == id)
            return &k;
    }
    return nullptr;
}

namespace {

// The parts of a campaign message's Message-ID: the tags, and the key id and campaign before them.
struct TaggedId {
    QList<QByteArray> parts;
    qsizetype firstTag = 0;
    int keyId = 0; // 0: made before keys had ids
    int campaign = 0;
};

std::optional<TaggedId> parseTaggedId(const QByteArray &messageId)
{
    QByteArray id = messageId.trimmed();
    if (id.startsWith('<') && id.endsWith('>'))
        id = id.mid(1, id.size() - 2);
    const qsizetype at = id.lastIndexOf('@');
    if (at <= 0)
        return std::nullopt;
    TaggedId out;
    out.parts = id.left(at).split('.');
    // The tags are the trailing parts; the key id and the campaign stand right before them.
    qsizetype first = out.parts.size();
    // Counts back from the end, up to the cap idTag applies. "c7.k2." with two tags has four
    // parts, so first goes from 4 to 2; the key id is then part 1 and the campaign part 0.
    while (first > 0 && isTag(out.parts[first - 1]) && out.parts.size() - first < kMaxTags)
        --first;
    if (first == out.parts.size() || first == 0)
        return std::nullopt;
    out.firstTag = first;
    out.keyId = numberAfter(out.parts[first - 1], 'k');
    // Without a key id the campaign stands directly before the tags: "c7." and one tag gives first
    // 1 and campaign part 0.
    const qsizetype campaignAt = out.keyId ? first - 2 : first - 1;
    if (campaignAt < 0)
        return std::nullopt;
    out.campaign = numberAfter(out.parts[campaignAt], 'c');
    if (!out.campaign)
        return std::nullopt;
    return out;
}

} // namespace

bool ReturnKeyRing::carriesTag(const QByteArray &messageId) const
{
    // Tests the form alone; no secret is used, so true does not prove that a key of this ring made
    // the tag.
    return parseTaggedId(messageId).has_value();
}

TagProof ReturnKeyRing::checkMessageId(const QByteArray &messageId, const QString &address) const
{
    const std::optional<TaggedId> id = parseTaggedId(messageId);
    if (!id)
        return {};
    QList<const ReturnKey *> keys;
    if (id->keyId) {
        const ReturnKey *key = find(id->keyId);
        // The id goes back with the result, so the caller can tell a missing key from a tag that
        // does not match.
        if (!key)
            return {TagProof::UnknownKey, id->keyId, 0, {}};
        keys << key;
    } else {
        // No id names the key, so each one is tried in id order until a tag matches.
        for (const ReturnKey &k : m_keys)
            keys << &k;
    }
    for (const ReturnKey *key : std::as_const(keys)) {
        const QByteArray expected = key->tag(id->campaign, address);
        bool found = false;
        // The loop goes on after a match, so the number of comparisons does not depend on which
        // tag matched.
        for (qsizetype i = id->firstTag; i < id->parts.size(); ++i)
            found |= common::sameBytes(id->parts[i], expected);
        if (found)
            return {TagProof::Valid, key->id(), id->campaign, address.trimmed()};
    }
    return {};
}

TagProof ReturnKeyRing::checkToken(const QString &token) const
{
    if (token.size() > kMaxTokenLength)
        return {};
    const QByteArray text = token.trimmed().toUtf8();
    // campaign "." address "." k<id> "." tag; the address holds dots of its own.
    const qsizetype lastDot = text.lastIndexOf('.');
    // Cut from both ends: with two dots in the address the text has five; the first ends the
    // campaign, the last two enclose the key id, and the middle two stay in the address. With only
    // two dots in all, campaignDot equals keyDot and the token is refused.
    const qsizetype keyDot = lastDot > 0 ? text.lastIndexOf('.', lastDot - 1) : -1;
    const qsizetype campaignDot = text.indexOf('.');
    if (keyDot <= 0 || campaignDot <= 0 || campaignDot >= keyDot)
        return {};
    const QByteArrayView tagPart = QByteArrayView(text).sliced(lastDot + 1);
    const int keyId = numberAfter(QByteArrayView(text).sliced(keyDot + 1, lastDot - keyDot - 1), 'k');
    // The letter is put in front so that the bare campaign number passes through the same digit
    // rules.
    const int campaign = numberAfter('c' + text.left(campaignDot), 'c');
    const QString address = QString::fromUtf8(text.mid(campaignDot + 1, keyDot - campaignDot - 1));
    if (!isTag(tagPart) || !keyId || !campaign || address.isEmpty())
        return {};
    const ReturnKey *key = find(keyId);
    if (!key)
        return {TagProof::UnknownKey, keyId, 0, {}};
    if (!common::sameBytes(tagPart, key->tag(campaign, address)))
        return {};
    return {TagProof::Valid, keyId, campaign, address};
}

qint64 ReturnKeyRing::checkWebToken(QByteArrayView token) const
{
    const std::optional<common::WebToken> parsed = common::parseWebToken(token);
    if (!parsed)
        return 0;
    const ReturnKey *key = find(parsed->keyId);
    // 0 covers a malformed token, an unknown key and a failed check alike; tagsFor issues web
    // tokens just for ledger ids above 0.
    return key && common::webTokenVerifies(*parsed, key->webKey()) ? parsed->ledgerId : 0;
}

ReturnTags ReturnKey::tagsFor(int campaign, const QStringList &addresses, qint64 ledgerId) const
{
    // The Message-ID covers the list of addresses, but the unsubscribe token names the first one
    // alone. Without addresses, or without a positive ledger id, the matching token is left empty.
    return {idTag(campaign, addresses), addresses.isEmpty() ? QString() : unsubscribeToken(campaign, addresses.constFirst()),
            ledgerId > 0 ? webToken(ledgerId) : QString()};
}

} // namespace campaign
