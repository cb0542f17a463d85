#include <common/webtoken.h>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

const QByteArray kSecret(32, 's');

TEST(WebToken, VerifiesOnlyTheTagItsKeyMadeForItsRow)
{
    const QByteArray key = common::webTokenKey(kSecret);
    const QByteArray token = common::makeWebToken(4711, 3, key);
    ASSERT_TRUE(token.startsWith("4711.k3."));
    const auto parsed = common::parseWebToken(token);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->ledgerId, 4711);
    EXPECT_EQ(parsed->keyId, 3);
    EXPECT_TRUE(common::webTokenVerifies(*parsed, key));
    // The ring's own secret is not the derived key, and another row's tag proves nothing for this one.
    EXPECT_FALSE(common::webTokenVerifies(*parsed, kSecret));
    common::WebToken other = *parsed;
    other.ledgerId = 4712;
    EXPECT_FALSE(common::webTokenVerifies(other, key));
}

TEST(WebToken, RefusesWhatIsNotOfItsShape)
{
    const QByteArray tag(32, 'a');
    const QByteArray cases[] = {
        "",
        "1.k1",
        "0.k1." + tag,
        "01.k1." + tag,
        "1.k0." + tag,
        "1.1." + tag,
        "1.k1." + tag.left(31),
        "1.k1." + tag + 'a',
        "1.k1." + QByteArray(32, 'A'),
        "-1.k1." + tag,
        "1.k1.." + tag,
        "1234567890123456789.k1." + tag,
        "1.k1." + tag + "/x",
        QByteArray(65, '1'),
    };
    for (const QByteArray &c : cases) {
        SCOPED_TRACE(c.toStdString());
        EXPECT_FALSE(common::parseWebToken(c));
    }
    EXPECT_TRUE(common::parseWebToken("123456789012345678.k999999999." + tag));
}

TEST(WebToken, KeyFileRoundTripsAndRefusesAnythingElse)
{
    const QMap<int, QByteArray> keys{{1, common::webTokenKey(kSecret)}, {7, common::webTokenKey(QByteArray(32, 't'))}};
    const QByteArray text = common::webKeyFileText(keys);
    EXPECT_EQ(common::parseWebKeyFile(text), keys);
    EXPECT_FALSE(text.contains(kSecret.toHex()));
    const QByteArray bad[] = {"", "k1\n", "k1 abc\n", "x1 " + QByteArray(64, 'a'), "k1 " + QByteArray(64, 'g'),
                              "k0 " + QByteArray(64, 'a'), "k1 " + QByteArray(64, 'a') + " x"};
    for (const QByteArray &b : bad) {
        SCOPED_TRACE(b.toStdString());
        EXPECT_FALSE(common::parseWebKeyFile(b));
    }
}

} // namespace
