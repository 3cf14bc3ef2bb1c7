#pragma once
// The test program's one application object, on a private X server when one
// can be started (window tests skip otherwise), and its helpers.
#include "platform/display/testing/xvfb.h"

#include <gtest/gtest.h>

#include <QString>

#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace qtutils_test {

bool has_x();
const std::string &why_no_x();

// Saves the widget's window as it is on the screen, as
// <screenshot dir>/<name>.png.
bool save_screenshot(QWidget *widget, const std::string &name);

// Runs `step` from the event loop as soon as a modal widget is up (within
// 10 s); `step` gets it.
void when_modal(std::function<void(QWidget *)> step);

// Runs the event loop, deferred deletions included, until `done` holds or
// `timeout_ms` passes.
bool wait_until(const std::function<bool()> &done, int timeout_ms);

// A fresh directory that is removed at the end of the scope.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return m_path; }
    QString qpath() const { return QString::fromStdString(m_path); }

private:
    std::string m_path;
};

// This test program, for tests that start it as a helper process.
std::string self_path();

} // namespace qtutils_test

#define NEED_X()                                                                                   \
    do {                                                                                           \
        if (!qtutils_test::has_x())                                                                \
            GTEST_SKIP() << "no X server for this test: " << qtutils_test::why_no_x();             \
    } while (0)
