/*
 * Shared helpers for the test binaries. RunChild runs a program through the shell in a ScratchDir:
 * its input is written to a file, each word is quoted with ShellWord, and ReadFile brings back
 * what the child wrote to standard output and error. Forked, Eventually and OnThreads run a body
 * in a child process, under polling or on threads; LogFile::Entries strips log stamps.
 */
#include "TestSupport.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <zarl/util/Exception.h>

namespace zarl::test {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ShellWord(const std::string& text) {
    std::string word = "'";
    for (const char c : text) {
        // Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
        // 'it'\''s'.
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

namespace {
std::string MakeScratchDir() {
    char pattern[] = "/tmp/zarl-test-XXXXXX";
    // mkdtemp creates the directory and replaces the six X's in place.
    return ::mkdtemp(pattern);
}
}  // namespace

ScratchDir::ScratchDir() : path(MakeScratchDir()) {}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void MakeStaleSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most size − 1 bytes are copied, so the zeroed address keeps a final NUL.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
}

ChildResult RunChild(const std::vector<std::string>& argv, const std::string& input,
                     const std::vector<std::string>& env) {
    const ScratchDir scratch;
    const std::string& dir = scratch.path;
    std::ofstream(dir + "/in", std::ios::binary) << input;
    // With exec, timeout replaces the shell and kills a hung child after 120 s, which gives status
    // 137 (128 + 9). env applies -u before the NAME=value words, so `env` can set ZARL_HOME again.
    std::string command = "cd " + dir + " && exec timeout -s KILL 120 env -u ZARL_HOME";
    for (const std::vector<std::string>* words : {&env, &argv}) {
        for (const std::string& word : *words) {
            command += ' ' + ShellWord(word);
        }
    }
    const int status = std::system((command + " <in >out 2>err").c_str());
    return ChildResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(dir + "/out"),
                       ReadFile(dir + "/err")};
}

int Forked(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by SIGKILL gives -9.
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 30000 && !done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // done() is checked once more after the last sleep, so a condition that holds by then still
    // counts.
    return done();
}

void OnThreads(int n, const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
        threads.emplace_back(body, t);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

std::string WhatThrown(const std::function<void()>& action) {
    try {
        action();
    } catch (const util::Exception& e) {
        return e.what();
    }
    return "no exception";
}

std::vector<std::string> LogFile::Entries() const {
    std::vector<std::string> entries;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) {
        // The stamp is 28 bytes long: 'T' is at index 10 and "Z " at 26–27.
        const bool ok = line.size() > 28 && line[10] == 'T' && line.substr(26, 2) == "Z ";
        entries.push_back(ok ? line.substr(28) : "bad stamp: " + line);
    }
    return entries;
}

}  // namespace zarl::test
