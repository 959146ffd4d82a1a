// Tests share the process-wide settings: this puts them where main leaves them before
// the command line is read, with the INI file inside a fresh directory.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/settings.h"
#include "support/run.h"

class settings_reset : public ::testing::Test {
 protected:
  temp_dir dir;

  void SetUp() override {
    // Death tests fork; OpenMP pools of other tests in this binary make forking unsafe.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    g_thr[1] = 128;
    unset_settings();
    set_ini("Quillmont.ini");
    g_qu = 0;
  }

  // Names the INI file inside the test directory (not created).
  void set_ini(const std::string& name) {
    const std::string path = dir.file(name);
    std::snprintf(g_INIFILE, QM_TEXT, "%s", path.c_str());
  }
  void write_ini(const std::string& text) { dir.write("Quillmont.ini", text); }
};
