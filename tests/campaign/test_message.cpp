/*
 * Checks campaign messages from composition to wire bytes, together with the MIME helpers they
 * rest on: boundary, date, header folding and quoted-printable. Most tests write a picture into
 * the fixture's temporary directory, compose a message on that directory, set recipients and
 * render it. The result is then compared byte for byte, or passed to a Python script whose JSON
 * report is compared with the inputs. Rendering with fixedOptions() pins boundary, date and id,
 * while rendering without options lets them vary and is used where that variation is itself under
 * test. Two tests change process-wide state, the time zone and Qt's default locale, and set it
 * again before they end.
 */
#include <common/error.h>
#include <campaign/company.h>
#include <returns/bounces.h>
#include <campaign/message.h>
#include <mailer/mime.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QUrl>
#include <QUrlQuery>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <ctime>

using namespace Qt::StringLiterals;
using campaign::CampaignMessage;
using mailer::MailAddress;
using mailer::MailAddressList;
using campaign::RenderOptions;

// Readable failure messages for Qt values.
void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

// Both PrintTo overloads must stay outside the unnamed namespace below. GoogleTest finds them by
// argument-dependent lookup, which searches the namespace of the Qt types, here the global one,
// and does not look into an unnamed namespace.
void PrintTo(const QJsonArray &array, std::ostream *os)
{
    *os << QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString();
}

namespace {

// Expected values repeat this address or its domain in From, in Message-ID and in the default
// List-Unsubscribe, so a change here means changing those literals too.
const QString kSenderAddress = u"vendas@torvel-exemplo.com.br"_s;
// Has the shape of a random boundary: 34 characters with a single "=_". That pair cannot occur in
// quoted-printable text, where "=" is followed by two hex digits or a line end, nor in base64,
// where "=" is only padding at the end.
const QByteArray kBoundary = "0123456789abcdefghijklmn=_OPQRSTUV";

// The offset is in seconds: -3 * 3600 = -10800, which renders as "-0300". The id is only the part
// before "@"; the message adds the sender's domain, giving <fixed.id@torvel-exemplo.com.br>.
RenderOptions fixedOptions()
{
    return {kBoundary, QDateTime(QDate(2026, 12, 17), QTime(10, 5), QTimeZone(-3 * 3600)), "fixed.id"};
}

// As std::string a mismatch is printed as text with a line diff, and zero bytes inside the data
// are kept.
std::string str(const QByteArray &bytes)
{
    return bytes.toStdString();
}

// Parses a message with Python's own e-mail package, an implementation independent of ours.
QJsonObject readWithPython(const QByteArray &message)
{
    // Stays in scope until the function returns, because the file is deleted when this object is
    // destroyed and Python must still be able to open it.
    QTemporaryFile file;
    if (!file.open()) {
        ADD_FAILURE() << "cannot create a temporary file";
        return {};
    }
    file.write(message);
    // Closing flushes the buffered bytes, so the script reads the whole message. A closed
    // QTemporaryFile stays on disk and keeps its name.
    file.close();
    QProcess python;
    python.start(u"/usr/bin/python3"_s,
                 {QStringLiteral(AVISORA_SOURCE_DIR "/tests/campaign/read_message.py"), file.fileName()});
    // Blocks for at most 30 seconds. A timeout or a non-zero exit records a test failure and
    // returns an empty object, which lets callers stop with ASSERT_FALSE(seen.isEmpty()) instead
    // of failing on each field.
    if (!python.waitForFinished(30000) || python.exitCode() != 0) {
        ADD_FAILURE() << "python failed: " << python.readAllStandardError().toStdString();
        return {};
    }
    // Output that is not JSON yields an empty object here without a recorded failure, so the
    // caller's own check has to catch that case.
    return QJsonDocument::fromJson(python.readAllStandardOutput()).object();
}

// Gives the [name, address] form in which the script reports From and To. Order counts in the
// comparison, and a null name becomes an empty string.
QJsonArray addressPairs(const MailAddressList &list)
{
    QJsonArray pairs;
    for (const MailAddress &a : list)
        pairs.append(QJsonArray{a.name, a.address});
    return pairs;
}

QList<QByteArray> linesOf(const QByteArray &message)
{
    // Text that ends in a line break yields a last empty element: "a\r\nb\r\n" becomes "a", "b"
    // and "". Callers that count lines have to allow for it.
    QList<QByteArray> lines = message.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    return lines;
}

// GoogleTest builds a new fixture for each test, so each has its own empty directory and no
// picture until it writes one. A failed ASSERT in SetUp keeps the test body from running.
class CampaignMessageTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    // Takes the file name from the production code, so the picture lands where a message composed
    // on this directory looks for it.
    QString picturePath() const { return m_dir.filePath(campaign::campaignPictureFileName()); }

    // WriteOnly truncates, so a second call replaces the first picture. The file is closed when
    // the function returns, and a render right after it sees all the bytes.
    void writePicture(const QByteArray &bytes) const
    {
        QFile file(picturePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // Needs no picture yet: composing on an empty directory succeeds, and a missing file shows up
    // only in checkPicture() or render(). The message has no recipients until the test sets them.
    CampaignMessage compose(const QString &senderName = campaign::company::defaultSenderName()) const
    {
        return CampaignMessage(kSenderAddress, senderName, m_dir.path());
    }

    QTemporaryDir m_dir;
};

TEST_F(CampaignMessageTest, RendersTheExactHeaderBlockAndPartHeaders)
{
    // The 120 bytes 0 to 119 make base64 lines of 57, 57 and 6 bytes, that is two full lines of 76
    // characters and a short one of 8, as the expected tail shows.
    QByteArray picture;
    for (int i = 0; i < 120; ++i)
        picture += char(i);
    writePicture(picture);

    struct Row {
        QString senderName;
        QByteArray fromLines;
    };
    // The rows cover three ways to write the sender's name. Words that need it become encoded
    // words while their neighbours stay plain; an ASCII name with quotes and backslashes becomes a
    // quoted string with both escaped; and without a name the address is used as the quoted name.
    const Row rows[] = {
        {campaign::company::defaultSenderName(),
         "From: Torvel =?UTF-8?B?SW5mb3Jtw6F0aWNh?= Ltda - =?UTF-8?B?KDExKQ==?=\r\n"
         " 3555-0100 <vendas@torvel-exemplo.com.br>\r\n"},
        {uR"(Loja "Central" \ Sul)"_s, R"(From: "Loja \"Central\" \\ Sul" <vendas@torvel-exemplo.com.br>)" "\r\n"},
        {QString(), R"(From: "vendas@torvel-exemplo.com.br" <vendas@torvel-exemplo.com.br>)" "\r\n"},
    };
    // Follows the From lines and fixes header order, folding and part headers. The body is in
    // ISO-8859-1, so "ó" is the single byte =F3, and the blank at the end of the line is written
    // =20 because transport may strip a bare trailing blank.
    const QByteArray rest =
        "Subject: Sistema para =?UTF-8?B?RW1pc3PDo28=?= de NFe completo e\r\n"
        " =?UTF-8?B?YWNlc3PDrXZlbA==?= - Torvel =?UTF-8?B?SW5mb3Jtw6F0aWNh?= LTDA\r\n"
        "To: cliente@example.com, =?UTF-8?B?Sm9zw6k=?= da Silva <jose@example.com.br>\r\n"
        "Content-Type: multipart/mixed;\r\n"
        "\tcharset=ISO-8859-1;\r\n"
        "\tboundary=\"0123456789abcdefghijklmn=_OPQRSTUV\"\r\n"
        "MIME-Version: 1.0\r\n"
        "Date: Thu, 17 Dec 2026 10:05:00 -0300\r\n"
        "Message-ID: <fixed.id@torvel-exemplo.com.br>\r\n"
        "List-Unsubscribe: <mailto:vendas@torvel-exemplo.com.br?subject=unsubscribe>\r\n"
        "\r\n"
        "This is a multi-part message in MIME format\r\n"
        "\r\n"
        "--0123456789abcdefghijklmn=_OPQRSTUV\r\n"
        "Content-Type: text/html\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "Content-Disposition: inline\r\n"
        "\r\n"
        "<HTML><BODY>\r\n"
        "A partir de Janeiro pr=F3ximo, ou pouco mais de 3 meses,=20\r\n";
    // Three line breaks follow </HTML>: the first ends that line, the second is the empty last
    // line of the HTML, and the third belongs to the boundary delimiter after it.
    const QByteArray tail =
        "</BODY>\r\n"
        "</HTML>\r\n"
        "\r\n"
        "\r\n"
        "--0123456789abcdefghijklmn=_OPQRSTUV\r\n"
        "Content-Type: image/jpeg;\r\n"
        "\tname=\"MarketingOutubro2016.jpg\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment;\r\n"
        "\tfilename=\"MarketingOutubro2016.jpg\"\r\n"
        "content-ID: MarketingOutubro2016.jpg\r\n"
        "\r\n"
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\r\n"
        "OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3Bx\r\n"
        "cnN0dXZ3\r\n"
        "\r\n"
        "--0123456789abcdefghijklmn=_OPQRSTUV--\r\n"
        "\r\n";

    for (const Row &row : rows) {
        SCOPED_TRACE(row.senderName.toStdString());
        CampaignMessage message = compose(row.senderName);
        message.setRecipients({{QString(), u"cliente@example.com"_s}, {u"José da Silva"_s, u"jose@example.com.br"_s}});
        const QByteArray rendered = message.render(fixedOptions());
        // qMin keeps first() and last() within the array, so a render that came out too short
        // fails as a text mismatch instead of breaking their precondition. The middle of the HTML
        // is not compared in this test.
        EXPECT_EQ(str(rendered.first(qMin(rendered.size(), row.fromLines.size() + rest.size()))),
                  str(row.fromLines + rest));
        EXPECT_EQ(str(rendered.last(qMin(rendered.size(), tail.size()))), str(tail));
    }
}

TEST_F(CampaignMessageTest, IndependentReaderSeesTheComposedMessage)
{
    QByteArray picture(5000, Qt::Uninitialized);
    // A fixed seed gives the same 5000 bytes on each run, so a failure can be repeated. The values
    // span 0 to 255, which shows that the picture is carried as binary and not as text.
    QRandomGenerator random(7);
    for (char &c : picture)
        c = char(random.bounded(256));
    writePicture(picture);

    CampaignMessage message = compose();
    // The names hold characters with a meaning in address lists. If the comma in the second or the
    // quotes in the third were not protected, the reader would report other names or more than
    // three addresses.
    const MailAddressList recipients = {
        {QString(), u"cliente@example.com"_s},
        {u"José (Compras), Filial"_s, u"jose@example.com.br"_s},
        {uR"(Ana "Bia" Souza)"_s, u"ana@example.org"_s},
    };
    message.setRecipients(recipients);
    const QJsonObject seen = readWithPython(message.render(fixedOptions()));
    ASSERT_FALSE(seen.isEmpty());

    EXPECT_EQ(seen[u"defects"_s].toArray(), QJsonArray());
    // Compares the full list in order, so adding, dropping or moving a top-level header fails here
    // even if each value is right.
    EXPECT_EQ(seen[u"header_names"_s].toArray(),
              QJsonArray({u"From"_s, u"Subject"_s, u"To"_s, u"Content-Type"_s, u"MIME-Version"_s, u"Date"_s,
                          u"Message-ID"_s, u"List-Unsubscribe"_s}));
    EXPECT_EQ(seen[u"list_unsubscribe"_s].toString(), u"<mailto:vendas@torvel-exemplo.com.br?subject=unsubscribe>");
    EXPECT_EQ(seen[u"subject"_s].toString(), CampaignMessage::subject());
    EXPECT_EQ(seen[u"from"_s].toArray(), addressPairs({{campaign::company::defaultSenderName(), kSenderAddress}}));
    EXPECT_EQ(seen[u"to"_s].toArray(), addressPairs(recipients));
    EXPECT_EQ(seen[u"content_type"_s].toString(), u"multipart/mixed");
    EXPECT_EQ(seen[u"charset"_s].toString(), u"ISO-8859-1");
    EXPECT_EQ(seen[u"mime_version"_s].toString(), u"1.0");
    EXPECT_EQ(seen[u"date"_s].toString(), u"2026-12-17T10:05:00-03:00");
    EXPECT_EQ(seen[u"message_id"_s].toString(), u"<fixed.id@torvel-exemplo.com.br>");

    const QJsonArray parts = seen[u"parts"_s].toArray();
    ASSERT_EQ(parts.size(), 2);
    const QJsonObject html = parts[0].toObject();
    EXPECT_EQ(html[u"content_type"_s].toString(), u"text/html");
    // The HTML part declares no charset of its own; it stands only on the multipart header.
    // isNull() holds for a JSON null but not for an absent key, so the script has to report the
    // field as null.
    EXPECT_TRUE(html[u"charset"_s].isNull());
    EXPECT_EQ(html[u"disposition"_s].toString(), u"inline");
    EXPECT_EQ(html[u"defects"_s].toArray(), QJsonArray());
    const QStringList lines = CampaignMessage::htmlLines();
    ASSERT_EQ(lines.size(), 18);
    // The body ends with a line break, so splitting it leaves one empty string after the 18 lines.
    EXPECT_EQ(html[u"text"_s].toString().split(u"\r\n"_s), lines + QStringList{QString()});

    const QJsonObject image = parts[1].toObject();
    EXPECT_EQ(image[u"content_type"_s].toString(), u"image/jpeg");
    EXPECT_EQ(image[u"disposition"_s].toString(), u"attachment");
    EXPECT_EQ(image[u"filename"_s].toString(), u"MarketingOutubro2016.jpg");
    EXPECT_EQ(image[u"name"_s].toString(), u"MarketingOutubro2016.jpg");
    EXPECT_EQ(image[u"content_id"_s].toString(), u"MarketingOutubro2016.jpg");
    EXPECT_EQ(image[u"defects"_s].toArray(), QJsonArray());
    EXPECT_EQ(image[u"base64"_s].toString().toLatin1(), picture.toBase64());
    EXPECT_EQ(seen[u"cid_part"_s].toInt(), 1);
}

// An operator's campaign names its list (RFC 2919) under the sender's domain, the name encoded
// where it is not ASCII; campaign 1's header block above has none.
TEST(OperatorCampaignListId, NamesTheCampaignUnderTheSendersDomain)
{
    struct Row {
        int number;
        QString name;
        QString seen;
    };
    // A plain ASCII name comes back inside quotes, a name that had to be encoded comes back
    // without them, and an empty name leaves only the bracketed id. The sender below is written
    // with capitals, so the rows also show that the id takes the domain in lower case.
    const Row rows[] = {
        {5, u"Oferta de Natal"_s, u"\"Oferta de Natal\" <5.campanhas.torvel-exemplo.com.br>"_s},
        {12, u"Promoção de verão ☀ para clientes antigos da região Sul"_s,
         u"Promoção de verão ☀ para clientes antigos da região Sul <12.campanhas.torvel-exemplo.com.br>"_s},
        {7, QString(), u"<7.campanhas.torvel-exemplo.com.br>"_s},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        campaign::Campaign c;
        c.number = row.number;
        c.name = row.name;
        c.subject = u"Oferta"_s;
        c.html = u"<p>Olá</p>"_s;
        CampaignMessage message(u"Vendas@Torvel-Exemplo.com.br"_s, u"Torvel"_s, c);
        message.setRecipients({{QString(), u"cliente@example.com"_s}});
        const QByteArray wire = message.render(fixedOptions());
        const QJsonObject seen = readWithPython(wire);
        ASSERT_FALSE(seen.isEmpty());
        EXPECT_EQ(seen[u"defects"_s].toArray(), QJsonArray());
        EXPECT_EQ(seen[u"list_id"_s].toString(), row.seen);
        // The leading line break ties the match to the start of a header line, so the same text
        // inside another value would not count.
        EXPECT_EQ(wire.count("\r\nList-Id:"), 1);
        // Header bytes must all be ASCII, encoded names included. The cast matters where char is
        // signed: byte 0xC3 would be negative there and pass a plain "< 0x80".
        const QByteArray head = wire.first(wire.indexOf("\r\n\r\n"));
        EXPECT_TRUE(std::all_of(head.begin(), head.end(), [](char b) { return uchar(b) < 0x80; })) << str(head);
    }
}

TEST_F(CampaignMessageTest, UnsubscribeHeadersCarryTheAddressAndTheRecipientsOneClickUrl)
{
    writePicture("x");
    CampaignMessage message = compose();
    message.setUnsubscribe(u"sair+lista@torvel-exemplo.com.br"_s,
                           u"https://torvel-exemplo.com.br/sair?e={email}&c=1"_s);
    // The first address is full of characters with a meaning in a query: "+" must become %2B, or
    // it may be read as a blank, and "&" must become %26, or it would start a new parameter. The
    // second recipient shows that {email} takes the first address only.
    message.setRecipients({{u"Ana"_s, u"ana+compras&x=1@example.org"_s}, {QString(), u"b@example.org"_s}});
    const QByteArray rendered = message.render(fixedOptions());
    EXPECT_NE(rendered.indexOf("Message-ID: <fixed.id@torvel-exemplo.com.br>\r\n"
                               "List-Unsubscribe: <mailto:sair+lista@torvel-exemplo.com.br?subject=unsubscribe>,\r\n"
                               " <https://torvel-exemplo.com.br/sair?e=ana%2Bcompras%26x%3D1%40example.org&c=1>\r\n"
                               "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n\r\n"),
              -1)
        << str(rendered.first(900));

    const QJsonObject seen = readWithPython(rendered);
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen[u"defects"_s].toArray(), QJsonArray());
    EXPECT_EQ(seen[u"list_unsubscribe_urls"_s].toArray(),
              QJsonArray({u"mailto:sair+lista@torvel-exemplo.com.br?subject=unsubscribe"_s,
                          u"https://torvel-exemplo.com.br/sair?e=ana%2Bcompras%26x%3D1%40example.org&c=1"_s}));
    EXPECT_EQ(seen[u"one_click_email"_s].toString(), u"ana+compras&x=1@example.org");
    EXPECT_EQ(seen[u"list_unsubscribe_post"_s].toString(), u"List-Unsubscribe=One-Click");
    EXPECT_EQ(seen[u"subject"_s].toString(), CampaignMessage::subject());
    EXPECT_EQ(seen[u"parts"_s].toArray().size(), 2);

    // An empty address setting means the sender's own.
    message.setUnsubscribe(QString(), QString());
    // Rendering the same message again shows that the second call replaced the earlier settings.
    // Without a URL there is nothing to post to, so List-Unsubscribe-Post goes as well.
    const QJsonObject plain = readWithPython(message.render(fixedOptions()));
    EXPECT_EQ(plain[u"list_unsubscribe_urls"_s].toArray(),
              QJsonArray({u"mailto:vendas@torvel-exemplo.com.br?subject=unsubscribe"_s}));
    EXPECT_TRUE(plain[u"list_unsubscribe_post"_s].isNull());
}

// The mailto's subject and the URL's {token} carry the first recipient's token: a request a mail
// program makes from that mailto proves whose it is, whatever its From line says.
TEST_F(CampaignMessageTest, TaggedUnsubscribeLinksCarryTheRecipientsToken)
{
    writePicture("x");
    CampaignMessage message = compose();
    message.setUnsubscribe(u"sair@torvel-exemplo.com.br"_s, u"https://torvel-exemplo.com.br/sair?t={token}"_s);
    message.setRecipients({{u"Ana"_s, u"ana+compras@example.org"_s}});
    const campaign::ReturnKey key(4, QByteArray(32, 'z'));
    // The tags are made for the same address as the recipient list. They change the Message-ID
    // too: the key's id tag is appended after "fixed.id." and before the "@".
    message.setReturnTags(key.tagsFor(2, {u"ana+compras@example.org"_s}));
    const QByteArray rendered = message.render(fixedOptions());
    const QString token = key.unsubscribeToken(2, u"ana+compras@example.org"_s);
    EXPECT_NE(rendered.indexOf("Message-ID: <fixed.id." + key.idTag(2, {u"ana+compras@example.org"_s}) +
                               "@torvel-exemplo.com.br>\r\n"),
              -1)
        << str(rendered.first(900));
    const QJsonArray urls = readWithPython(rendered)[u"list_unsubscribe_urls"_s].toArray();
    ASSERT_EQ(urls.size(), 2);
    // The token is percent-encoded inside the URL, so the expected text encodes it in the same
    // way.
    EXPECT_EQ(urls[1].toString(), u"https://torvel-exemplo.com.br/sair?t="_s + QString::fromLatin1(QUrl::toPercentEncoding(token)));

    const QUrl mailto(urls[0].toString());
    EXPECT_EQ(mailto.path(), u"sair@torvel-exemplo.com.br"_s);
    // FullyDecoded turns the percent escapes back into characters, among them the blank between
    // "descadastrar" and the token. The result is the subject a mail program would send.
    const QString subject = QUrlQuery(mailto).queryItemValue(u"subject"_s, QUrl::FullyDecoded);
    EXPECT_EQ(subject, u"descadastrar "_s + token);
    // Closes the circle: the subject from the rendered link goes into a request whose From names a
    // stranger. The classifier, holding the same key, must still return the recipient's address,
    // which it can learn only from the token.
    const QByteArray request = "From: someone@else.example\nTo: sair@torvel-exemplo.com.br\nSubject: " +
                               subject.toUtf8() + "\n\nx\n";
    const campaign::ReturnedMessage r = campaign::classifyReturnedMessage(
        request, u"sair@torvel-exemplo.com.br"_s, campaign::ReturnKeyRing({key}));
    EXPECT_EQ(r.kind, campaign::ReturnedMessage::Handled);
    EXPECT_EQ(r.addresses.value(0).address, u"ana+compras@example.org"_s);
}

// With its ledger row known, the URL carries the row's web token, which names nobody; the mailto keeps
// the token that proves the address.
TEST_F(CampaignMessageTest, TheUnsubscribeUrlOfASentMessageNamesItsLedgerRowOnly)
{
    writePicture("x");
    CampaignMessage message = compose();
    message.setUnsubscribe(u"sair@torvel-exemplo.com.br"_s, u"https://sair.torvel-exemplo.com.br/d/{token}"_s);
    message.setRecipients({{u"Ana"_s, u"ana+compras@example.org"_s}});
    const campaign::ReturnKey key(4, QByteArray(32, 'z'));
    // The extra argument is the ledger row. With it {token} becomes webToken(9001), while the
    // mailto subject still carries the token made from campaign 2 and the address.
    message.setReturnTags(key.tagsFor(2, {u"ana+compras@example.org"_s}, 9001));
    const QJsonArray urls = readWithPython(message.render(fixedOptions()))[u"list_unsubscribe_urls"_s].toArray();
    ASSERT_EQ(urls.size(), 2);
    const QString url = urls[1].toString();
    EXPECT_EQ(url, u"https://sair.torvel-exemplo.com.br/d/"_s + key.webToken(9001));
    EXPECT_FALSE(url.contains(u"ana"_s));
    const QString subject = QUrlQuery(QUrl(urls[0].toString())).queryItemValue(u"subject"_s, QUrl::FullyDecoded);
    EXPECT_EQ(subject, u"descadastrar "_s + key.unsubscribeToken(2, u"ana+compras@example.org"_s));

    // The ring holds keys 1 and 4, and a token made with key 4 gives back its row. Both the key's
    // number and its bytes must match: number 4 with other bytes gives 0, and so do the same bytes
    // under number 5, which the ring does not hold. 0 means that no row was proved.
    const campaign::ReturnKeyRing ring({campaign::ReturnKey(1, QByteArray(32, 'y')), key});
    EXPECT_EQ(ring.checkWebToken(key.webToken(9001).toLatin1()), 9001);
    EXPECT_EQ(ring.checkWebToken(campaign::ReturnKey(4, QByteArray(32, 'w')).webToken(9001).toLatin1()), 0);
    EXPECT_EQ(ring.checkWebToken(campaign::ReturnKey(5, QByteArray(32, 'z')).webToken(9001).toLatin1()), 0);
}

TEST_F(CampaignMessageTest, UnsafeUnsubscribeSettingsAreRefusedNamingTheKey)
{
    writePicture("x");
    struct Case {
        QString address;
        QString url;
        QString key;
    };
    // Each value would damage a header or is no usable target: line breaks that start a new
    // header, a display name where a bare address belongs, an address without "@", a scheme other
    // than https, a ">" that closes the bracket early, a blank in the host. The final check on the
    // rendered text can fail only for the rows that contain "evil".
    const Case cases[] = {
        {u"sair@torvel-exemplo.com.br\r\nBcc: x@evil.test"_s, QString(), u"UnsubscribeAddress"_s},
        {u"Sair <sair@torvel-exemplo.com.br>"_s, QString(), u"UnsubscribeAddress"_s},
        {u"sair"_s, QString(), u"UnsubscribeAddress"_s},
        {QString(), u"http://torvel-exemplo.com.br/sair?e={email}"_s, u"UnsubscribeUrl"_s},
        {QString(), u"https://torvel-exemplo.com.br/sair\r\nBcc: x@evil.test"_s, u"UnsubscribeUrl"_s},
        {QString(), u"https://torvel-exemplo.com.br/sair>, <mailto:x@evil.test"_s, u"UnsubscribeUrl"_s},
        {QString(), u"https://torvel exemplo.com.br/"_s, u"UnsubscribeUrl"_s},
        {QString(), u"javascript:alert(1)"_s, u"UnsubscribeUrl"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.address + u" | "_s + c.url).toStdString());
        CampaignMessage message = compose();
        // Catches by hand because the text matters as well as the type: the error must name the
        // setting that was refused, so the operator knows which one to correct.
        try {
            message.setUnsubscribe(c.address, c.url);
            ADD_FAILURE() << "accepted";
        } catch (const common::Error &e) {
            EXPECT_TRUE(e.message().startsWith(u"Setting "_s + c.key + u':')) << e.message().toStdString();
        }
        // The refused value never reaches the message.
        EXPECT_FALSE(message.render(fixedOptions()).contains("evil"));
    }
}

TEST_F(CampaignMessageTest, LongNamesAndSubjectsFoldAndStillDecode)
{
    writePicture("x");
    const QString longName = u"Departamento de Compras e Licitações da Prefeitura Municipal de São José dos "
                             "Campos (SP)"_s;
    const QString longAscii = u"The Quite Long Purchasing Department Name Of A Large Company Incorporated"_s;
    // Has no blank to fold at, so it must be split inside the word. It is 20 * 6 + 5 * 7 = 155
    // bytes of UTF-8. An encoded word of 75 characters has room for 45 bytes after its 12 of
    // framing, so at least four are needed, and no cut may fall inside a character of two, three
    // or four bytes.
    const QString oneLongWord = u"Ação"_s.repeated(20) + u"€𝄞"_s.repeated(5);
    const MailAddressList recipients = {
        {longName, u"compras@example.gov.br"_s},
        {longAscii, u"purchasing@example.com"_s},
        {oneLongWord, u"acao@example.com"_s},
        {QString(), u"plain.address.without.name@example.com"_s},
    };
    CampaignMessage message(kSenderAddress, longName, m_dir.path());
    message.setRecipients(recipients);
    const QByteArray rendered = message.render();

    // In turn: runs of blanks that folding must not shrink, plain text that looks like an encoded
    // word and must come back literally, a long word of two-byte characters followed by a long
    // ASCII one, and pure ASCII that can only fold at its blanks.
    const QStringList subjects = {
        u"Ação  Ótima   Promoção de fim de ano"_s,
        u"Preço =?iso-8859-1?q?falso?= especial"_s,
        u"ã"_s.repeated(70) + u" e "_s + u"x"_s.repeated(20),
        u"An ordinary ASCII subject that is long enough to need folding at one of its blanks, twice over"_s,
    };
    // Wraps each folded header into a tiny message, so the loop below and the Python reader treat
    // it like a full one. foldedHeader() supplies the header's own line break; the added one makes
    // the blank line before the body.
    QList<QByteArray> subjectMessages;
    for (const QString &subject : subjects)
        subjectMessages.append(mailer::mime::foldedHeader("Subject", mailer::mime::encodeUnstructured(subject))
                               + "\r\nbody\r\n");

    const QRegularExpression encodedWord(uR"(=\?[^?]*\?[bB]\?[^?]*\?=)"_s);
    for (const QByteArray &text : subjectMessages + QList<QByteArray>{rendered}) {
        const QByteArray header = text.first(text.indexOf("\r\n\r\n"));
        for (const QByteArray &line : linesOf(header)) {
            SCOPED_TRACE(str(line));
            // RFC 2047 allows 76 characters on a header line that holds an encoded word and 75 for
            // the word itself; other lines keep to the 78 that RFC 5322 recommends.
            EXPECT_LE(line.size(), line.contains("=?") ? 76 : 78);
            // A folded line of blanks alone could be taken for the empty line that ends the
            // headers.
            EXPECT_FALSE(line.trimmed().isEmpty());
            for (const auto &match : encodedWord.globalMatch(QString::fromLatin1(line)))
                EXPECT_LE(match.capturedLength(), 75);
        }
    }

    const QJsonObject seen = readWithPython(rendered);
    EXPECT_EQ(seen[u"defects"_s].toArray(), QJsonArray());
    EXPECT_EQ(seen[u"from"_s].toArray(), addressPairs({{longName, kSenderAddress}}));
    // The long word spans several encoded words; Python's default parser keeps the blanks between
    // them in address headers (CPython gh-128110), so the To header is read with its older decoder.
    EXPECT_EQ(seen[u"decoded"_s][u"To"_s].toString(),
              longName + u" <compras@example.gov.br>, \""_s + longAscii + u"\" <purchasing@example.com>, "_s
                  + oneLongWord + u" <acao@example.com>, plain.address.without.name@example.com"_s);
    for (qsizetype i = 0; i < subjects.size(); ++i) {
        const QJsonObject subjectSeen = readWithPython(subjectMessages[i]);
        EXPECT_EQ(subjectSeen[u"subject"_s].toString(), subjects[i]);
        EXPECT_EQ(subjectSeen[u"defects"_s].toArray(), QJsonArray());
    }
}

TEST_F(CampaignMessageTest, TwoSendsDifferOnlyInBoundaryDateMessageIdAndTo)
{
    writePicture(QByteArray(3000, 'p'));
    CampaignMessage message = compose();
    message.setRecipients({{QString(), u"first@example.com"_s}});
    const QByteArray first = message.render();
    message.setRecipients({{QString(), u"other@example.com"_s}});
    const QByteArray second = message.render();

    // The raw string needs the delimiter "re" because the pattern itself contains )" and would
    // otherwise end there. Carriage returns are removed before matching, since "$" in multiline
    // mode matches just before the line feed.
    const QRegularExpression boundaryLine(uR"re(^\tboundary="([0-9A-Za-z]*=_[0-9A-Za-z]*)"$)re"_s,
                                          QRegularExpression::MultilineOption);
    const QString firstBoundary = boundaryLine.match(QString::fromLatin1(first).remove(u'\r')).captured(1);
    const QString secondBoundary = boundaryLine.match(QString::fromLatin1(second).remove(u'\r')).captured(1);
    EXPECT_EQ(firstBoundary.size(), 34);
    EXPECT_EQ(secondBoundary.size(), 34);
    EXPECT_NE(firstBoundary, secondBoundary);

    QList<QByteArray> a = linesOf(QByteArray(first).replace(firstBoundary.toLatin1(), "B"));
    QList<QByteArray> b = linesOf(QByteArray(second).replace(secondBoundary.toLatin1(), "B"));
    ASSERT_EQ(a.size(), b.size());
    QSet<QByteArray> differing;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i] != b[i])
            differing.insert(a[i].first(a[i].indexOf(':') + 1));
    }
    // Two renders within the same second may carry the same Date.
    EXPECT_TRUE(differing.contains("To:"));
    EXPECT_TRUE(differing.contains("Message-ID:"));
    differing.subtract({"To:", "Date:", "Message-ID:"});
    EXPECT_TRUE(differing.isEmpty()) << str(differing.values().join(' '));

    const QRegularExpression dateLine(
        uR"(^Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
        uR"(\d{4} \d\d:\d\d:\d\d [+-]\d{4}$)"_s,
        QRegularExpression::MultilineOption);
    const QRegularExpression idLine(uR"(^Message-ID: <[^@<> ]+@torvel-exemplo\.com\.br>$)"_s,
                                    QRegularExpression::MultilineOption);
    for (const QByteArray &text : {first, second}) {
        const QString headers = QString::fromLatin1(text.first(text.indexOf("\r\n\r\n"))).remove(u'\r');
        EXPECT_TRUE(dateLine.match(headers).hasMatch()) << str(text);
        EXPECT_TRUE(idLine.match(headers).hasMatch()) << str(text);
    }
}

TEST(CampaignBoundary, IsDrawnAnewWithOneEqualsUnderscoreAtARandomPlace)
{
    const QRegularExpression shape(uR"(^[0-9A-Za-z]*=_[0-9A-Za-z]*$)"_s);
    QSet<QByteArray> seen;
    QSet<qsizetype> places;
    // Repeats the draw because one sample cannot show randomness: all 300 boundaries must differ,
    // and the "=_" pair must turn up in more than ten positions.
    for (int i = 0; i < 300; ++i) {
        const QByteArray boundary = mailer::mime::randomBoundary();
        ASSERT_EQ(boundary.size(), 34);
        ASSERT_TRUE(shape.match(QString::fromLatin1(boundary)).hasMatch()) << str(boundary);
        seen.insert(boundary);
        places.insert(boundary.indexOf("=_"));
    }
    EXPECT_EQ(seen.size(), 300);
    EXPECT_GT(places.size(), 10);
}

TEST_F(CampaignMessageTest, HtmlBodyIsQuotedPrintableWithSoftBreaksOnlyInLongLines)
{
    writePicture(QByteArray(10000, 'j'));
    const QByteArray rendered = compose().render(fixedOptions());

    for (const QByteArray &line : linesOf(rendered))
        ASSERT_LE(line.size(), 78) << str(line);   // far inside the 998 octets of RFC 5322

    const QByteArray partStart = "Content-Disposition: inline\r\n\r\n";
    const qsizetype begin = rendered.indexOf(partStart) + partStart.size();
    // Stops before the line break in front of the boundary, since that break belongs to the
    // delimiter and not to the HTML.
    const qsizetype end = rendered.indexOf("\r\n--" + kBoundary, begin);
    QList<QByteArray> encodedLines = linesOf(rendered.sliced(begin, end - begin));
    encodedLines.removeLast();   // what follows the last line break

    // Join soft-broken lines back into the HTML lines they came from.
    QList<QList<QByteArray>> htmlLines(1);
    // A "=" at the end marks a soft break, so the next line continues the same HTML line. A
    // literal "=" cannot be mistaken for it, because it is encoded as =3D.
    for (const QByteArray &line : encodedLines) {
        EXPECT_LE(line.size(), 76) << str(line);
        htmlLines.last().append(line);
        if (!line.endsWith('='))
            htmlLines.append(QList<QByteArray>());
    }
    // The last hard break opened one more group that received no lines.
    htmlLines.removeLast();
    ASSERT_EQ(htmlLines.size(), 18);
    const QStringList original = CampaignMessage::htmlLines();
    for (qsizetype i = 0; i < htmlLines.size(); ++i) {
        SCOPED_TRACE(i + 1);
        // Each soft break added one "=", so those are taken off: pieces of 76 and 10 characters
        // give 86 - 1 = 85. Next, a line must be split exactly when this length exceeds 76, which
        // rules out needless breaks as well as missing ones.
        const qsizetype encodedLength = htmlLines[i].join().size() - (htmlLines[i].size() - 1);
        EXPECT_EQ(htmlLines[i].size() > 1, encodedLength > 76);
        EXPECT_GE(encodedLength, original[i].size());
    }
    // Line numbers count from 1. These three must really be split, so the check above is known to
    // have met long lines.
    for (int line : {3, 4, 7})
        EXPECT_GT(htmlLines[line - 1].size(), 1) << "line " << line;
}

TEST_F(CampaignMessageTest, PictureIsReadOncePerMessageAndAMissingOneFailsWithTheFileError)
{
    CampaignMessage message = compose();
    EXPECT_EQ(message.picturePath(), picturePath());
    const QString error = u"Arquivo "_s + picturePath() + u": não foi possível abri-lo\nNo such file or directory"_s;
    // Both entry points must fail with the same text, so a check made before sending reports what
    // rendering would.
    for (const auto &attempt : std::initializer_list<std::function<void()>>{[&] { message.checkPicture(); },
                                                                           [&] { message.render(); }}) {
        try {
            attempt();
            ADD_FAILURE() << "no error for a missing picture";
        } catch (const common::Error &e) {
            EXPECT_EQ(e.message(), error);
        }
    }

    // Long enough for several base64 lines, ending in a short one.
    QByteArray first;
    for (int i = 0; i < 1000; ++i)
        first += char(i * 7);
    writePicture(first);
    // The same message object failed a moment ago, so this also shows that a failed read is not
    // remembered.
    EXPECT_NO_THROW(message.checkPicture());
    QByteArray expected;
    // 57 bytes fill one base64 line of 76 characters. For 1000 bytes that is 17 full lines (969
    // bytes) and a last one of 31 bytes, or 44 characters; qMin keeps that last slice inside the
    // array.
    for (qsizetype at = 0; at < first.size(); at += 57)
        expected += first.sliced(at, qMin<qsizetype>(57, first.size() - at)).toBase64() + "\r\n";
    const QByteArray once = message.render(fixedOptions());
    EXPECT_TRUE(once.contains("\r\n\r\n" + expected + "\r\n--")) << str(once);

    // The run's message keeps what it read, byte for byte; the next run's reads the file anew.
    writePicture("second picture");
    EXPECT_EQ(str(message.render(fixedOptions())), str(once));
    EXPECT_TRUE(compose().render().contains(QByteArray("second picture").toBase64()));
}

TEST_F(CampaignMessageTest, DateTakesTheLocalZoneOfWhenTheMessageWasComposed)
{
    // qgetenv() returns a null array for an unset variable and an empty one for a variable set to
    // nothing. The restoring code at the end relies on that difference.
    const QByteArray savedZone = qgetenv("TZ");
    const auto dateOf = [](const CampaignMessage &m) {
        const QByteArray text = m.render();
        // The search includes the preceding line break to hit a header start; adding 2 skips it,
        // so the slice begins at "Date: ".
        const qsizetype at = text.indexOf("\r\nDate: ") + 2;
        return text.sliced(at, text.indexOf("\r\n", at) - at);
    };
    writePicture("picture");
    qputenv("TZ", "America/Sao_Paulo");
    // The C library reads TZ again on tzset(), so each change of the variable is followed by this
    // call.
    tzset();
    const CampaignMessage saoPaulo = compose();
    EXPECT_TRUE(dateOf(saoPaulo).endsWith(" -0300")) << str(dateOf(saoPaulo));
    qputenv("TZ", "Asia/Kolkata");
    tzset();
    // The zone has changed since this message was composed, yet it keeps its offset; only a newly
    // composed one takes +0530. A failed EXPECT does not leave the test, so TZ is still restored
    // below.
    EXPECT_TRUE(dateOf(saoPaulo).endsWith(" -0300")) << str(dateOf(saoPaulo));
    EXPECT_TRUE(dateOf(compose()).endsWith(" +0530")) << str(dateOf(compose()));
    if (savedZone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", savedZone);
    tzset();
}

TEST(CampaignPicture, LiesBesideTheProgramAsASmallJpeg)
{
    // Without a directory argument the message looks for its picture beside the program.
    const CampaignMessage message(kSenderAddress, QString());
    EXPECT_EQ(QFileInfo(message.picturePath()).absoluteFilePath(),
              QDir(QStringLiteral(AVISORA_BIN_DIR)).absoluteFilePath(u"MarketingOutubro2016.jpg"_s));
    QFile file(message.picturePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    const QByteArray jpeg = file.readAll();
    // A JPEG file begins with FF D8 FF and ends with the marker FF D9, so a truncated or replaced
    // file fails here.
    EXPECT_TRUE(jpeg.startsWith("\xff\xd8\xff"));
    EXPECT_TRUE(jpeg.endsWith("\xff\xd9"));
    EXPECT_LT(jpeg.size(), 100 * 1024);
    // 57 bytes encode to exactly one 76-character line without padding. A longer piece would run
    // across a line break in the message and not be found.
    EXPECT_TRUE(message.render().contains(jpeg.first(57).toBase64()));
}

TEST(MessageDate, IsRfc5322WithEnglishNamesAndTheUtcOffset)
{
    // With Portuguese as the default locale, a formatter that used it would write other day and
    // month names and fail the rows.
    QLocale::setDefault(QLocale(QLocale::Portuguese, QLocale::Brazil));
    struct Row {
        QDateTime moment;
        const char *expected;
    };
    // The offsets test hours and minutes separately: 5 * 3600 + 1800 = 19800 seconds is +0530, and
    // -34200 is -0930, where the sign applies to the whole and appears once. The second row also
    // checks zero padding, with day 3 as "03".
    const Row rows[] = {
        {QDateTime(QDate(2026, 12, 17), QTime(10, 5), QTimeZone(-3 * 3600)), "Thu, 17 Dec 2026 10:05:00 -0300"},
        {QDateTime(QDate(2027, 1, 3), QTime(0, 0, 9), QTimeZone(0)), "Sun, 03 Jan 2027 00:00:09 +0000"},
        {QDateTime(QDate(2026, 6, 1), QTime(23, 59, 59), QTimeZone(5 * 3600 + 1800)), "Mon, 01 Jun 2026 23:59:59 +0530"},
        {QDateTime(QDate(2026, 2, 28), QTime(7, 30), QTimeZone(-(9 * 3600 + 1800))), "Sat, 28 Feb 2026 07:30:00 -0930"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(str(mailer::mime::rfc5322Date(row.moment)), row.expected);
    QLocale::setDefault(QLocale::c());
}

TEST(QuotedPrintable, EncodesOneLineWithinSeventySixColumns)
{
    const QByteArray a75(75, 'a');
    struct Row {
        QByteArray line;
        QByteArray expected;
    };
    // The limit of 76 columns includes the "=" of a soft break. 75 letters and "b" just fit; with
    // "bc" the line breaks after 75. An escape is never cut: after 73 letters =E9 would reach
    // column 76, but "z" still follows and leaves no room for the "=", so the break comes first. A
    // blank or tab is escaped only at the end, and a dot only where it begins an output line, also
    // after a soft break, because SMTP gives a leading dot a special meaning.
    const Row rows[] = {
        {"x = y", "x =3D y\r\n"},
        {"inner  blanks\tstay, trailing go ", "inner  blanks\tstay, trailing go=20\r\n"},
        {"tab\t", "tab=09\r\n"},
        {"\xe9t\xe9 \x01", "=E9t=E9 =01\r\n"},
        {a75 + 'b', a75 + "b\r\n"},
        {a75 + "bc", a75 + "=\r\nbc\r\n"},
        {a75.first(73) + "\xe9z", a75.first(73) + "=\r\n=E9z\r\n"},
        {a75.first(74) + "\xe9", a75.first(74) + "=\r\n=E9\r\n"},
        {a75 + ' ', a75 + "=\r\n=20\r\n"},
        {".starts with a dot", "=2Estarts with a dot\r\n"},
        {a75 + ".end", a75 + "=\r\n=2Eend\r\n"},
        {"", "\r\n"},
    };
    for (const Row &row : rows) {
        // The function appends to its buffer and adds the line break itself, so an empty input
        // line still gives "\r\n". Starting each row with an empty buffer keeps the results apart.
        QByteArray out;
        mailer::mime::appendQuotedPrintableLine(out, row.line);
        EXPECT_EQ(str(out), str(row.expected));
    }
}

} // namespace
