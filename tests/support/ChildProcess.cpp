/*
 * Test helpers for reading and writing whole files, and for running a program as a shell child.
 * RunChild makes a fresh temporary directory and writes the input there. It builds one command
 * that enters that directory, runs under a kill timeout and env, and redirects standard streams to
 * files there. It then reads those files back and deletes the directory.
 */
#include "ChildProcess.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zarl::test {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

ChildResult RunChild(const std::vector<std::string>& argv, const std::string& input,
                     const std::vector<std::string>& env) {
    char pattern[] = "/tmp/zarl-test-child-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    WriteFile(dir + "/in", input);
    std::string command = "cd " + dir + " && exec timeout -s KILL 120 env -u ZARL_HOME";
    // The env entries go before argv so that env takes NAME=value words as assignments ahead of
    // the program name.
    for (const std::vector<std::string>* words : {&env, &argv}) {
        for (const std::string& word : *words) {
            command += " '";
            for (const char c : word) {
                // Each quote becomes '\'' (close, escaped quote, reopen), so it's reaches the
                // program intact as 'it'\''s'.
                command += c == '\'' ? std::string("'\\''") : std::string(1, c);
            }
            command += '\'';
        }
    }
    const int status = std::system((command + " <in >out 2>err").c_str());
    // A child ended by a signal rather than an exit reports -1.
    ChildResult result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(dir + "/out"),
                       ReadFile(dir + "/err")};
    std::filesystem::remove_all(dir);
    return result;
}

}  // namespace zarl::test
