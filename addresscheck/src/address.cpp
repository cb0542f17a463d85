/*
 * Tests addresses by their text alone, against fixed limits and tables, with no lookup. A
 * contact's field is first cut into single addresses; parseAddress then splits one at its last "@"
 * and passes each side to the small form predicates. The role test takes the parts that come out
 * of it. The provider functions compare a whole domain with one fixed list and fold no case
 * themselves, so they need the domain in lower case, as parseAddress gives it.
 */
#include <addresscheck/address.h>

#include <common/address.h>
#include <mailer/recipients.h>

#include <QSet>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace addresscheck {
namespace {

constexpr qsizetype kMaxLocal = 64;
constexpr qsizetype kMaxDomain = 255;
constexpr qsizetype kMaxLabel = 63;
// The path's 256 octets less its angle brackets.
constexpr qsizetype kMaxAddress = 254;

bool isAtext(QChar c)
{
    // The range goes first because isLetterOrNumber is also true of accented and non-Latin
    // letters; after it only ASCII ones can pass.
    if (c.unicode() > 126 || c.unicode() < 33)
        return false;
    if (c.isLetterOrNumber())
        return true;
    return u"!#$%&'*+-/=?^_`{|}~"_s.contains(c);
}

bool isDotString(QStringView local)
{
    if (local.isEmpty() || local.startsWith(u'.') || local.endsWith(u'.') || local.contains(u".."_s))
        return false;
    return std::all_of(local.begin(), local.end(), [](QChar c) { return c == u'.' || isAtext(c); });
}

// "..." with qtextSMTP or backslash pairs inside.
bool isQuotedString(QStringView local)
{
    // The length is tested too, since a lone quote both starts and ends with one.
    if (local.size() < 2 || !local.startsWith(u'"') || !local.endsWith(u'"'))
        return false;
    for (qsizetype i = 1; i + 1 < local.size(); ++i) {
        const char16_t c = local[i].unicode();
        if (c == u'\\') {
            // The escaped character must come before the closing quote. In the four characters
            // "a\" the backslash at 2 moves i to 3, the last place, and 3 + 1 >= 4 refuses the
            // text.
            if (++i + 1 >= local.size() || local[i].unicode() < 32 || local[i].unicode() > 126)
                return false;
        } else if (c < 32 || c > 126 || c == u'"') {
            return false;
        }
    }
    return true;
}

bool isLabel(QStringView label)
{
    if (label.isEmpty() || label.size() > kMaxLabel || label.startsWith(u'-') || label.endsWith(u'-'))
        return false;
    return std::all_of(label.begin(), label.end(), [](QChar c) {
        return c.unicode() < 128 && (c.isLetterOrNumber() || c == u'-');
    });
}

bool isDomainName(QStringView domain)
{
    if (domain.isEmpty() || domain.size() > kMaxDomain)
        return false;
    // split keeps empty pieces, so a doubled, leading or trailing dot gives an empty label, which
    // isLabel refuses. A name of a single label passes.
    const auto labels = domain.split(u'.');
    return std::all_of(labels.begin(), labels.end(), [](QStringView l) { return isLabel(l); });
}

// "[192.0.2.1]" or "[IPv6:...]": the form is checked loosely, as nothing is looked up for it.
bool isAddressLiteral(QStringView domain)
{
    if (domain.size() < 3 || !domain.startsWith(u'[') || !domain.endsWith(u']'))
        return false;
    const QStringView inner = domain.mid(1, domain.size() - 2);
    return std::all_of(inner.begin(), inner.end(), [](QChar c) {
        return c.unicode() < 128 && (c.isLetterOrNumber() || c == u'.' || c == u':');
    });
}

const QStringList &providers()
{
    // The order counts: providerOneEditAway returns the first entry that fits.
    static const QStringList list{
        u"gmail.com"_s,       u"googlemail.com"_s,  u"hotmail.com"_s,  u"hotmail.com.br"_s, u"outlook.com"_s,
        u"outlook.com.br"_s,  u"live.com"_s,        u"msn.com"_s,      u"yahoo.com"_s,      u"yahoo.com.br"_s,
        u"ymail.com"_s,       u"icloud.com"_s,      u"me.com"_s,       u"aol.com"_s,        u"uol.com.br"_s,
        u"bol.com.br"_s,      u"terra.com.br"_s,    u"ig.com.br"_s,    u"globo.com"_s,      u"globomail.com"_s,
        u"r7.com"_s,          u"oi.com.br"_s,       u"zipmail.com.br"_s, u"superig.com.br"_s, u"live.com.br"_s,
        u"protonmail.com"_s,  u"proton.me"_s,       u"gmx.com"_s,      u"yandex.com"_s,     u"zoho.com"_s,
    };
    return list;
}

} // namespace

std::optional<AddressParts> parseAddress(const QString &address)
{
    if (address.size() > kMaxAddress || !common::isPlainAddress(address))
        return std::nullopt;
    // The last one, because a quoted local part may hold "@" while no accepted domain can.
    const qsizetype at = address.lastIndexOf(u'@');
    AddressParts parts{address.left(at), address.mid(at + 1).toLower()};
    if (parts.local.size() > kMaxLocal || !(isDotString(parts.local) || isQuotedString(parts.local)))
        return std::nullopt;
    if (isAddressLiteral(parts.domain)) {
        parts.literal = true;
        return parts;
    }
    if (!isDomainName(parts.domain))
        return std::nullopt;
    return parts;
}

QStringList addressesOfField(const QString &field)
{
    QStringList out;
    for (const mailer::MailAddress &a : mailer::parseAddressList(field))
        out.append(a.address);
    return out;
}

bool isRoleAddress(const AddressParts &address)
{
    static const QSet<QString> roles{
        u"postmaster"_s, u"abuse"_s,       u"noreply"_s,     u"no-reply"_s,      u"no_reply"_s,  u"donotreply"_s,
        u"do-not-reply"_s, u"naoresponda"_s, u"nao-responda"_s, u"nao_responda"_s, u"naoresponder"_s,
        u"mailer-daemon"_s, u"hostmaster"_s, u"webmaster"_s,   u"root"_s,          u"spam"_s,      u"listserv"_s,
        u"majordomo"_s,
    };
    // "abuse+x": the same desk.
    const QString box = address.local.section(u'+', 0, 0).toLower();
    // Without a "+" the section is the whole local part. The set is in lower case, so "Abuse+x" is
    // looked for as "abuse".
    return roles.contains(box);
}

bool isKnownProvider(const QString &domain)
{
    return providers().contains(domain);
}

bool oneEditApart(QStringView a, QStringView b)
{
    // With the shorter text in a, a letter added and a letter dropped are one case.
    if (a.size() > b.size())
        std::swap(a, b);
    const qsizetype n = a.size();
    if (b.size() - n > 1)
        return false;
    // i stops at the first difference, or at n when a is the start of b.
    qsizetype i = 0;
    while (i < n && a[i] == b[i])
        ++i;
    // "gmil.com" and "gmail.com" part at i = 2; "il.com" is what follows the extra "a", so they
    // are one edit apart.
    if (b.size() == n + 1) // one letter added
        return a.mid(i) == b.mid(i + 1);
    if (i == n) // the same text
        return false;
    if (a.mid(i + 1) == b.mid(i + 1)) // one letter changed
        return true;
    // Two neighbours swapped: "gmial.com" and "gmail.com" part at 2, "ia" mirrors "ai", and
    // "l.com" ends both. i + 1 < n keeps the second index inside the texts.
    return i + 1 < n && a[i] == b[i + 1] && a[i + 1] == b[i] && a.mid(i + 2) == b.mid(i + 2);
}

QString providerOneEditAway(const QString &domain)
{
    // Listed domains can be one edit from each other, as "ymail.com" and "gmail.com" are, so a
    // known one must leave before the search.
    if (isKnownProvider(domain))
        return {};
    for (const QString &p : providers()) {
        if (oneEditApart(domain, p))
            return p;
    }
    return {};
}

} // namespace addresscheck
