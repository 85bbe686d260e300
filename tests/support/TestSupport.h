#pragma once

// What the test binaries share: running a child program, files, the exception a call
// throws, and a fresh log file per test; with them GoogleTest, threads and the library's
// exception, which every test uses.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <zarl/util/Exception.h>
#include <zarl/util/LoggerMgr.h>

namespace zarl::test {

// What a finished child left behind.
struct ChildResult {
    int status = -1;  // exit status; 137 when it hung and was killed
    std::string out;
    std::string err;
};

// Runs a program to its end in a directory of its own, standard input from `input`,
// standard output and error caught. ZARL_HOME is unset for it unless `env`
// ("NAME=value" entries) sets it. Killed after a generous limit (only against hangs).
ChildResult RunChild(const std::vector<std::string>& argv, const std::string& input = "",
                     const std::vector<std::string>& env = {});

std::string ReadFile(const std::string& path);

// `text` as one word for a shell.
std::string ShellWord(const std::string& text);

// A fresh directory under /tmp (short enough for socket paths), removed with all it
// holds when the object ends.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    // `name` inside the directory.
    std::string operator/(const std::string& name) const { return path + '/' + name; }
    const std::string path;
};

// Leaves a stale socket file at `path`: bound, then closed, so nobody listens there.
void MakeStaleSocket(const std::string& path);

// Runs `body` in a child made by fork(), which ends with _exit(what `body` returned).
// Returns the child's exit status, or -N when signal N ended it.
int Forked(const std::function<int()>& body);

// Polls until `done` holds; false after 30 s, which only guards against a hang.
bool Eventually(const std::function<bool()>& done);

// Runs body(0) ... body(n - 1) on n threads at once and waits for them all.
void OnThreads(int n, const std::function<void(int)>& body);

// Whether `text` holds `part`; for EXPECT_PRED2, which shows both when it does not.
inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The text of the zarl::util::Exception that `action` throws, or "no exception".
std::string WhatThrown(const std::function<void()>& action);

using Logger = util::Singleton<util::LoggerMgr>;

// Gives each test a fresh log file and closes the logger afterwards.
class LogFile : public ::testing::Test {
  protected:
    void SetUp() override { ::close(::mkstemp(path.data())); }
    void TearDown() override { Logger::Instance().Close(), ::unlink(path.c_str()); }
    std::string Text() const { return ReadFile(path); }
    // The lines without their "YYYY-MM-DDTHH:MM:SS.uuuuuuZ " stamps.
    std::vector<std::string> Entries() const;
    std::string path = ::testing::TempDir() + "zarl-log-XXXXXX";
};

}  // namespace zarl::test
