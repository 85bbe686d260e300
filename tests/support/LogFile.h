/*
 * Test fixture giving each test its own temporary log file: SetUp creates it from the template,
 * TearDown closes the shared logger and deletes it, and Entries strips timestamps.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <zarl/util/LoggerMgr.h>

#include "support/ChildProcess.h"

namespace zarl::test {

using Logger = util::Singleton<util::LoggerMgr>;

// Gives each test a fresh log file and closes the logger afterwards.
class LogFile : public ::testing::Test {
  protected:
    // mkstemp rewrites the XXXXXX in path in place, so later calls use the real name; only the
    // file is kept.
    void SetUp() override { ::close(::mkstemp(path.data())); }
    void TearDown() override {
        Logger::Instance().Close();
        ::unlink(path.c_str());
    }
    std::string Text() const { return ReadFile(path); }
    // The lines without their "YYYY-MM-DDTHH:MM:SS.uuuuuuZ " stamps.
    std::vector<std::string> Entries() const {
        std::vector<std::string> entries;
        std::istringstream in(Text());
        for (std::string line; std::getline(in, line);) {
            // The 'T' sits at index 10 and "Z " at 26, so text starts at 28; mismatched lines
            // stay, marked, so tests fail visibly.
            const bool ok = line.size() > 28 && line[10] == 'T' && line.substr(26, 2) == "Z ";
            entries.push_back(ok ? line.substr(28) : "bad stamp: " + line);
        }
        return entries;
    }
    std::string path = ::testing::TempDir() + "zarl-log-XXXXXX";
};

}  // namespace zarl::test
