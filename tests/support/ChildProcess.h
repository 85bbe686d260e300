#pragma once

#include <string>
#include <vector>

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
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace zarl::test
