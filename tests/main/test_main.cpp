#include <QCoreApplication>

#include <gtest/gtest.h>

// Every test program runs under an application object, as the product does: the mail transport
// waits through an event loop.
int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
