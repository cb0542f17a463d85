/*
 * Runs parseAddressList over recipient lines as a person might type them and compares names,
 * addresses and order with the expected list, both turned into text by shown.
 */
#include <mailer/recipients.h>

#include <gtest/gtest.h>

using namespace mailer;
using namespace Qt::Literals::StringLiterals;

namespace {

// Readable on failure: "name" <address> entries joined by " | ".
std::string shown(const MailAddressList &list)
{
    QStringList entries;
    for (const MailAddress &a : list)
        entries << u"\"%1\" <%2>"_s.arg(a.name, a.address);
    return entries.join(u" | "_s).toStdString();
}

} // namespace

TEST(ParseAddressList, Cases)
{
    struct Case {
        QString text;
        MailAddressList expected;
    };
    // Commas and semicolons both separate entries, but not inside quotes or parentheses, and empty
    // entries vanish. Text in parentheses may nest and is dropped, as is a group label such as
    // "Clientes:" with its closing semicolon. Inside quotes a backslash keeps the next character,
    // so an escaped quote becomes part of the name. An empty <> gives no entry.
    const QList<Case> cases{
        {u""_s, {}},
        {u"   \t "_s, {}},
        {u"ana@cliente.test"_s, {{{}, u"ana@cliente.test"_s}}},
        {u"  ana@cliente.test  "_s, {{{}, u"ana@cliente.test"_s}}},
        {u"ana@a.test, bia@b.test;caio@c.test"_s,
         {{{}, u"ana@a.test"_s}, {{}, u"bia@b.test"_s}, {{}, u"caio@c.test"_s}}},
        {u"ana@a.test,,; ;bia@b.test,"_s, {{{}, u"ana@a.test"_s}, {{}, u"bia@b.test"_s}}},
        {u"Ana Souza <ana@a.test>"_s, {{u"Ana Souza"_s, u"ana@a.test"_s}}},
        {u"<ana@a.test>"_s, {{{}, u"ana@a.test"_s}}},
        {u"\"Souza, Ana\" <ana@a.test>, bia@b.test"_s, {{u"Souza, Ana"_s, u"ana@a.test"_s}, {{}, u"bia@b.test"_s}}},
        {u"\"Ana \\\"Aninha\\\" \\\\ Souza\" <ana@a.test>"_s, {{u"Ana \"Aninha\" \\ Souza"_s, u"ana@a.test"_s}}},
        {u"ana@a.test (escritório, filial; sul)"_s, {{{}, u"ana@a.test"_s}}},
        {u"(antes (aninhado) ainda) ana@a.test"_s, {{{}, u"ana@a.test"_s}}},
        {u"Clientes: ana@a.test, bia@b.test;"_s, {{{}, u"ana@a.test"_s}, {{}, u"bia@b.test"_s}}},
        {u"Vazio:; caio@c.test"_s, {{{}, u"caio@c.test"_s}}},
        {u"<>"_s, {}},
        {u" <> , ana@a.test"_s, {{{}, u"ana@a.test"_s}}},
        {u"José da Silva <jose@ç.test>"_s, {{u"José da Silva"_s, u"jose@ç.test"_s}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(shown(parseAddressList(c.text)), shown(c.expected)) << c.text.toStdString();
}
