#include "app_fixture.h"

#include <gtest/gtest.h>

// The window's tests share one QApplication, made before the first test.
int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    ensureApp();
    return RUN_ALL_TESTS();
}
