#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

// The window tests need a QApplication for the whole run, on a screen that needs no display.
int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
