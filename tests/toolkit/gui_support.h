#pragma once
// Include once in every GUI test program: it makes the one QApplication of the program, on the
// offscreen platform, before the first test runs and destroys it after the last.

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

class GuiTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "velmora-gui-test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }

    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QApplication> app_;
};

inline ::testing::Environment* const guiTestEnvironment = ::testing::AddGlobalTestEnvironment(new GuiTestEnvironment);
