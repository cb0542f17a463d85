/*
 * Checks the address rules with no network: parsing one address, comparing two domains for a
 * single slip, and judging a whole field that may hold several addresses. Parsing and comparing
 * run from tables of input and expected result. Fields are judged in two steps: survey gathers the
 * domains and the case duplicates from all the fields, then judgeField weighs one field against
 * those duplicates and a map of domain answers written out by hand.
 */
#include <addresscheck/address.h>
#include <addresscheck/check.h>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using addresscheck::AddressProblem;
using addresscheck::DomainAnswer;
using addresscheck::DomainVerdict;

TEST(AddressForm, TheRulesOfSmtpPaths)
{
    // 64 characters is the longest local part that passes: the table takes this one as it is and
    // refuses it with one more letter.
    const QString local64(64, u'a');
    const QString label63(63, u'b');
    // Four labels of 63 and three dots make 4 * 63 + 3 = 255 characters. Each label is within its
    // own limit, so only the total length can fail the address.
    const QString domain255 = label63 + u'.' + label63 + u'.' + label63 + u'.' + QString(63, u'c');
    const struct {
        QString address;
        bool valid;
    } cases[] = {
        {u"fulano@empresa.com.br"_s, true},
        {u"Fulano.De-Tal+news@Empresa.COM.BR"_s, true},
        {u"o'brien@empresa.test"_s, true},
        {u"\"quoted\"@empresa.test"_s, true},
        {local64 + u"@x.test"_s, true},
        {local64 + u"a@x.test"_s, false}, // 65 octets of local part
        {u"a@"_s + label63 + u".test"_s, true},
        {u"a@"_s + label63 + u"b.test"_s, false}, // a label of 64
        {u"a@"_s + domain255, false},            // over 254 in all
        {u"sem-arroba.test"_s, false},
        {u"@empresa.test"_s, false},
        {u"a@"_s, false},
        {u".a@empresa.test"_s, false},
        {u"a.@empresa.test"_s, false},
        {u"a..b@empresa.test"_s, false},
        {u"a@empresa..test"_s, false},
        {u"a@-empresa.test"_s, false},
        {u"a@empresa-.test"_s, false},
        {u"a@empresa_x.test"_s, false},
        {u"a b@empresa.test"_s, false},
        {u"joão@empresa.test"_s, false},
        {u"a@empresa.tést"_s, false},
        {u"a@b@empresa.test"_s, false},
        {u"a@[192.0.2.1]"_s, true},
        {u"a@empresa.test."_s, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(addresscheck::parseAddress(c.address).has_value(), c.valid) << c.address.toStdString();
    // The domain comes back in lower case, so one spelling serves as the key for its answer
    // however the contact was typed.
    EXPECT_EQ(addresscheck::parseAddress(u"Fulano@Empresa.COM"_s)->domain, u"empresa.com"_s);
    // An address in brackets is marked, since it holds an IP address and not a name to ask DNS
    // about.
    EXPECT_TRUE(addresscheck::parseAddress(u"a@[192.0.2.1]"_s)->literal);
}

TEST(AddressForm, OneEditApart)
{
    const struct {
        QString a, b;
        bool apart;
    } cases[] = {
        {u"gmial.com"_s, u"gmail.com"_s, true},    // neighbours swapped
        {u"hotmial.com"_s, u"hotmail.com"_s, true},
        {u"gmail.con"_s, u"gmail.com"_s, true},    // a letter changed
        {u"yahoo.com.b"_s, u"yahoo.com.br"_s, true}, // one dropped
        {u"gmaill.com"_s, u"gmail.com"_s, true},   // one added
        {u"uol.com.br"_s, u"bol.com.br"_s, true},
        {u"gmail.com"_s, u"gmail.com"_s, false},
        {u"gamil.con"_s, u"gmail.com"_s, false},   // two edits
        {u"mgail.cmo"_s, u"gmail.com"_s, false},
        {u"empresa.com"_s, u"gmail.com"_s, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(addresscheck::oneEditApart(c.a, c.b), c.apart) << c.a.toStdString() << " " << c.b.toStdString();
        // Asked the other way round too, because a letter dropped from one side is a letter added
        // from the other: yahoo.com.b is one shorter than yahoo.com.br, and the reverse is one
        // longer.
        EXPECT_EQ(addresscheck::oneEditApart(c.b, c.a), c.apart) << c.b.toStdString() << " " << c.a.toStdString();
    }
    EXPECT_EQ(addresscheck::providerOneEditAway(u"gmial.com"_s), u"gmail.com"_s);
    EXPECT_EQ(addresscheck::providerOneEditAway(u"yahoo.com.b"_s), u"yahoo.com.br"_s);
    // Both real, one edit apart: neither is the other's slip.
    EXPECT_EQ(addresscheck::providerOneEditAway(u"bol.com.br"_s), QString());
    EXPECT_EQ(addresscheck::providerOneEditAway(u"uol.com.br"_s), QString());
}

// Each address of a field apart, the worst finding for the field; a typo only where the domain has
// no mail servers of its own.
TEST(AddressVerdicts, FieldsJudgedFromTheirAddressesAndTheirDomains)
{
    // desconhecido.test and bol.com.br have no entry here although cases below use them: a domain
    // without an answer is treated like an unverified one, and no problem is reported.
    const QHash<QString, DomainAnswer> domains{
        {u"empresa.test"_s, {DomainVerdict::MailServers, u"mx.empresa.test"_s}},
        {u"nullmx.test"_s, {DomainVerdict::NullMx, {}}},
        {u"sumiu.test"_s, {DomainVerdict::NoSuchDomain, {}}},
        {u"vazio.test"_s, {DomainVerdict::NoRecords, {}}},
        {u"lento.test"_s, {DomainVerdict::Unverified, u"Timeout"_s}},
        {u"gmail.co"_s, {DomainVerdict::MailServers, u"mx.gmail.co"_s}},
        {u"hotmial.com"_s, {DomainVerdict::AddressOnly, {}}},
        {u"gmial.com"_s, {DomainVerdict::NoSuchDomain, {}}},
    };
    const QStringList fields{u"Joao@empresa.test"_s, u"joao@empresa.test"_s};
    const addresscheck::FieldsSurvey s = addresscheck::survey(fields + QStringList{u"x@empresa.test"_s});
    EXPECT_EQ(s.domains, QStringList{u"empresa.test"_s});
    EXPECT_EQ(s.caseDuplicates, QSet<QString>{u"joao@empresa.test"_s});

    const struct {
        QString field;
        AddressProblem problem;
        QString suggestion;
    } cases[] = {
        {u"fulano@empresa.test"_s, AddressProblem::None, {}},
        {u"a@nullmx.test"_s, AddressProblem::NoMailServer, {}},
        {u"a@sumiu.test"_s, AddressProblem::NoMailServer, {}},
        {u"a@vazio.test"_s, AddressProblem::NoMailServer, {}},
        {u"a@lento.test"_s, AddressProblem::None, {}},       // not known: nothing said against it
        {u"a@desconhecido.test"_s, AddressProblem::None, {}},
        {u"a@gmial.com"_s, AddressProblem::Typo, u"gmail.com"_s},
        {u"a@hotmial.com"_s, AddressProblem::Typo, u"hotmail.com"_s},
        {u"a@gmail.co"_s, AddressProblem::None, {}},         // has MX of its own
        {u"a@bol.com.br"_s, AddressProblem::None, {}},
        {u"PostMaster@empresa.test"_s, AddressProblem::Role, {}},
        {u"noreply@empresa.test"_s, AddressProblem::Role, {}},
        {u"Joao@empresa.test"_s, AddressProblem::CaseDuplicate, {}},
        {u"fulano@empresa.test; abuse@empresa.test"_s, AddressProblem::Role, {}},
        {u"abuse@empresa.test, a@nullmx.test"_s, AddressProblem::NoMailServer, {}},
        {u"a@empresa.test; sem arroba"_s, AddressProblem::Invalid, {}},
        {u"sem-arroba"_s, AddressProblem::Invalid, {}},
        {u""_s, AddressProblem::Invalid, {}},
    };
    for (const auto &c : cases) {
        const addresscheck::FieldVerdict v = addresscheck::judgeField(c.field, domains, s.caseDuplicates);
        EXPECT_EQ(v.problem, c.problem) << c.field.toStdString();
        EXPECT_EQ(v.suggestion, c.suggestion) << c.field.toStdString();
    }
}
